#pragma once

#include <windows.h>

#include <functional>

namespace vesk::runner::native::windows_impl {

// What the running instance does with the two registered messages.
struct ActivationHandlers {
    // "Vesk.Desktop.Activate": show the app (or remember the request until it is ready).
    std::function<void()> activate;
    // "Vesk.Desktop.ShutdownForUpdate": true when the request was passed to the app, false when it was dropped.
    std::function<bool()> shutdownForUpdate;
};

// The message-only window of class "VESK_RUNNER_WIN32_WINDOW" by which a second start finds the running instance
// and hands it the registered messages (the Qt main window is a window of its own). The class is registered with the
// first window and unregistered with the last. Main thread only; messages arrive through the thread's message loop.
class ActivationWindow {
public:
    explicit ActivationWindow(ActivationHandlers handlers);
    ~ActivationWindow();
    ActivationWindow(const ActivationWindow &) = delete;
    ActivationWindow &operator=(const ActivationWindow &) = delete;

    // Creates the window (hidden); false when the class or the window cannot be made.
    bool create();
    void destroy();
    HWND handle() const { return m_window; }

private:
    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handleMessage(UINT message, WPARAM wParam, LPARAM lParam);

    ActivationHandlers m_handlers;
    HWND m_window = nullptr;
};

} // namespace vesk::runner::native::windows_impl
