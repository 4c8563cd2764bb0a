/*
 * Runs the refreshes that are due, on three triggers: start(), setActive(true) and a 60-second
 * loop. All of them go through tick() into one shared pass(). A pass asks for the current
 * candidates, forgets ids no longer among them, then awaits the refreshes one by one. Two maps
 * keyed by subscription id carry over to the next pass the earliest next attempt and the failures
 * in a row. The object can go away during a wait, so a QPointer is checked before members are
 * touched again.
 */
#include "client/features/subscriptions/automation/subscription_refresh_scheduler.h"

#include "client/core/async/clock.h"
#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"

#include <QPointer>

#include <set>

namespace vesk {

SubscriptionRefreshScheduler::SubscriptionRefreshScheduler(EntriesFunction entries, RefreshFunction refresh, Clock &clock)
    : m_entries(std::move(entries))
    , m_refresh(std::move(refresh))
    , m_clock(clock)
{
}

SubscriptionRefreshScheduler::~SubscriptionRefreshScheduler()
{
    m_disposed = true;
}

std::chrono::minutes SubscriptionRefreshScheduler::backOff(int failures)
{
    switch (failures) {
    case 1:
        return std::chrono::minutes(1);
    case 2:
        return std::chrono::minutes(2);
    case 3:
        return std::chrono::minutes(5);
    case 4:
        return std::chrono::minutes(15);
    default:
        return failures < 1 ? std::chrono::minutes(1) : std::chrono::minutes(30);
    }
}

void SubscriptionRefreshScheduler::start()
{
    if (m_disposed) {
        return;
    }
    // A second start() adds no second loop but still asks for a pass.
    if (!m_started) {
        m_started = true;
        QCoro::connect(periodic(), this, [] {});
    }
    QCoro::connect(tick(), this, [] {});
}

QCoro::Task<> SubscriptionRefreshScheduler::periodic()
{
    QPointer<SubscriptionRefreshScheduler> self(this);
    Clock *clock = &m_clock;
    while (self && !self->m_disposed) {
        co_await clock->sleep(kTickPeriod);
        if (!self || self->m_disposed) {
            co_return;
        }
        // Not awaited, so a slow pass does not delay the next sleep. The loop also keeps going
        // while inactive; pass() then returns at its first check.
        QCoro::connect(self->tick(), self.data(), [] {});
    }
}

QCoro::Task<> SubscriptionRefreshScheduler::tick()
{
    QPointer<SubscriptionRefreshScheduler> self(this);
    std::function<QCoro::Task<>()> start = [self]() -> QCoro::Task<> {
        if (self) {
            auto run = self->pass();
            co_await std::move(run);
        }
    };
    auto shared = m_tick.run(start);
    co_await std::move(shared);
}

void SubscriptionRefreshScheduler::setActive(bool active)
{
    m_active = active;
    if (active && !m_disposed) {
        QCoro::connect(tick(), this, [] {});
    }
}

void SubscriptionRefreshScheduler::dispose()
{
    // Only sets a flag: the loop ends once its current sleep is over, and a refresh already under
    // way is left to finish.
    m_disposed = true;
}

QCoro::Task<> SubscriptionRefreshScheduler::pass()
{
    QPointer<SubscriptionRefreshScheduler> self(this);
    if (stopped()) {
        co_return;
    }
    std::vector<SubscriptionRefreshEntry> entries;
    try {
        auto listing = m_entries();
        entries = co_await std::move(listing);
    } catch (...) {
        co_return; // the next pass tries again
    }
    if (!self) {
        co_return;
    }
    std::set<QString> ids;
    for (const SubscriptionRefreshEntry &entry : entries) {
        ids.insert(entry.id);
    }
    // An id that leaves the list and later returns starts with no wait and no failures counted.
    std::erase_if(m_nextAttempt, [&ids](const auto &item) { return !ids.contains(item.first); });
    std::erase_if(m_failures, [&ids](const auto &item) { return !ids.contains(item.first); });

    for (const SubscriptionRefreshEntry &entry : entries) {
        if (!self || self->stopped()) {
            co_return;
        }
        const QDateTime now = m_clock.nowUtc();
        if (entry.intervalSeconds <= 0) {
            continue;
        }
        // With an interval of 3600, an update 3000 seconds ago is skipped and one 3600 seconds ago
        // is due. An entry never updated is due at once.
        if (entry.updatedAt && entry.updatedAt->secsTo(now) < entry.intervalSeconds) {
            continue;
        }
        // This gate holds even when the update time says due: after a second failure in a row at
        // 12:00, passes skip the id until 12:02.
        if (const auto next = m_nextAttempt.find(entry.id); next != m_nextAttempt.end() && next->second > now) {
            continue;
        }
        bool ok = true;
        QString failure;
        try {
            auto refresh = m_refresh(entry.id);
            co_await std::move(refresh);
        } catch (const std::exception &error) {
            ok = false;
            failure = errorText(error);
        } catch (...) {
            ok = false;
        }
        if (!self) {
            co_return;
        }
        if (ok) {
            m_failures.erase(entry.id);
            // Set on success too, so a refresh that leaves the entry's update time unchanged is
            // not repeated at the next tick.
            m_nextAttempt[entry.id] = m_clock.nowUtc().addSecs(entry.intervalSeconds);
        } else {
            // A missing count starts at 0, so the first failure gives 1 and a wait of one minute.
            const int failures = ++m_failures[entry.id];
            const auto wait = backOff(failures);
            m_nextAttempt[entry.id] = m_clock.nowUtc().addSecs(std::chrono::seconds(wait).count());
            ConnectionLog::instance().record(QStringLiteral("WARNING"), QStringLiteral("subscription"),
                QStringLiteral("Automatic refresh of subscription %1 failed (%2 in a row): %3")
                    .arg(entry.id)
                    .arg(failures)
                    .arg(failure));
        }
    }
}

} // namespace vesk
