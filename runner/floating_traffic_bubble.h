#pragma once

// N.B. moc cannot read the C++20 concepts of the channel headers; it needs none of them.
#ifndef Q_MOC_RUN
#include "runner/native/floating_bubble.h"
#endif

#include <QImage>
#include <QMenu>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

class QPainter;

namespace vesk::runner {

class FloatingTrafficBubble;

// The bubble's window: frameless, translucent, always on top, without a taskbar entry, and never taking the focus.
// It only draws and forwards input; FloatingTrafficBubble holds the state.
class BubbleWindow : public QWidget {
    Q_OBJECT

public:
    explicit BubbleWindow(FloatingTrafficBubble &bubble);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    FloatingTrafficBubble &m_bubble;
};

// The small round window that shows the product name and the upload and download rates, with the share of each
// as a two-coloured fill while connected. The app sends its model about once a second; a click without drag sends
// "showMain", closing it from its menu or by a close request sends "close". The position is kept for the whole run
// of the runner (never stored) and survives close and re-creation. Owned by the main window; main thread only.
class FloatingTrafficBubble : public QObject {
    Q_OBJECT

public:
    using EventCallback = std::function<void(const std::string &event)>;

    explicit FloatingTrafficBubble(QObject *parent = nullptr);
    ~FloatingTrafficBubble() override;

    // The main window the bubble belongs to, and where its events go.
    void setOwner(QWidget *owner, EventCallback callback);
    // Replaces the model, creates the window when it is wanted and shows or hides it. The Qt window cannot fail to
    // be made, so this is always true.
    bool update(const native::FloatingBubbleModel &model);
    // Shows and repaints the bubble, or hides it when it is not enabled or the owner is gone. Nothing while its
    // menu is open or without a window.
    void refresh();
    // Ends the bubble: not enabled, drag stopped, window destroyed, callback dropped. Position and model stay.
    void close();

    const native::FloatingBubbleModel &model() const { return m_model; }
    BubbleWindow *window() const { return m_window.data(); }
    QMenu *menu() const { return m_menu.data(); }
    QPoint position() const { return m_position; }
    bool menuOpen() const { return m_menuOpen; }

    // Draws `model` into a square of 111 x 111 device-independent pixels at the painter's origin.
    static void paint(QPainter &painter, const native::FloatingBubbleModel &model);
    // The bubble as an image with transparent corners at `devicePixelRatio` (1 is 100%).
    static QImage render(const native::FloatingBubbleModel &model, qreal devicePixelRatio);

private:
    friend class BubbleWindow;

    void press(QPoint cursor);
    void drag(QPoint cursor);
    void release(QPoint cursor);
    void cancelPress();
    void openMenu(QPoint cursor);
    void closeRequested();
    void sendEvent(const char *name);
    void place();
    QRect workAreaFor(const QRect &area) const;

    QPointer<QWidget> m_owner;
    QPointer<BubbleWindow> m_window;
    native::FloatingBubbleModel m_model;
    bool m_menuOpen = false;
    bool m_positioned = false;
    QPoint m_position;
    native::BubbleDragTracker m_drag;
    EventCallback m_callback;
    QPointer<QMenu> m_menu;
};

} // namespace vesk::runner
