/*
 * Runs the main window's show, hide, minimise and shutdown sequences on a window manager, and
 * holds the process-wide set of window objects. The operations are coroutines that can pause at
 * each manager call, so beginShutdown may set the latch in the middle of another one; show and
 * minimize therefore test it again after their waits. installMainWindow swaps the shared set, and
 * the free functions forward to the visibility object that is current when they are called.
 */
#include "client/ui/window/desktop_window_visibility.h"

#include "client/ui/window/adaptive_desktop_window.h"

#include <exception>

namespace vesk {

DesktopWindowVisibility::DesktopWindowVisibility(std::shared_ptr<WindowManager> manager)
    : m_manager(std::move(manager))
{ }

QCoro::Task<> DesktopWindowVisibility::show()
{
    // The manager is held for the whole operation; several operations may interleave at their waits.
    const auto manager = m_manager;
    if (!manager || m_shuttingDown) {
        co_return;
    }
    co_await manager->setSkipTaskbar(false);
    // Shutdown may have begun during the wait; going on would bring back a window it has hidden.
    if (m_shuttingDown) {
        co_return;
    }
    if (co_await manager->isMinimized()) {
        if (m_shuttingDown) {
            co_return;
        }
        co_await manager->restore();
    }
    if (m_shuttingDown) {
        co_return;
    }
    // Asked after the restore, so the answer takes its effect into account.
    if (!co_await manager->isVisible()) {
        if (m_shuttingDown) {
            co_return;
        }
        co_await manager->show();
    }
    if (m_shuttingDown) {
        co_return;
    }
    co_await manager->focus();
}

QCoro::Task<> DesktopWindowVisibility::hideToTray()
{
    const auto manager = m_manager;
    if (!manager || m_shuttingDown) {
        co_return;
    }
    co_await manager->setSkipTaskbar(true);
    co_await manager->hide();
}

QCoro::Task<> DesktopWindowVisibility::minimize()
{
    const auto manager = m_manager;
    if (!manager || m_shuttingDown) {
        co_return;
    }
    // A window hidden to the tray has lost its taskbar entry; it comes back first so that the
    // minimised window can be reached there.
    co_await manager->setSkipTaskbar(false);
    if (m_shuttingDown) {
        co_return;
    }
    co_await manager->minimize();
}

QCoro::Task<> DesktopWindowVisibility::beginShutdown()
{
    // Set before the first wait, so operations already suspended see it when they resume.
    m_shuttingDown = true;
    const auto manager = m_manager;
    if (!manager) {
        co_return;
    }
    // C++ forbids co_await inside a catch block, so the error is kept until the taskbar step has
    // run. If that step throws too, the caller gets its exception instead.
    std::exception_ptr hideError;
    try {
        co_await manager->hide();
    } catch (...) {
        hideError = std::current_exception();
    }
    co_await manager->setSkipTaskbar(true);
    if (hideError) {
        std::rethrow_exception(hideError);
    }
}

namespace {

struct MainWindow {
    std::shared_ptr<WindowManager> manager;
    std::shared_ptr<DisplayGeometry> displays;
    // Objects without a manager, so the accessors have something to refer to before the first
    // install.
    std::shared_ptr<DesktopWindowVisibility> visibility = std::make_shared<DesktopWindowVisibility>(nullptr);
    std::shared_ptr<AdaptiveDesktopWindow> adaptive = std::make_shared<AdaptiveDesktopWindow>(nullptr, nullptr);
};

MainWindow &mainWindow()
{
    // Never destroyed: its objects may outlive the application object at exit.
    static MainWindow *window = new MainWindow;
    return *window;
}

} // namespace

void installMainWindow(std::shared_ptr<WindowManager> manager, std::shared_ptr<DisplayGeometry> displays)
{
    MainWindow &window = mainWindow();
    window.manager = std::move(manager);
    window.displays = std::move(displays);
    // Uses the stored manager, as the parameter has been moved from.
    window.visibility = std::make_shared<DesktopWindowVisibility>(window.manager);
    window.adaptive = std::make_shared<AdaptiveDesktopWindow>(window.manager, window.displays);
}

std::shared_ptr<WindowManager> mainWindowManager()
{
    return mainWindow().manager;
}

std::shared_ptr<DisplayGeometry> mainDisplayGeometry()
{
    return mainWindow().displays;
}

DesktopWindowVisibility &mainWindowVisibility()
{
    // The reference does not keep the object alive across a later installMainWindow.
    return *mainWindow().visibility;
}

AdaptiveDesktopWindow &mainAdaptiveWindow()
{
    return *mainWindow().adaptive;
}

QCoro::Task<> showMainWindowFromTray()
{
    // This copy keeps the object alive during the wait even if an install replaces it; the member
    // coroutine itself holds only a plain `this`.
    const auto visibility = mainWindow().visibility;
    co_await visibility->show();
}

QCoro::Task<> hideMainWindowToTray()
{
    const auto visibility = mainWindow().visibility;
    co_await visibility->hideToTray();
}

QCoro::Task<> minimizeMainWindow()
{
    const auto visibility = mainWindow().visibility;
    co_await visibility->minimize();
}

QCoro::Task<> beginMainWindowShutdown()
{
    const auto visibility = mainWindow().visibility;
    co_await visibility->beginShutdown();
}

} // namespace vesk
