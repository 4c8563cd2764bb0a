#include "client/core/mihomo/health/connection_health_monitor.h"

#include "client/core/mihomo/state/mihomo_errors.h"

#include <QPointer>

#include <utility>

namespace vesk {

namespace {

// A failure that will not pass by itself: waiting one more period only prolongs the outage.
bool isCertainFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CoreExitedException &) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isFatalFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ConnectionHealthException &health) {
        return !health.recoverable();
    } catch (...) {
        return false;
    }
}

} // namespace

ConnectionHealthMonitor::ConnectionHealthMonitor(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    if (!m_options.clock) {
        m_options.clock = &systemClock();
    }
}

ConnectionHealthMonitor::~ConnectionHealthMonitor() = default;

void ConnectionHealthMonitor::clearRecord()
{
    m_consecutiveFailures = 0;
    m_recoveryAttempts = 0;
    m_nextRecoveryAt.reset();
    m_egressFailingSince.reset();
}

void ConnectionHealthMonitor::start()
{
    m_timerActive = false;
    const Token token = ++m_token;
    clearRecord();
    m_timerActive = true;
    QCoro::Task<> ticking = tick(token);
    Q_UNUSED(ticking) // runs on by itself until the token changes
}

QCoro::Task<> ConnectionHealthMonitor::stop()
{
    ++m_token;
    m_timerActive = false;
    if (!m_running.isRunning()) {
        co_return;
    }
    SharedFuture<> running = m_running.current();
    try {
        co_await running.wait();
    } catch (...) {
        // run() reports everything through the callbacks; nothing is left to report here.
    }
}

QCoro::Task<> ConnectionHealthMonitor::tick(Token token)
{
    QPointer<ConnectionHealthMonitor> self(this);
    Clock *clock = m_options.clock;
    const std::chrono::milliseconds interval = m_options.interval;
    while (true) {
        co_await clock->sleep(interval);
        if (!self || !self->isCurrent(token)) {
            co_return;
        }
        // The period goes on while a check runs, as a periodic timer would; a tick during a check joins it.
        QCoro::Task<> check = self->checkNow();
        Q_UNUSED(check)
    }
}

QCoro::Task<> ConnectionHealthMonitor::checkNow()
{
    if (!m_timerActive) {
        co_return;
    }
    const Token token = m_token;
    QPointer<ConnectionHealthMonitor> self(this);
    std::function<QCoro::Task<>()> begin = [self, token]() -> QCoro::Task<> {
        if (self) {
            co_await self->run(token);
        }
    };
    co_await m_running.run(begin);
}

QCoro::Task<> ConnectionHealthMonitor::checkAtOnce()
{
    QPointer<ConnectionHealthMonitor> self(this);
    if (m_running.isRunning()) {
        co_await checkNow();
        if (!self) {
            co_return;
        }
    }
    co_await checkNow();
}

QCoro::Task<> ConnectionHealthMonitor::run(Token token)
{
    QPointer<ConnectionHealthMonitor> self(this);
    auto current = [self, token] { return self && self->isCurrent(token); };
    const IsCurrent isCurrentTest = current;
    auto now = [self] { return self->m_options.clock->nowUtc(); };

    std::exception_ptr failure;
    try {
        co_await m_options.check();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!current()) {
        co_return;
    }
    if (!failure) {
        clearRecord();
        if (m_options.onRecovered) {
            m_options.onRecovered();
        }
        co_return;
    }
    if (m_options.onFailure) {
        m_options.onFailure(failure);
    }
    if (!current()) {
        co_return;
    }

    if (isConnectionEgressFailure(failure)) {
        // Egress is answered by the egress probes and the connection controller, not by restarting the core.
        if (!m_egressFailingSince) {
            m_egressFailingSince = now();
        }
        if (m_egressFailingSince->msecsTo(now()) < m_options.egressGrace.count()) {
            m_consecutiveFailures = 0;
            m_recoveryAttempts = 0;
            m_nextRecoveryAt.reset();
            co_return;
        }
        co_await giveUp(failure);
        co_return;
    }
    m_egressFailingSince.reset();
    if (isFatalFailure(failure)) {
        co_await giveUp(failure);
        co_return;
    }

    ++m_consecutiveFailures;
    if (m_consecutiveFailures == 1 && !isCertainFailure(failure)) {
        co_return; // a single failure is tolerated: it may pass by itself
    }
    if (m_nextRecoveryAt && now() < *m_nextRecoveryAt) {
        co_return;
    }

    ++m_recoveryAttempts;
    std::exception_ptr repairFailure;
    try {
        // N.B. tasks are bound first: GCC 12 mishandles argument temporaries inside a co_await expression.
        QCoro::Task<> repairing = m_options.recover(failure, isCurrentTest);
        co_await std::move(repairing);
        if (current()) {
            co_await m_options.check();
            if (current()) {
                m_consecutiveFailures = 0;
                m_recoveryAttempts = 0;
                m_nextRecoveryAt.reset();
                if (m_options.onRecovered) {
                    m_options.onRecovered();
                }
            }
        }
    } catch (...) {
        repairFailure = std::current_exception();
    }
    if (!repairFailure || !current()) {
        co_return;
    }
    if (m_options.onFailure) {
        m_options.onFailure(repairFailure);
    }
    if (!current()) {
        co_return;
    }
    if (m_recoveryAttempts > 2 || isFatalFailure(repairFailure)) {
        co_await giveUp(repairFailure);
        co_return;
    }
    const qint64 backOff = m_options.recoveryDelay.count() * (qint64(1) << m_recoveryAttempts);
    m_nextRecoveryAt = now().addMSecs(backOff);
}

QCoro::Task<> ConnectionHealthMonitor::giveUp(std::exception_ptr failure)
{
    m_timerActive = false; // stopped; the ticking ends at its next wake-up
    if (!m_options.onFatal) {
        co_return;
    }
    try {
        QCoro::Task<> ending = m_options.onFatal(failure);
        co_await std::move(ending);
    } catch (...) {
        // The fatal clean-up reports its own trouble; a monitor has no one left to tell.
    }
}

bool isConnectionEgressFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ConnectionEgressException &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace vesk
