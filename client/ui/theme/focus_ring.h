#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace vesk {

// The keyboard focus ring of every focusable control: a 2-pixel light outline drawn over the control that has
// the focus while the user moves through the window with the keyboard, and hidden again once the pointer is
// used, as desktop apps do (a mouse click on a button shows no ring, Tab onto it does). Buttons, switches,
// sidebar items, drop-downs, tabs and list views all get it without drawing it themselves. Text fields keep
// their own focus border and get no ring; a widget whose property "focusRing" is false opts out (the overlay
// layer that holds the focus while a menu is open). The control the keyboard moves to is scrolled into view, and
// scroll areas take no Tab stop of their own (unless their property "keyboardScroll" is true).
// GUI thread only.
class FocusRing : public QObject {
    Q_OBJECT
public:
    // Installs the one ring on the application (once; later calls do nothing).
    static void install();
    // The control the ring is drawn around now, or nullptr when it is hidden.
    static QWidget *target();
    // Corner radius of the ring around `widget`: its property "focusRingRadius" when set, else 6.
    static qreal radiusFor(const QWidget *widget);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    FocusRing() = default;
    void place();
    static bool wantsRing(const QWidget *widget);

    bool m_keyboard = false;
    QPointer<QWidget> m_target;
    QPointer<QWidget> m_scrolledTo;
    QPointer<QWidget> m_frame;
};

} // namespace vesk
