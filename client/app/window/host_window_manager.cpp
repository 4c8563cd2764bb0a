/*
 * Carries out window operations on a QWidget that this object watches but does not own. Each
 * operation passes through require(), and because the operations are coroutines its StateError
 * reaches whoever awaits the task. An event filter catches close events, and m_preventClose
 * decides whether they go through. m_resizable is shared too: the sizing operations read it to
 * choose between a plain resize and a fixed size. Changes of window flags need care, as Qt hides a
 * window whose flags are set the usual way.
 */
#include "client/app/window/host_window_manager.h"

#include "client/core/errors/app_exception.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <QCoro/QCoroTimer>

namespace vesk {

using namespace std::chrono_literals;

namespace {

Display displayOf(const QScreen &screen, int index)
{
    Display display;
    // An unnamed screen at position 1 gets the id "1". The size covers the whole screen, while the
    // visible part leaves out areas such as the task bar.
    display.id = screen.name().isEmpty() ? QString::number(index) : screen.name();
    display.size = QSizeF(screen.geometry().size());
    const QRect area = screen.availableGeometry();
    display.visiblePosition = QPointF(area.topLeft());
    display.visibleSize = QSizeF(area.size());
    return display;
}

} // namespace

HostWindowManager::HostWindowManager(QWidget *window, QObject *parent)
    : WindowManager(parent)
    , m_window(window)
{
    if (window) {
        window->installEventFilter(this);
    }
}

QWidget &HostWindowManager::require() const
{
    if (!m_window) {
        throw StateError(QStringLiteral("The main window no longer exists"));
    }
    return *m_window;
}

void HostWindowManager::setFlag(Qt::WindowType flag, bool on)
{
    QWidget &window = require();
    if (window.windowFlags().testFlag(flag) == on) {
        return;
    }
    const Qt::WindowFlags flags = on ? window.windowFlags() | flag : window.windowFlags() & ~Qt::WindowFlags(flag);
    // Only the hints may differ for the short way; the bits under WindowType_Mask, which say what
    // kind of window it is, must be equal.
    if (window.isWindow() && (flags & Qt::WindowType_Mask) == (window.windowFlags() & Qt::WindowType_Mask)) {
        // A hint of the same kind of window changes in place. setWindowFlags would re-parent the window, which
        // re-applies the style sheet to every widget in it (a visible part of the start) and hides it.
        window.overrideWindowFlags(flags);
        // overrideWindowFlags changes only the widget's own record, so the native window, if there
        // is one yet, has to be told separately.
        if (QWindow *handle = window.windowHandle()) {
            handle->setFlags(flags);
        }
        return;
    }
    const bool visible = window.isVisible();
    window.setWindowFlag(flag, on);
    if (visible) {
        window.show();
    }
}

bool HostWindowManager::eventFilter(QObject *watched, QEvent *event)
{
    // Ignoring the event makes QWidget::close() report that the window stayed open, and returning
    // true keeps the event from the window's own handler.
    if (watched == m_window && event->type() == QEvent::Close && m_preventClose) {
        event->ignore();
        Q_EMIT closeRequested();
        return true;
    }
    return WindowManager::eventFilter(watched, event);
}

QCoro::Task<> HostWindowManager::ensureInitialized()
{
    require();
    co_return;
}

QCoro::Task<> HostWindowManager::waitUntilReadyToShow(WindowOptions options)
{
    // Flags come before size and position because the frame they leave is measured for centring. A
    // hidden window stays hidden; show() is a separate call.
    QWidget &window = require();
    window.setWindowState(Qt::WindowNoState);
    setFlag(Qt::FramelessWindowHint, options.titleBarStyle == TitleBarStyle::hidden);
    window.setWindowTitle(options.title);

    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, options.backgroundColor);
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    applySkipTaskbar(window, options.skipTaskbar);

    const QSize size = options.size.toSize().expandedTo(QSize(1, 1));
    window.setMinimumSize(options.minimumSize.toSize().expandedTo(QSize(1, 1)));
    // Lifts the maximum that an earlier setFixedSize left, which would otherwise cap the new size.
    window.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    if (m_resizable) {
        window.resize(size);
    } else {
        window.setFixedSize(size);
    }
    if (options.center) {
        const QScreen *screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
        if (screen) {
            const QRect area = screen->availableGeometry();
            // Adds the frame's thickness to the wanted size. With a work area of 1920x1040 at 0,0,
            // a size of 800x600 and a frame of 16x39, the outer size is 816x639 and the window
            // moves to 552,200.
            const QSize outer = window.frameGeometry().size() - window.geometry().size() + size;
            window.move(area.x() + (area.width() - outer.width()) / 2, area.y() + (area.height() - outer.height()) / 2);
        }
    }
    co_return;
}

QCoro::Task<> HostWindowManager::setFullScreen(bool on)
{
    QWidget &window = require();
    if (on && !window.isFullScreen()) {
        window.setWindowState(window.windowState() | Qt::WindowFullScreen);
    } else if (!on && window.isFullScreen()) {
        window.setWindowState(window.windowState() & ~Qt::WindowFullScreen);
    }
    co_return;
}

