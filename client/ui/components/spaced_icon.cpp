/*
 * Widens a button's icon box with transparent room on the label's side, so the label sits further
 * from the glyph. An icon engine paints the glyph as a square at the far end of that box. A child
 * object of the button holds the plain glyph and its height, and rebuilds icon and icon size from
 * them on each direction change.
 */
#include "client/ui/components/spaced_icon.h"

#include <QAbstractButton>
#include <QEvent>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <utility>

namespace vesk {

namespace {

// The toolkit's own room between icon and label of a push button; right to left its label ends one pixel nearer.
constexpr int kToolkitGap = 4;
// Gives 8 - 4 = 4 pixels left to right and 5 right to left.
int extraRoom(bool rightToLeft)
{
    return kButtonIconGap - kToolkitGap + (rightToLeft ? 1 : 0);
}

// `glyph` drawn square at one end of a wider box, the rest transparent.
class SpacedIconEngine final : public QIconEngine {
public:
    SpacedIconEngine(QIcon glyph, bool roomOnLeft)
        : m_glyph(std::move(glyph))
        , m_roomOnLeft(roomOnLeft)
    { }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        // A 24x20 box left to right leaves a 20-pixel glyph; a 20x20 box shrinks it to 16, so the
        // room survives.
        const int side = std::min(rect.height(), std::max(0, rect.width() - extraRoom(m_roomOnLeft)));
        // QRect::right() is the last pixel inside, hence the + 1.
        const int left = m_roomOnLeft ? rect.right() + 1 - side : rect.left();
        m_glyph.paint(
            painter, QRect(left, rect.top() + (rect.height() - side) / 2, side, side), Qt::AlignCenter, mode, state);
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap result(size);
        // A new pixmap's contents are undefined, and paint() leaves the room untouched.
        result.fill(Qt::transparent);
        QPainter painter(&result);
        paint(&painter, QRect(QPoint(), size), mode, state);
        return result;
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }

    QIconEngine *clone() const override { return new SpacedIconEngine(m_glyph, m_roomOnLeft); }

private:
    QIcon m_glyph;
    bool m_roomOnLeft;
};

// Sets the icon again when the button's direction changes: the room goes to the label's side.
class DirectionFollower final : public QObject {
public:
    DirectionFollower(QAbstractButton *button, QIcon glyph, int side)
        : QObject(button)
        , m_glyph(std::move(glyph))
        , m_side(side)
    {
        button->installEventFilter(this);
        apply(button);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::LayoutDirectionChange) {
            // The cast holds because the filter is installed only on the button given to the
            // constructor.
            apply(static_cast<QAbstractButton *>(watched));
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void apply(QAbstractButton *button) const
    {
        const bool rightToLeft = button->layoutDirection() == Qt::RightToLeft;
        // Computed from m_side, not the current size, so repeated changes don't add up.
        button->setIconSize(QSize(m_side + extraRoom(rightToLeft), m_side));
        button->setIcon(QIcon(new SpacedIconEngine(m_glyph, rightToLeft)));
    }

    QIcon m_glyph;
    int m_side;
};

} // namespace

void setSpacedButtonIcon(QAbstractButton *button, const QIcon &icon)
{
    for (QObject *child : button->children()) {
        if (auto *follower = dynamic_cast<DirectionFollower *>(child)) {
            delete follower;
        }
    }
    // Only the height is read, as an earlier call may have widened the box.
    new DirectionFollower(button, icon, button->iconSize().height());
}

} // namespace vesk
