#pragma once

#include <QString>

class QWidget;

namespace vesk {

// How wide a snack bar is: as wide as its text needs (at least 200 px, within the window's margins), or as
// wide as the window less its margins (at least 200 px; the dashboard's form); never wider than 560 px.
enum class SnackBarWidth { FitText, FillWindow };

// Shows `message` in a snack bar ("snack-bar", its text "snack-bar-text") at the bottom centre of the
// window of `anyWidgetInWindow` for four seconds. A new snack bar replaces the one on screen. GUI thread
// only; a null widget shows nothing.
void showSnackBar(QWidget *anyWidgetInWindow, const QString &message, SnackBarWidth width = SnackBarWidth::FitText);
// Takes the window's snack bar away at once.
void hideSnackBar(QWidget *anyWidgetInWindow);
// The text of the window's snack bar while one is shown, else empty.
QString currentSnackBarText(const QWidget *anyWidgetInWindow);

} // namespace vesk
