#pragma once

#include <QObject>
#include <QProcess>

#include <QCoro/QCoroTask>

#include <chrono>

namespace vesk::node_testing_detail {

// Emits ended() once its process has finished or failed to start.
class ProcessEnd : public QObject {
    Q_OBJECT
public:
    explicit ProcessEnd(QProcess *process);
    bool hasEnded() const { return m_ended; }

Q_SIGNALS:
    void ended();

private:
    void markEnded();

    bool m_ended = false;
};

// Emits settled() once its process has started or failed to start.
class ProcessStart : public QObject {
    Q_OBJECT
public:
    explicit ProcessStart(QProcess *process);
    bool hasSettled() const { return m_settled; }

Q_SIGNALS:
    void settled();

private:
    void markSettled();

    bool m_settled = false;
};

// Waits at most `timeout` for `process` (after start()) to be running or to have failed to start.
QCoro::Task<> waitForProcessStart(QProcess *process, std::chrono::milliseconds timeout);

// Waits at most `timeout` for `process` to finish or fail to start; true when it did. Call it right
// after start() (before the event loop runs again) so that no end is missed.
QCoro::Task<bool> waitForProcessEnd(QProcess *process, std::chrono::milliseconds timeout);

} // namespace vesk::node_testing_detail
