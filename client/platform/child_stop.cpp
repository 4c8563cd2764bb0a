/*
 * Ends a child in up to two rounds: a request with a grace period, then a kill with a second wait.
 * The process is held through a QPointer, since it can be destroyed while a wait is suspended.
 */
#include "client/platform/child_stop.h"

#include <QCoro/QCoroProcess>

namespace vesk {

namespace {

bool runs(const QPointer<QProcess> &process)
{
    return process && process->state() != QProcess::NotRunning;
}

// True once the process has ended (or is gone); false when `limit` passed first.
QCoro::Task<bool> waitForEnd(QPointer<QProcess> process, std::chrono::milliseconds limit)
{
    if (!runs(process)) {
        co_return true;
    }
    auto waiter = qCoro(process.data());
    auto waiting = waiter.waitForFinished(limit);
    const bool ended = co_await std::move(waiting);
    // The state is read again after a wait that reported no end, so a process that ended or
    // vanished by then still counts as ended.
    co_return ended || !runs(process);
}

} // namespace

void requestChildEnd(QProcess &process)
{
    if (process.state() == QProcess::NotRunning) {
        return;
    }
#ifdef _WIN32
    process.kill();
#else
    process.terminate();
#endif
}

QCoro::Task<ChildStopOutcome> stopChildProcess(
    QPointer<QProcess> process, std::chrono::milliseconds grace, std::chrono::milliseconds afterKill)
{
    if (process) {
        requestChildEnd(*process);
    }
    // The request has gone out before this task is returned, so the grace covers only the time
    // after it.
    return awaitChildEnd(std::move(process), grace, afterKill);
}

QCoro::Task<ChildStopOutcome> awaitChildEnd(
    QPointer<QProcess> process, std::chrono::milliseconds grace, std::chrono::milliseconds afterKill)
{
    auto inGrace = waitForEnd(process, grace);
    if (co_await std::move(inGrace)) {
        co_return ChildStopOutcome::ended;
    }
    // waitForEnd gave false, which means the pointer is still set and the process still runs, so
    // it can be used here.
    process->kill();
    auto afterTheKill = waitForEnd(process, afterKill);
    if (co_await std::move(afterTheKill)) {
        co_return ChildStopOutcome::killed;
    }
    co_return ChildStopOutcome::stillRunning;
}

} // namespace vesk
