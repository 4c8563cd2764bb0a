/*
 * Lets a coroutine wait, with a time limit, for a QProcess to start or to end. Each wait first
 * checks the process state, then builds a small object that folds several process signals into
 * one, and suspends on that.
 */
#include "client/features/nodes/testing/process_wait.h"

#include <QCoro/QCoroSignal>

namespace vesk::node_testing_detail {

ProcessEnd::ProcessEnd(QProcess *process)
{
    connect(process, &QProcess::finished, this, &ProcessEnd::markEnded);
    // A process that fails to start emits no finished(), so without this the wait would last its
    // full time.
    connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            markEnded();
        }
    });
}

void ProcessEnd::markEnded()
{
    if (!m_ended) {
        m_ended = true;
        Q_EMIT ended();
    }
}

ProcessStart::ProcessStart(QProcess *process)
{
    connect(process, &QProcess::started, this, &ProcessStart::markSettled);
    connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            markSettled();
        }
    });
}

void ProcessStart::markSettled()
{
    if (!m_settled) {
        m_settled = true;
        Q_EMIT settled();
    }
}

QCoro::Task<> waitForProcessStart(QProcess *process, std::chrono::milliseconds timeout)
{
    // Already running or already failed: no further signal would settle the wait.
    if (process->state() != QProcess::Starting) {
        co_return;
    }
    ProcessStart start(process);
    co_await qCoro(&start, &ProcessStart::settled, timeout);
}

QCoro::Task<bool> waitForProcessEnd(QProcess *process, std::chrono::milliseconds timeout)
{
    if (process->state() == QProcess::NotRunning) {
        co_return true;
    }
    ProcessEnd end(process);
    const auto result = co_await qCoro(&end, &ProcessEnd::ended, timeout);
    // An empty result means the time ran out; an end recorded by then still counts.
    co_return result.has_value() || end.hasEnded();
}

} // namespace vesk::node_testing_detail
