#pragma once

#include "client/core/async/generation.h"
#include "client/core/state/notifier.h"
#include "client/core/state/provider.h"

#include <QDateTime>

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

    bool operator==(const TrafficHistory &) const = default;
};

// Holds the live traffic history that the dashboard chart and the floating window draw. Event-loop
// thread only; emits changed() after every new history.
class TrafficHistoryNotifier : public Notifier {
    Q_OBJECT
public:
    TrafficHistoryNotifier();

    const TrafficHistory &history() const { return m_history; }
    // Starts the history again from empty; a sample that was being taken is dropped when it returns.
    void clear();
    // The generation a sample in flight must still match to be kept.
    Generation::Token generation() const { return m_generation.current(); }

private:
    TrafficHistory m_history;
    Generation m_generation;
};

extern const Provider<TrafficHistoryNotifier> trafficHistoryProvider;

} // namespace vesk
