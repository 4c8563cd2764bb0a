/*
 * Turns leading and trailing margins into left and right ones and corrects them when the layout
 * direction changes. Both setSideMargins functions hand their four numbers to a follower object,
 * which stores them and places them at once. The follower also filters the events of the owner
 * widget and places the stored numbers again when its direction changes.
 */
#include "client/ui/components/side_margins.h"

#include <QEvent>
#include <QLayout>
#include <QPointer>
#include <QWidget>

namespace vesk {

namespace {

// Lives as a child of the layout or widget whose margins it places, so it goes with it and one call replaces the
// last; it watches the widget whose direction decides the sides.
class SideMarginFollower final : public QObject {
public:
    // Neither pointer may be null. The event filter is installed once, on this owner, and Qt
    // removes it when the follower is destroyed.
    SideMarginFollower(QObject *target, QWidget *owner)
        : QObject(target)
        , m_owner(owner)
    {
        owner->installEventFilter(this);
    }

    static SideMarginFollower *of(QObject *target, QWidget *owner)
    {
        auto *follower = target->findChild<SideMarginFollower *>(QString(), Qt::FindDirectChildrenOnly);
        if (follower && follower->m_owner != owner) {
            delete follower;
            follower = nullptr;
        }
        return follower ? follower : new SideMarginFollower(target, owner);
    }

    void set(int leading, int top, int trailing, int bottom)
    {
        m_leading = leading;
        m_top = top;
        m_trailing = trailing;
        m_bottom = bottom;
        apply();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Qt sends this event after the new direction is set, so apply() already reads the new
        // one. The event is passed on, and the owner still handles it.
        if (watched == m_owner && event->type() == QEvent::LayoutDirectionChange) {
            apply();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void apply() const
    {
        // The owner can be destroyed before a layout that is not its own; the margins then stay as
        // last placed.
        if (!m_owner) {
            return;
        }
        const bool rightToLeft = m_owner->layoutDirection() == Qt::RightToLeft;
        // With leading 12 and trailing 4, left to right gives left 12 and right 4, right to left
        // gives left 4 and right 12.
        const int left = rightToLeft ? m_trailing : m_leading;
        const int right = rightToLeft ? m_leading : m_trailing;
        if (auto *layout = qobject_cast<QLayout *>(parent())) {
            layout->setContentsMargins(left, m_top, right, m_bottom);
        } else if (auto *widget = qobject_cast<QWidget *>(parent())) {
            widget->setContentsMargins(left, m_top, right, m_bottom);
        }
    }

    QPointer<QWidget> m_owner;
    int m_leading = 0;
    int m_top = 0;
    int m_trailing = 0;
    int m_bottom = 0;
};

} // namespace

void setSideMargins(QLayout *layout, QWidget *owner, int leading, int top, int trailing, int bottom)
{
    SideMarginFollower::of(layout, owner)->set(leading, top, trailing, bottom);
}

void setSideMargins(QWidget *widget, int leading, int top, int trailing, int bottom)
{
    SideMarginFollower::of(widget, widget)->set(leading, top, trailing, bottom);
}

} // namespace vesk
