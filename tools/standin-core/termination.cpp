#include "tools/standin-core/termination.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#endif

#include <algorithm>
#include <atomic>

namespace vesk::standin {

namespace {

using SteadyClock = std::chrono::steady_clock;

#ifdef _WIN32
HANDLE g_requested = nullptr; // set by the console handler
HANDLE g_handled = nullptr; // set once everything is shut down
std::atomic<DWORD> g_event { 0 };

const char *eventName(DWORD event)
{
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? "Interrupt" : "Terminated";
}

BOOL WINAPI onConsoleEvent(DWORD event)
{
    g_event = event;
    ::SetEvent(g_requested);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process as soon as this returns: wait for the shutdown (it gives a few seconds).
        ::WaitForSingleObject(g_handled, 4000);
    }
    return TRUE;
}
#else
sigset_t stopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    return signals;
}
#endif

} // namespace

void prepareStopRequests()
{
#ifdef _WIN32
    g_requested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_handled = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    // N.B. no thread of the stand-in ever asks for a message queue, as none of the real core's has one: WM_CLOSE
    // or WM_QUIT posted to it (QProcess::terminate) is lost, and a parent must end it as it ends the real core.
#else
    std::signal(SIGPIPE, SIG_IGN);
    // Every thread started later inherits this mask, so the stop signals reach only the main loop's wait.
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif
}

std::optional<std::string> waitForStopRequest(std::optional<SteadyClock::time_point> deadline)
{
#ifdef _WIN32
    DWORD wait = INFINITE;
    if (deadline) {
        const auto left = std::max(SteadyClock::duration::zero(), *deadline - SteadyClock::now());
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        wait = static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
    }
    const DWORD result = ::WaitForSingleObject(g_requested, wait);
    if (result == WAIT_OBJECT_0) {
        return std::string(eventName(g_event.load()));
    }
    if (result == WAIT_TIMEOUT) {
        return std::nullopt;
    }
    return std::string("Terminated"); // the wait itself failed: nothing can be waited for any more
#else
    const sigset_t signals = stopSignals();
    while (true) {
        int result = 0;
        if (deadline) {
            const auto left = std::max(SteadyClock::duration::zero(), *deadline - SteadyClock::now());
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec timeout { static_cast<std::time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000) };
            result = ::sigtimedwait(&signals, nullptr, &timeout);
        } else {
            result = ::sigwaitinfo(&signals, nullptr);
        }
        if (result > 0) {
            return std::string(::strsignal(result));
        }
        if (errno == EAGAIN) {
            return std::nullopt;
        }
        // EINTR: another signal interrupted the wait; wait again.
    }
#endif
}

void stopRequestHandled()
{
#ifdef _WIN32
    if (g_handled) {
        ::SetEvent(g_handled);
    }
#endif
}

} // namespace vesk::standin
