#pragma once

#include "client/shared/json.h"

#include <QDateTime>
#include <QString>

#include <QCoro/QCoroTask>

#include <map>
#include <memory>
#include <vector>

namespace vesk {

class AppStorage;
class Clock;

// Under which name and country one outbound's traffic is ranked.
struct TrafficNodeIdentity {
    QString key;
    QString name;
    QString country; // empty when unknown

    bool operator==(const TrafficNodeIdentity &) const = default;
};

// Usage figures in bytes for the current local month and day, and all time.
struct TrafficSummary {
    qint64 monthTotal = 0; // monthProxy + monthDirect + legacyMonth
    qint64 monthDirect = 0;
    qint64 monthProxy = 0;
    qint64 totalDirect = 0;
    qint64 totalProxy = 0;
    qint64 legacyMonth = 0;
    qint64 legacyTotal = 0;
    qint64 todayProxyUp = 0;
    qint64 todayProxyDown = 0;
    qint64 todayUp = 0; // direct and proxied
    qint64 todayDown = 0;

    bool operator==(const TrafficSummary &) const = default;
};

// One day of proxied traffic in units of 2^30 bytes.
struct TrafficTimelinePoint {
    QString day; // "YYYY-MM-DD"
    double upGb = 0;
    double downGb = 0;

    bool operator==(const TrafficTimelinePoint &) const = default;
};

// Proxied traffic of the last days, oldest first.
struct TrafficTimeline {
    std::vector<TrafficTimelinePoint> points;

    double totalGb() const;
    double peakGb() const; // 0 without points
    double averageGb() const; // 0 without points

    bool operator==(const TrafficTimeline &) const = default;
};

// One row of the node ranking.
struct TrafficUsageItem {
    QString name;
    qint64 bytes = 0; // upload plus download
    QString country;

    bool operator==(const TrafficUsageItem &) const = default;
};

// The usage of the proxy core's outbounds, per local day, per node and all time, kept as one record under
// "desktop_traffic_usage_v2" of the settings box and fed with the core's connections reports (their
// "veskTraffic" counter object). Holds no state besides that record. Event-loop thread only; every
// operation reads, changes and starts its write without yielding, so operations never lose each other's
// changes. Reading never fails: malformed stored values read as empty maps or 0.
class TrafficUsageStore {
public:
    static constexpr int kRetainedDays = 90;
    static constexpr int kTopNodes = 20;

    // `clock` gives the current time; day keys and month prefixes are of its local time.
    TrafficUsageStore(std::shared_ptr<AppStorage> storage, Clock &clock);

    // Adds the growth of the report's outbound counters since the last accepted report of the same core
    // session. True when some outbound added bytes. A report without a usable counter object returns
    // false and writes nothing. A failing write of the settings store fails the task.
    QCoro::Task<bool> recordSnapshot(Json snapshot, std::map<QString, TrafficNodeIdentity> identities);
    TrafficSummary summary() const;
    // The last seven local days, today last.
    TrafficTimeline timeline() const;
    // At most 20 nodes of the current month, most bytes first.
    std::vector<TrafficUsageItem> topNodes() const;
    // Forgets the per-node usage of every day; the day and all-time counters stay.
    QCoro::Task<> resetNodeRanking();

private:
    Json read() const;
    QCoro::Task<> write(Json record);
    QDateTime localNow() const;

    std::shared_ptr<AppStorage> m_storage;
    Clock &m_clock;
};

namespace detail {
// "YYYY-MM-DD" of a local date.
QString usageDayKey(const QDate &date);
} // namespace detail

} // namespace vesk
