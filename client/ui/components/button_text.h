#pragma once

#include <QString>

class QPushButton;

namespace vesk {

// Gives `button` the text `text`, broken into lines at blanks where one line would make the button wider than
// `maxWidth` (its padding and icon included), so that a long label in a narrow place is shown whole. A single
// word wider than the room stays on its line. GUI thread only.
void setWrappedButtonText(QPushButton *button, const QString &text, int maxWidth);

} // namespace vesk
