#pragma once

#include <QIcon>

class QAbstractButton;

namespace vesk {

// The room between a push button's icon box and its label, which shows as far from the glyph to the label as the
// toolbar's buttons leave: the toolkit's push button leaves only 4 pixels there, which puts an outlined glyph
// against the first letter.
constexpr int kButtonIconGap = 8;

// Gives `button` `icon` with kButtonIconGap between it and the label: the icon is drawn with transparent room on
// its label's side (the right, or the left right to left, followed when the direction changes). The button's
// icon size keeps its height; its width grows by the extra room. GUI thread only.
void setSpacedButtonIcon(QAbstractButton *button, const QIcon &icon);

} // namespace vesk
