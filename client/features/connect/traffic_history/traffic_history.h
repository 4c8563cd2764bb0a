#pragma once

#include "client/core/async/generation.h"
#include "client/core/state/notifier.h"
#include "client/core/state/provider.h"
#include "client/features/connections/routed_traffic_sampler.h"
#include "client/shared/json.h"

#include <QDateTime>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vesk {

// The last 60 live throughput samples in MiB per second, oldest first. A value type.
struct TrafficHistory {
    static constexpr int kLength = 60;

    std::vector<double> direct;
    std::vector<double> proxy; // proxied upload plus download
    std::vector<double> proxyUpload;
    std::vector<double> proxyDownload;
    std::optional<QDateTime> sampledAt; // local time of the last sample; none when empty

    // 60 zeros in every list and no sample time.
    static TrafficHistory empty();

    // The mean of direct + proxy over all positions; 0 without samples.
    double average() const;
    // The largest direct + proxy at one position, never below 0; sums that are not numbers are ignored.
    double peak() const;
    // This history with one more sample at the end of each list, the oldest dropped beyond 60.
    TrafficHistory appended(const RoutedTrafficRate &rate, const QDateTime &at) const;

    bool operator==(const TrafficHistory &) const = default;
};

// Holds the live traffic history that the dashboard chart and the floating window draw. On every event of
// `events` it fetches one connections report (never two at once: events during a fetch are dropped), turns
// the counters grown since the previous report into routed rates and appends one sample. A failed fetch or
// an unreadable report keeps the history and makes the next report a new baseline. Event-loop thread only;
// emits changed() after every new history.
class TrafficHistoryNotifier : public Notifier {
    Q_OBJECT
public:
    using FetchReport = std::function<QCoro::Task<Json>()>;
    using Now = std::function<QDateTime()>;

    // `events`: the live traffic feed (may be null: then nothing samples by itself).
    TrafficHistoryNotifier(Notifier *events, FetchReport fetchReport, Now now);
    ~TrafficHistoryNotifier() override;

    const TrafficHistory &history() const { return m_history; }
    bool isSampling() const { return m_sampling; }
    // Starts the history again from empty; a sample that was being taken is dropped when it returns.
    void clear();
    // Stops sampling for good; a fetch in flight publishes nothing.
    void dispose();
    // Takes one sample unless one is in flight (what each traffic event does).
    void sampleOnce();

private:
    QCoro::Task<> takeSample();

    TrafficHistory m_history;
    RoutedTrafficSampler m_sampler;
    FetchReport m_fetchReport;
    Now m_now;
    Generation m_generation;
    bool m_sampling = false;
    bool m_disposed = false;
};

// Follows the core's live traffic (mihomoTrafficProvider) and asks its controller for the connections report.
extern const Provider<TrafficHistoryNotifier> trafficHistoryProvider;

} // namespace vesk
