#pragma once

#include "client/core/mihomo/state/mihomo_state.h"
#include "client/core/mihomo/state/traffic_stats.h"
#include "client/core/state/notifier.h"
#include "client/core/state/provider.h"
#include "client/features/connect/traffic_history/traffic_history.h"
#include "client/features/node_groups/models/node_group.h"
#include "client/features/nodes/models/node.h"

#include <QString>

#include <optional>

namespace vesk::dashboard {

enum class TunnelMode { systemProxy, wintun };

// The dashboard's picture of the connection, with the field names of the connection engine's view model.
// The screens read only this; the source below is the one place that knows where the fields come from.
struct DashboardVm {
    bool protectionActive = false;
    MihomoStatus status = MihomoStatus::disconnected;
    TrafficStats traffic;
    qint64 latencyMs = kLatencyUntested;
    qint64 monthTotal = 0;
    TunnelMode tunnelMode = TunnelMode::systemProxy;
    QString policyName;
    QString sourceName;
    QString serverLabel = QStringLiteral("—");
    QString protocolLabel = QStringLiteral("—");
    QString country;
    std::optional<Node> node;
    std::optional<NodeGroup> group;
    std::optional<Node> frontNode;
    QString subscriptionName;

    bool isActive() const
    {
        return status == MihomoStatus::connected || status == MihomoStatus::connecting
            || status == MihomoStatus::recovering;
    }
};

// Lowest positive connection latency among the group's members in `nodes`; -1 when none was measured.
qint64 groupLatency(const NodeGroup &group, const std::vector<Node> &nodes);

// Holds the current DashboardVm and recomputes it whenever the core state, the live rates, the stored
// switches, the current node, group, front proxy, policy or subscription, the node list or the usage
// summary changes; emits changed() each time. Event-loop thread only.
class DashboardVmSource : public Notifier {
    Q_OBJECT
public:
    explicit DashboardVmSource(ProviderContainer &container);
    const DashboardVm &value() const { return m_value; }
    // Computes again now (after a change of a stored switch that has no notifier of its own).
    void recompute();

private:
    ProviderContainer *m_container;
    DashboardVm m_value;
};

extern const Provider<DashboardVmSource> dashboardVmSourceProvider;

// The largest direct + proxy sum at one position (0 for none), and the mean of those sums (0 when empty).
double historyPeak(const TrafficHistory &history);
double historyAverage(const TrafficHistory &history);

} // namespace vesk::dashboard
