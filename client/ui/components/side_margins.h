#pragma once

class QLayout;
class QWidget;

namespace vesk {

// Qt's layouts and widgets keep a left and a right contents margin where they were set in either direction, so
// room that belongs to one side (the gap to a scroll bar, which sits on the left right to left; the room beside an
// edge line or a colour stripe; an indent under a row's icon) is given here by its leading and trailing side.
// Leading is the left, or the right right to left. The margins are placed from `owner`'s layout direction and
// placed again whenever that direction changes; a later call for the same layout or widget replaces the earlier
// one. GUI thread only.
void setSideMargins(QLayout *layout, QWidget *owner, int leading, int top, int trailing, int bottom);

// The same for `widget`'s own contents margins, following its own direction.
void setSideMargins(QWidget *widget, int leading, int top, int trailing, int bottom);

} // namespace vesk
