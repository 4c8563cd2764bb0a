#pragma once

#include "client/core/async/shared_task.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace vesk {

class Clock;

// One candidate of the automatic refresh: the subscription id in decimal, its interval, its last update.
struct SubscriptionRefreshEntry {
    QString id;
    qint64 intervalSeconds = 0;
    std::optional<QDateTime> updatedAt;

    bool operator==(const SubscriptionRefreshEntry &) const = default;
};

// Refreshes, in the background, every candidate its entries function names, each at its own interval,
// backing off 1, 2, 5, 15 and then 30 minutes after failures in a row. One pass at a time; inside a
// pass one subscription after another. Errors are never surfaced: a failing entries function ends the
// pass, a failing refresh only pushes that subscription's next attempt back. Failure counts live in
// memory only. Event-loop thread only.
class SubscriptionRefreshScheduler : public QObject {
    Q_OBJECT
public:
    using EntriesFunction = std::function<QCoro::Task<std::vector<SubscriptionRefreshEntry>>()>;
    using RefreshFunction = std::function<QCoro::Task<>(QString id)>;

    static constexpr std::chrono::seconds kTickPeriod { 60 };

    // Idle until start(). `clock` gives the current time and the 60-second waits; it must outlive this.
    SubscriptionRefreshScheduler(EntriesFunction entries, RefreshFunction refresh, Clock &clock);
    ~SubscriptionRefreshScheduler() override;

    // Starts the periodic tick (once) and ticks at once.
    void start();
    // Runs one pass, or joins the pass in flight.
    QCoro::Task<> tick();
    // When true, ticks at once; when false, a running pass stops before its next entry.
    void setActive(bool active);
    bool isActive() const { return m_active; }
    // Stops for good: no later pass, and a running one stops before its next entry.
    void dispose();

    // The wait after `failures` failures in a row (1, 2, 5, 15, then 30 minutes).
    static std::chrono::minutes backOff(int failures);

private:
    QCoro::Task<> pass();
    QCoro::Task<> periodic();
    bool stopped() const { return m_disposed || !m_active; }

    EntriesFunction m_entries;
    RefreshFunction m_refresh;
    Clock &m_clock;
    std::map<QString, QDateTime> m_nextAttempt;
    std::map<QString, int> m_failures;
    SharedTask<> m_tick;
    bool m_started = false;
    bool m_active = true;
    bool m_disposed = false;
};

} // namespace vesk
