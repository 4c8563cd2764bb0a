/*
 * Runs a message-only window that turns two registered messages into calls of the handlers given
 * at construction. create registers the window class once per process and passes the object to
 * windowProcedure through the creation parameter; from then on the window's user data leads each
 * message back to its object. The class flag and the object count are shared by all instances
 * without a lock.
 */
#include "runner/native/windows/activation_window.h"

#include "runner/native/windows/windows_single_instance.h"

namespace vesk::runner::native::windows_impl {

namespace {

// Counts ActivationWindow objects, whether or not they have created a window.
int liveWindows = 0;
bool classRegistered = false;

} // namespace

ActivationWindow::ActivationWindow(ActivationHandlers handlers)
    : m_handlers(std::move(handlers))
{
    ++liveWindows;
}

ActivationWindow::~ActivationWindow()
{
    // The window has to go first, because a class cannot be unregistered while a window of it
    // exists.
    destroy();
    --liveWindows;
    if (liveWindows == 0 && classRegistered) {
        ::UnregisterClassW(kRunnerWindowClass, ::GetModuleHandleW(nullptr));
        classRegistered = false;
    }
}

bool ActivationWindow::create()
{
    // A repeated call replaces the window instead of leaking the earlier one.
    destroy();
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    if (!classRegistered) {
        WNDCLASSEXW windowClass {};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = &ActivationWindow::windowProcedure;
        windowClass.hInstance = instance;
        windowClass.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        windowClass.lpszClassName = kRunnerWindowClass;
        if (!::RegisterClassExW(&windowClass) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            return false;
        }
        classRegistered = true;
    }
    // Registered now so that both messages have their numbers before any other instance sends one.
    activationMessage();
    shutdownForUpdateMessage();
    // A message-only window: never shown, needs no display, and receives sent messages.
    m_window = ::CreateWindowExW(0, kRunnerWindowClass, L"Vesk", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
    return m_window != nullptr;
}

void ActivationWindow::destroy()
{
    if (m_window) {
        HWND window = m_window;
        // Cleared beforehand because DestroyWindow sends WM_NCDESTROY before it returns; the
        // procedure then finds no match and leaves the member alone.
        m_window = nullptr;
        ::DestroyWindow(window);
    }
}

LRESULT CALLBACK ActivationWindow::windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        const auto *creation = reinterpret_cast<const CREATESTRUCTW *>(lParam);
        auto *self = static_cast<ActivationWindow *>(creation->lpCreateParams);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        // Set here because messages can arrive before CreateWindowExW has returned the handle.
        self->m_window = window;
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    // Null for messages that come before WM_NCCREATE; these fall through to the default procedure.
    auto *self = reinterpret_cast<ActivationWindow *>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        // Matters when the window is destroyed by other means than destroy, which would leave a
        // stale handle.
        if (self && self->m_window == window) {
            self->m_window = nullptr;
        }
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    // Registered messages are numbered from 0xC000; 0 means a registration failed.
    if (self && message >= 0xC000 && (message == activationMessage() || message == shutdownForUpdateMessage())) {
        return self->handleMessage(message, wParam, lParam);
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

LRESULT ActivationWindow::handleMessage(UINT message, WPARAM, LPARAM)
{
    // N.B. no exception may leave a window procedure.
    try {
        if (message == activationMessage()) {
            if (m_handlers.activate) {
                m_handlers.activate();
            }
            // Reported to the sender even when no activate handler is set; only an exception turns
            // it into 0.
            return 1;
        }
        return m_handlers.shutdownForUpdate && m_handlers.shutdownForUpdate() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

} // namespace vesk::runner::native::windows_impl
