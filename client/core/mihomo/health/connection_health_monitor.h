#pragma once

#include "client/core/async/clock.h"
#include "client/core/async/shared_task.h"

#include <QDateTime>
#include <QObject>

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

namespace vesk {

// Checks a running connection periodically and repairs it. A single failed check is tolerated, except a
// CoreExitedException, which is certain and repaired at once; from the second failure in a row on, each check
// runs one repair (with a back-off of recoveryDelay x 2^attempts after a failed one) and the monitor gives up
// after the third failed repair. A ConnectionHealthException that is not recoverable gives up at once; a
// ConnectionEgressException is never repaired and gives up once egress has been failing for egressGrace. Giving
// up stops the monitor and awaits onFatal.
// Event-loop thread. The callbacks must not throw (check and recover report failures by raising); checks never
// overlap, and a check that began before the latest start or stop has no effect.
// Whether a check failed because the exit stopped carrying traffic (never repaired by a restart).
bool isConnectionEgressFailure(const std::exception_ptr &failure);

class ConnectionHealthMonitor : public QObject {
    Q_OBJECT
public:
    // Whether the check (or repair) that was given this test still counts.
    using IsCurrent = std::function<bool()>;

    struct Options {
        // One health check: completes when healthy, raises the failure otherwise.
        std::function<QCoro::Task<>()> check;
        // One repair attempt for `failure`; it should end quietly as soon as `isCurrent` turns false.
        std::function<QCoro::Task<>(std::exception_ptr failure, IsCurrent isCurrent)> recover;
        // Every failure of a check or a repair.
        std::function<void(std::exception_ptr failure)> onFailure;
        // After every passed check.
        std::function<void()> onRecovered;
        // Once, when the monitor gives up; awaited.
        std::function<QCoro::Task<>(std::exception_ptr failure)> onFatal;
        std::chrono::milliseconds interval { std::chrono::seconds(30) };
        std::chrono::milliseconds recoveryDelay { std::chrono::seconds(5) };
        std::chrono::milliseconds egressGrace { std::chrono::seconds(120) };
        // Time and the period's waits; by default the system clock. Must outlive the monitor's waits.
        Clock *clock = nullptr;
    };

    explicit ConnectionHealthMonitor(Options options, QObject *parent = nullptr);
    ~ConnectionHealthMonitor() override;

    // (Re)starts with a clean record; the first check runs one interval later.
    void start();
    // Stops and completes once a running check has ended.
    QCoro::Task<> stop();
    // Runs a check now, or joins the running one; completes at once while the monitor is stopped.
    QCoro::Task<> checkNow();
    // After an event that a check must see (the core's exit): runs a check now, and when one is running, a new
    // one after it, since the running one may have looked before the event. Completes at once while stopped.
    QCoro::Task<> checkAtOnce();

    bool isRunning() const { return m_timerActive; }
    bool isChecking() const { return m_running.isRunning(); }
    int consecutiveFailures() const { return m_consecutiveFailures; }
    int recoveryAttempts() const { return m_recoveryAttempts; }

private:
    using Token = std::uint64_t;

    QCoro::Task<> tick(Token token);
    QCoro::Task<> run(Token token);
    QCoro::Task<> giveUp(std::exception_ptr failure);
    bool isCurrent(Token token) const { return m_token == token && m_timerActive; }
    void clearRecord();

    Options m_options;
    bool m_timerActive = false;
    Token m_token = 0;
    SharedTask<> m_running;
    int m_consecutiveFailures = 0;
    int m_recoveryAttempts = 0;
    std::optional<QDateTime> m_nextRecoveryAt;
    std::optional<QDateTime> m_egressFailingSince;
};

} // namespace vesk
