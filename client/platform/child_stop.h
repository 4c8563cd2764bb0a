#pragma once

#include <QPointer>
#include <QProcess>

#include <QCoro/QCoroTask>

#include <chrono>

namespace vesk {

// How a stop of a child process ended.
enum class ChildStopOutcome {
    // Not running when the stop came, or ended on the stop request itself.
    ended,
    // Ended only by the kill after the grace.
    killed,
    // Still running after the kill and its wait; it is left to end on its own (or with the kill-on-close job).
    stillRunning,
};

// Asks a child to end the way a console program on this platform honours. POSIX: SIGTERM, which lets the
// program close its listeners and end by itself. Windows: TerminateProcess at once. N.B. QProcess::terminate
// there only posts WM_CLOSE to the program's windows and main thread, and a console program without a message
// loop (the proxy core, Xray) never sees it: a stop would always sit out its whole grace before the kill.
// Event-loop thread. Nothing happens for a process that does not run.
void requestChildEnd(QProcess &process);

// Waits at most `grace` for the end of a child already asked to end, then kills it and waits at most
// `afterKill` more. Never blocks the event loop; a process destroyed meanwhile counts as ended. Event-loop thread.
QCoro::Task<ChildStopOutcome> awaitChildEnd(
    QPointer<QProcess> process, std::chrono::milliseconds grace, std::chrono::milliseconds afterKill);

// Ends `process`: requestChildEnd, then awaitChildEnd.
QCoro::Task<ChildStopOutcome> stopChildProcess(
    QPointer<QProcess> process, std::chrono::milliseconds grace, std::chrono::milliseconds afterKill);

} // namespace vesk
