#pragma once

#include "client/ui/window/window_manager.h"

#include <QPointer>
#include <QWidget>

namespace vesk {

// The window manager over the runner's host window (a top-level QWidget). Operations run at once on the
// widget; every one fails with StateError once the widget is gone. A close event that arrives while
// prevent-close is on is ignored and turned into closeRequested(). The taskbar switch is recorded only:
// the toolkit offers no portable form, and a hidden window has no taskbar entry anyway.
class HostWindowManager final : public WindowManager {
    Q_OBJECT
public:
    explicit HostWindowManager(QWidget *window, QObject *parent = nullptr);

    QWidget *window() const { return m_window; }
    bool preventClose() const { return m_preventClose; }
    bool skipTaskbar() const { return m_skipTaskbar; }

    QCoro::Task<> ensureInitialized() override;
    QCoro::Task<> waitUntilReadyToShow(WindowOptions options) override;
    QCoro::Task<> setFullScreen(bool on) override;
    QCoro::Task<> setMaximizable(bool on) override;
    QCoro::Task<> setResizable(bool on) override;
    QCoro::Task<> setPreventClose(bool on) override;
    QCoro::Task<> setSkipTaskbar(bool on) override;
    QCoro::Task<bool> isMinimized() override;
    QCoro::Task<bool> isVisible() override;
    QCoro::Task<> restore() override;
    QCoro::Task<> show() override;
    QCoro::Task<> focus() override;
    QCoro::Task<> hide() override;
    QCoro::Task<> minimize() override;
    QCoro::Task<> close() override;
    QCoro::Task<> destroy() override;
    QCoro::Task<> startDragging() override;
    QCoro::Task<QRectF> bounds() override;
    QCoro::Task<> setBounds(QRectF bounds) override;
    QCoro::Task<> nextFrame() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget &require() const;
    // Changes window flags without losing the window's visibility (the toolkit hides it on a change).
    void setFlag(Qt::WindowType flag, bool on);
    // Off the taskbar as a tool window, back on it as a normal one; shown again when it was visible.
    void applySkipTaskbar(QWidget &window, bool on);

    QPointer<QWidget> m_window;
    bool m_preventClose = false;
    bool m_skipTaskbar = false;
    bool m_resizable = true;
};

// Display geometry from the toolkit's screens: the id is the screen's name (its position in the list
// when unnamed), the work area its available geometry.
class ScreenDisplayGeometry final : public DisplayGeometry {
public:
    QCoro::Task<Display> primaryDisplay() override;
    QCoro::Task<std::vector<Display>> displays() override;
};

} // namespace vesk
