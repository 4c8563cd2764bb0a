#pragma once

#include "client/ui/window/window_manager.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace vesk {

class AdaptiveDesktopWindow;

// The one way the app shows the main window, hides it to the tray or minimises it. Once beginShutdown has
// run (the first step of the ordered shutdown) it never touches the window again, so that no tray click,
// activation or floating-window request brings it back while the app shuts down. Without a window manager
// every operation does nothing. Event-loop thread only.
class DesktopWindowVisibility {
public:
    explicit DesktopWindowVisibility(std::shared_ptr<WindowManager> manager);

    // Keeps the taskbar entry, restores a minimised window, shows a hidden one and focuses it; the latch is
    // tested before each step, and the operation ends quietly once it is set.
    QCoro::Task<> show();
    // Removes the taskbar entry and hides the window.
    QCoro::Task<> hideToTray();
    // Keeps the taskbar entry and minimises the window.
    QCoro::Task<> minimize();
    // Sets the latch, hides the window and then removes its taskbar entry (also when hiding failed, whose
    // failure is passed on afterwards).
    QCoro::Task<> beginShutdown();

    bool isShuttingDown() const { return m_shuttingDown; }

private:
    std::shared_ptr<WindowManager> m_manager;
    bool m_shuttingDown = false;
};

// The process's main window: its manager, the displays, the visibility and the adaptive fitting. The
// app's entry installs it over the host window; tests install fakes. Installing replaces all four (a new
// visibility has its latch clear).
void installMainWindow(std::shared_ptr<WindowManager> manager, std::shared_ptr<DisplayGeometry> displays);
// Empty until installed.
std::shared_ptr<WindowManager> mainWindowManager();
std::shared_ptr<DisplayGeometry> mainDisplayGeometry();
DesktopWindowVisibility &mainWindowVisibility();
AdaptiveDesktopWindow &mainAdaptiveWindow();

// The visibility operations on mainWindowVisibility(), for callers that need a plain action (tray,
// floating window, title bar, start-up tasks).
QCoro::Task<> showMainWindowFromTray();
QCoro::Task<> hideMainWindowToTray();
QCoro::Task<> minimizeMainWindow();
// beginShutdown() on mainWindowVisibility(): the first step of the ordered shutdown.
QCoro::Task<> beginMainWindowShutdown();

} // namespace vesk
