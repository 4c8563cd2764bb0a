#pragma once

// Plain C++ (no Qt).

#include <chrono>
#include <memory>
#include <vector>

namespace vesk::platform::windows {

// What ended, or is about to end, the app from outside.
enum class SessionEndReason {
    ctrlC, // Ctrl+C in the console the process is attached to
    ctrlBreak, // Ctrl+Break there
    consoleClosed, // that console is being closed (its window, or the terminal ends)
    sessionEnd, // the user logs off or Windows shuts down
};

// The name the log gives the reason: "CTRL_C_EVENT", "CTRL_BREAK_EVENT", "CTRL_CLOSE_EVENT", "session end".
const char *sessionEndReasonName(SessionEndReason reason);

// Hears the ways Windows ends the app from outside and holds the last two until the app is ready to go:
// - the console's control events (the console this process attached to: a terminal it was started from);
// - the end of the session (log-off, shutdown), through a hidden top-level window on a thread of its own (class
//   "VeskSessionEndWindow", title "Vesk").
// Each arrival is queued and the request event is signalled; the event loop takes them with takeRequests().
// Windows ends the process once a closed console's handler returns, and once every window of the process has
// answered WM_ENDSESSION: both wait (at most `holdLimit`) until release(), which the app calls when its
// ordered shutdown has stopped the core and restored the system proxy. N.B. the waits are on the console's
// handler thread and on this watch's own thread, never on the event loop's, which runs that shutdown.
// One watch per process listens at a time (the console's handler is process-wide); a second one does not.
// Construction and destruction on one thread; the other members from any thread.
class SessionEndWatch {
public:
    explicit SessionEndWatch(std::chrono::milliseconds holdLimit);
    // Releases whatever waits, removes the console handler, closes the window and joins its thread.
    ~SessionEndWatch();
    SessionEndWatch(const SessionEndWatch &) = delete;
    SessionEndWatch &operator=(const SessionEndWatch &) = delete;

    // Whether the console handler is in place; the session window too, where a desktop can hold one.
    bool isListening() const;
    bool hearsSessionEnd() const;
    // The event (a HANDLE) signalled when requests arrived; it resets when the waiter wakes (auto-reset).
    void *requestEvent() const;
    // The requests that arrived since the last call, oldest first.
    std::vector<SessionEndReason> takeRequests();
    // The core is stopped and the system proxy restored: the holds end now, and any that comes later ends at once.
    void release();

    struct State;

private:
    std::shared_ptr<State> m_state;
    bool m_listening = false;
};

} // namespace vesk::platform::windows
