#pragma once

#include <QString>

class QWidget;

namespace vesk {

// Shows `message` in a snack bar ("snack-bar", its text "snack-bar-text") at the bottom centre of the
// window of `anyWidgetInWindow` for four seconds. A new snack bar replaces the one on screen. GUI thread
// only; a null widget shows nothing.
void showSnackBar(QWidget *anyWidgetInWindow, const QString &message);
// Takes the window's snack bar away at once.
void hideSnackBar(QWidget *anyWidgetInWindow);
// The text of the window's snack bar while one is shown, else empty.
QString currentSnackBarText(QWidget *anyWidgetInWindow);

} // namespace vesk
