#pragma once

#include <QCoro/QCoroTask>

#include <chrono>

namespace vesk {

// Time limits of the window set-up (tests shorten them).
struct WindowSetupLimits {
    // Each window-manager step; a step that fails or passes it fails the set-up.
    std::chrono::milliseconds step { 3000 };
    // The start-up task "primary display"; passing it only means the fallback size.
    std::chrono::milliseconds primaryDisplay { 2000 };
};

// Sets the installed main window up: prepares launch at sign-in ("Vesk" and the quoted executable path),
// sizes the window (440 x 260 for the start-up error window; else the preferred size for the primary
// display, or 1280 x 720 when that is unknown), centres it, applies the look (hidden title bar for the main
// window, normal for the error window), makes it neither maximizable nor resizable, starts the adaptive
// fitting and prevents close (main window only), waits for a frame and shows it when asked.
// Fails when a window-manager step fails or passes its limit (later steps do not run); StateError when no
// main window is installed.
QCoro::Task<> initMainWindow(bool showOnStart = true, bool startupFailure = false, WindowSetupLimits limits = {});

} // namespace vesk
