#pragma once

#include <QString>

class QWidget;

namespace vesk::dashboard {

// Shows a transient message ("snack-bar", its text "snack-bar-text") at the bottom of `origin`'s window,
// replacing one already shown there; it goes away by itself after four seconds and has no action.
void showSnackBar(QWidget *origin, const QString &text);
// The text of the snack bar shown in `origin`'s window, or empty.
QString shownSnackBarText(const QWidget *origin);

} // namespace vesk::dashboard
