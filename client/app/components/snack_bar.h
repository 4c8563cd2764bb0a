#pragma once

#include <QString>

class QWidget;

namespace vesk {

// Shows `message` in a snack bar ("snack-bar", its text "snack-bar-text") at the bottom centre of the
// window of `anyWidgetInWindow` for four seconds. A new snack bar replaces the one on screen. GUI thread
// only; a null widget shows nothing.
void showSnackBar(QWidget *anyWidgetInWindow, const QString &message);

} // namespace vesk