QCoro::Task<> HostWindowManager::setMaximizable(bool on)
{
    setFlag(Qt::WindowMaximizeButtonHint, on);
    // Taking the button away does not undo a maximized state, so that is cleared as well.
    if (!on) {
        QWidget &window = require();
        window.setWindowState(window.windowState() & ~Qt::WindowMaximized);
    }
    co_return;
}

QCoro::Task<> HostWindowManager::setResizable(bool on)
{
    QWidget &window = require();
    // Remembered so that later size changes keep a fixed window fixed.
    m_resizable = on;
    if (on) {
        window.setMinimumSize(1, 1);
        window.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    } else {
        window.setFixedSize(window.size());
    }
    co_return;
}

QCoro::Task<> HostWindowManager::setPreventClose(bool on)
{
    require();
    m_preventClose = on;
    co_return;
}

QCoro::Task<> HostWindowManager::setSkipTaskbar(bool on)
{
    applySkipTaskbar(require(), on);
    co_return;
}

void HostWindowManager::applySkipTaskbar(QWidget &window, bool on)
{
    m_skipTaskbar = on;
    // A tool window has no taskbar button on Windows (WS_EX_TOOLWINDOW) and is a utility window that X11
    // task bars leave out; the other flags (the frameless title bar, stays-on-top) are kept.
    const Qt::WindowType type = on ? Qt::Tool : Qt::Window;
    const Qt::WindowFlags flags = window.windowFlags();
    if ((flags & Qt::WindowType_Mask) != type) {
        const bool visible = window.isVisible();
        // The type is replaced as a whole: Qt::Tool contains the bit of Qt::Window, so adding or
        // removing single bits would not give a clean switch.
        window.setWindowFlags((flags & ~Qt::WindowType_Mask) | type);
        if (visible) {
            window.show(); // changing the type hides a native window
        }
    }
}

QCoro::Task<bool> HostWindowManager::isMinimized()
{
    co_return require().isMinimized();
}

QCoro::Task<bool> HostWindowManager::isVisible()
{
    co_return require().isVisible();
}

QCoro::Task<> HostWindowManager::restore()
{
    QWidget &window = require();
    // Only the minimized bit is cleared, so a window that was maximized before comes back
    // maximized.
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    co_return;
}

QCoro::Task<> HostWindowManager::show()
{
    require().show();
    co_return;
}

QCoro::Task<> HostWindowManager::focus()
{
    QWidget &window = require();
    window.raise();
    window.activateWindow();
    co_return;
}

QCoro::Task<> HostWindowManager::hide()
{
    require().hide();
    co_return;
}

QCoro::Task<> HostWindowManager::minimize()
{
    require().showMinimized();
    co_return;
}

QCoro::Task<> HostWindowManager::close()
{
    // Passes through eventFilter(), so with prevent-close on this only emits closeRequested().
    require().close();
    co_return;
}

QCoro::Task<> HostWindowManager::destroy()
{
    QWidget &window = require();
    // Cleared first, so that a close event arriving before the deletion is not held back.
    m_preventClose = false;
    window.hide();
    // Later, so that the caller's own frame (often inside the window's widgets) unwinds first.
    window.deleteLater();
    co_return;
}

QCoro::Task<> HostWindowManager::startDragging()
{
    QWidget &window = require();
    // The handle is null until the native window has been created; there is nothing to drag then.
    if (QWindow *handle = window.windowHandle()) {
        handle->startSystemMove();
    }
    co_return;
}

QCoro::Task<QRectF> HostWindowManager::bounds()
{
    co_return QRectF(require().frameGeometry());
}

QCoro::Task<> HostWindowManager::setBounds(QRectF bounds)
{
    QWidget &window = require();
    const QRect target = bounds.toRect();
    // Bounds include the frame, as bounds() reports them, but resize takes the inner size: 816x639
    // with a frame of 16x39 gives 800x600. move() already counts from the frame's corner.
    const QSize frame = window.frameGeometry().size() - window.geometry().size();
    const QSize inner = (target.size() - frame).expandedTo(QSize(1, 1));
    if (m_resizable) {
        window.resize(inner);
    } else {
        window.setFixedSize(inner);
    }
    window.move(target.topLeft());
    co_return;
}

QCoro::Task<> HostWindowManager::nextFrame()
{
    require().update();
    // Posted paint requests run before the next timer turn of the loop.
    co_await QCoro::sleepFor(0ms);
}

QCoro::Task<Display> ScreenDisplayGeometry::primaryDisplay()
{
    const QScreen *primary = QGuiApplication::primaryScreen();
    if (!primary) {
        throw StateError(QStringLiteral("No display is available"));
    }
    // The position in the same list displays() walks, so an unnamed primary screen gets the same
    // id from both.
    co_return displayOf(*primary, int(QGuiApplication::screens().indexOf(const_cast<QScreen *>(primary))));
}

QCoro::Task<std::vector<Display>> ScreenDisplayGeometry::displays()
{
    std::vector<Display> result;
    const auto screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); ++i) {
        result.push_back(displayOf(*screens.at(i), i));
    }
    co_return result;
}

} // namespace vesk
