#include "client/platform/windows/session_end_watch.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace vesk::platform::windows {

namespace {

constexpr const wchar_t *kWindowClass = L"VeskSessionEndWindow";
// How long the window's thread may take to make its window, and to end; both take moments.
constexpr DWORD kThreadEndLimit = 5000;

} // namespace

struct SessionEndWatch::State {
    explicit State(std::chrono::milliseconds limit)
        : holdLimit(limit)
        , requestEvent(::CreateEventW(nullptr, FALSE, FALSE, nullptr))
        , releaseEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
    { }
    ~State()
    {
        for (HANDLE handle : { requestEvent, releaseEvent, windowMade, thread }) {
            if (handle) {
                ::CloseHandle(handle);
            }
        }
    }
    State(const State &) = delete;
    State &operator=(const State &) = delete;

    void push(SessionEndReason reason)
    {
        {
            std::lock_guard lock(mutex);
            pending.push_back(reason);
        }
        ::SetEvent(requestEvent);
    }

    // Waits until the app lets the session end, at most the limit.
    void hold() const
    {
        const auto limit = static_cast<DWORD>(holdLimit.count());
        ::WaitForSingleObject(releaseEvent, limit);
    }

    const std::chrono::milliseconds holdLimit;
    const HANDLE requestEvent;
    const HANDLE releaseEvent;
    std::mutex mutex;
    std::vector<SessionEndReason> pending;
    HANDLE thread = nullptr;
    std::atomic<HWND> window { nullptr };
    // Set by the window's thread once the window exists or cannot be made.
    HANDLE windowMade = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

namespace {

// The watch whose console handler is in place; the handler runs on a thread the system makes for each event.
std::mutex g_listeningMutex;
std::shared_ptr<SessionEndWatch::State> g_listening;

std::shared_ptr<SessionEndWatch::State> listening()
{
    std::lock_guard lock(g_listeningMutex);
    return g_listening;
}

BOOL WINAPI onConsoleEvent(DWORD type)
{
    const std::shared_ptr<SessionEndWatch::State> state = listening();
    if (!state) {
        return FALSE;
    }
    switch (type) {
    case CTRL_C_EVENT:
        state->push(SessionEndReason::ctrlC);
        return TRUE;
    case CTRL_BREAK_EVENT:
        state->push(SessionEndReason::ctrlBreak);
        return TRUE;
    case CTRL_CLOSE_EVENT:
        state->push(SessionEndReason::consoleClosed);
        // N.B. Windows ends the process as soon as this returns, and a few seconds after the event whatever it
        // does: the wait gives the shutdown that time to stop the core and put the user's proxy back.
        state->hold();
        return TRUE;
    default:
        // Log-off and shutdown reach a process with windows as window messages (the session window).
        return FALSE;
    }
}

LRESULT CALLBACK sessionWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lParam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    auto *state = reinterpret_cast<SessionEndWatch::State *>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_QUERYENDSESSION:
        if (state) {
            state->push(SessionEndReason::sessionEnd);
        }
        return TRUE;
    case WM_ENDSESSION:
        // N.B. Windows may end the process once every window of it has answered this: this one answers when the
        // app has stopped the core and restored the system proxy (or the limit passed).
        if (state && wParam) {
            state->hold();
        }
        return 0;
    case WM_CLOSE:
        ::DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

HINSTANCE thisModule()
{
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&sessionWindowProc), &module);
    return module;
}

// The window's thread: the window and its message loop. It owns a share of the state until it ends.
DWORD WINAPI runSessionWindow(void *parameter)
{
    const std::unique_ptr<std::shared_ptr<SessionEndWatch::State>> owned(
        static_cast<std::shared_ptr<SessionEndWatch::State> *>(parameter));
    SessionEndWatch::State &state = **owned;
    const HINSTANCE module = thisModule();
    WNDCLASSEXW windowClass {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = sessionWindowProc;
    windowClass.hInstance = module;
    windowClass.lpszClassName = kWindowClass;
    // A second watch of the process finds the class registered already.
    ::RegisterClassExW(&windowClass);
    // N.B. a top-level window (not message-only: those never hear the session's end), never shown. Its title is
    // what Windows names while it waits for the app.
    const HWND window
        = ::CreateWindowExW(0, kWindowClass, L"Vesk", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, module, &state);
    state.window = window;
    ::SetEvent(state.windowMade);
    if (!window) {
        return 1;
    }
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    state.window = nullptr;
    return 0;
}

} // namespace

const char *sessionEndReasonName(SessionEndReason reason)
{
    switch (reason) {
    case SessionEndReason::ctrlC:
        return "CTRL_C_EVENT";
    case SessionEndReason::ctrlBreak:
        return "CTRL_BREAK_EVENT";
    case SessionEndReason::consoleClosed:
        return "CTRL_CLOSE_EVENT";
    case SessionEndReason::sessionEnd:
        return "session end";
    }
    return "session end";
}

SessionEndWatch::SessionEndWatch(std::chrono::milliseconds holdLimit)
    : m_state(std::make_shared<State>(holdLimit))
{
    if (!m_state->requestEvent || !m_state->releaseEvent || !m_state->windowMade) {
        return;
    }
    {
        std::lock_guard lock(g_listeningMutex);
        if (g_listening) {
            return; // another watch holds the process's handler
        }
        g_listening = m_state;
    }
    auto *share = new std::shared_ptr<State>(m_state);
    m_state->thread = ::CreateThread(nullptr, 0, runSessionWindow, share, 0, nullptr);
    if (!m_state->thread) {
        delete share;
    } else {
        ::WaitForSingleObject(m_state->windowMade, kThreadEndLimit);
    }
    // N.B. the handler is added in any case: a closed console must not end the app unheard for want of a window
    // (which cannot be made without a desktop: under wine, without a display).
    const bool handled = ::SetConsoleCtrlHandler(onConsoleEvent, TRUE) != FALSE;
    m_listening = handled;
    if (!handled) {
        std::lock_guard lock(g_listeningMutex);
        g_listening.reset();
    }
}

SessionEndWatch::~SessionEndWatch()
{
    {
        std::lock_guard lock(g_listeningMutex);
        if (g_listening != m_state) {
            return; // it never listened: no handler, no window
        }
        g_listening.reset();
    }
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    release();
    if (const HWND window = m_state->window.load()) {
        ::PostMessageW(window, WM_CLOSE, 0, 0);
    }
    if (m_state->thread) {
        // Bounded: after ExitProcess began (a destructor run by the system as the program ends) the thread is
        // gone already.
        ::WaitForSingleObject(m_state->thread, kThreadEndLimit);
    }
}

bool SessionEndWatch::isListening() const
{
    return m_listening;
}

bool SessionEndWatch::hearsSessionEnd() const
{
    return m_listening && m_state->window.load() != nullptr;
}

void *SessionEndWatch::requestEvent() const
{
    return m_state->requestEvent;
}

std::vector<SessionEndReason> SessionEndWatch::takeRequests()
{
    std::lock_guard lock(m_state->mutex);
    return std::exchange(m_state->pending, {});
}

void SessionEndWatch::release()
{
    ::SetEvent(m_state->releaseEvent);
}

} // namespace vesk::platform::windows
