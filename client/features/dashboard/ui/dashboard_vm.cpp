/*
 * Gathers core state, live traffic, the current node, group and front proxy, the policy,
 * subscription and usage total into one DashboardVm for the dashboard to read. The constructor
 * subscribes to the notifiers behind those values, and a change in one of them runs recompute(),
 * which builds a fresh model, stores it and then emits changed(). The history helpers at the end
 * are independent of that flow and work on the samples passed to them.
 */
#include "client/features/dashboard/ui/dashboard_vm.h"

#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/features/connect/controller/connection_providers.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/nodes/models/node_enums.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/features/usage/traffic_providers.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace vesk::dashboard {

// Keeps a running minimum over the nodes whose id is in the group; -1 doubles as "nothing found
// yet". Members measured at 80, -1 and 45 give 45, because values of 0 or below are skipped.
qint64 groupLatency(const NodeGroup &group, const std::vector<Node> &nodes)
{
    const std::set<qint64> members(group.nodeIds.begin(), group.nodeIds.end());
    qint64 best = -1;
    for (const Node &node : nodes) {
        if (members.contains(node.id) && node.latencyMs > 0 && (best < 0 || node.latencyMs < best)) {
            best = node.latencyMs;
        }
    }
    return best;
}

DashboardVmSource::DashboardVmSource(ProviderContainer &container)
    : m_container(&container)
{
    const auto follow = [this](Notifier &source) {
        connect(&source, &Notifier::changed, this, [this] { recompute(); });
    };
    follow(*container.read(mihomoStateProvider));
    follow(*container.read(mihomoTrafficProvider));
    follow(*container.read(currentNodeProvider));
    follow(*container.read(currentNodeGroupProvider));
    follow(*container.read(currentFrontProxyNodeProvider));
    follow(*container.read(activePolicyProvider));
    follow(*container.read(nodesProvider));
    follow(*container.read(trafficSummaryProvider));
    follow(*container.read(currentSubscriptionProvider));
    recompute();
}

void DashboardVmSource::recompute()
{
    // A notifier can still fire while the container is being torn down; after disposal the old
    // value stays and nothing is emitted.
    if (m_container->isDisposed()) {
        return;
    }
    ProviderContainer &c = *m_container;
    DashboardVm vm;
    const MihomoState &state = c.read(mihomoStateProvider)->value();
    vm.status = state.status();
    vm.protectionActive = state.protectionActive();
    vm.traffic = c.read(mihomoTrafficProvider)->value();
    const std::vector<Node> nodes = c.read(nodesProvider)->nodes();
    vm.node = c.read(currentNodeProvider)->value();
    vm.group = c.read(currentNodeGroupProvider)->value();
    vm.frontNode = c.read(currentFrontProxyNodeProvider)->value();
    if (const std::optional<Policy> &policy = c.read(activePolicyProvider)->value()) {
        vm.policyName = policy->name;
    }
    if (const std::optional<NodeSubscription> &subscription = c.read(currentSubscriptionProvider)->value()) {
        vm.subscriptionName = subscription->name;
    }
    vm.monthTotal = c.read(trafficSummaryProvider)->value().monthTotal;
    const bool running = vm.status == MihomoStatus::connected || vm.status == MihomoStatus::recovering;
    // While the core runs, the mode comes from its own state; otherwise the stored switch shows
    // what the next start would use.
    const bool tun = running ? state.tunEnabled() : c.read(appStorageProvider)->tunEnabled();
    vm.tunnelMode = tun ? TunnelMode::wintun : TunnelMode::systemProxy;
    // The group wins for the names, but the node wins for country and latency below. With both
    // set, serverLabel is the member count while latencyMs is the node's.
    if (vm.group) {
        vm.sourceName = vm.group->name;
        vm.serverLabel = QString::number(vm.group->resolveMembers(nodes).size());
        vm.protocolLabel = nodeGroupStrategyLabel(vm.group->strategy);
    } else if (vm.node) {
        vm.sourceName = vm.node->name;
        vm.serverLabel = vm.node->server;
        vm.protocolLabel = nodeProtocolLabel(vm.node->protocol);
    }
    if (vm.node) {
        vm.country = vm.node->country;
        vm.latencyMs = vm.node->latencyMs;
    } else if (vm.group) {
        vm.latencyMs = groupLatency(*vm.group, nodes);
    }
    // Stored before the signal, so that listeners calling value() see the new model and not a
    // half-filled one.
    m_value = std::move(vm);
    Q_EMIT changed();
}

const Provider<DashboardVmSource> dashboardVmSourceProvider { "dashboardVmSource",
    [](ProviderContainer &container) { return std::make_shared<DashboardVmSource>(container); } };

double historyPeak(const TrafficHistory &history)
{
    double peak = 0;
    // Only positions present in both series count: direct {1, 3} with proxy {2} has the single sum
    // 3.
    const std::size_t n = std::min(history.direct.size(), history.proxy.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double sum = history.direct[i] + history.proxy[i];
        if (!std::isnan(sum)) {
            peak = std::max(peak, sum);
        }
    }
    return peak;
}

double historyAverage(const TrafficHistory &history)
{
    if (history.direct.empty()) {
        return 0;
    }
    double total = 0;
    for (std::size_t i = 0; i < history.direct.size(); ++i) {
        // The mean runs over the direct series, and a missing proxy sample counts as 0: direct {1,
        // 3} with proxy {2} gives (3 + 3) / 2 = 3.
        total += history.direct[i] + (i < history.proxy.size() ? history.proxy[i] : 0.0);
    }
    return total / double(history.direct.size());
}

} // namespace vesk::dashboard
