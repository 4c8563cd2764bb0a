/*
 * Folds the separate connection sources into one value that can be compared and drawn.
 * computeDashboardVm receives the clock as an argument, so one call uses a single moment. Where
 * both a group and a node are present, the group supplies the texts while the node supplies
 * latency and country. With neither, the struct's defaults remain, and CurrentNodeCard relies on
 * its dash to detect that.
 */
#include "client/features/dashboard/state/dashboard_vm.h"

#include "client/core/i18n/app_i18n.h"
#include "client/features/node_groups/models/node_group_strategy.h"
#include "client/features/nodes/models/node_enums.h"

#include <algorithm>
#include <set>

namespace vesk {

QString tunnelModeDisplayText(TunnelMode mode)
{
    switch (mode) {
    case TunnelMode::wintun:
        return QStringLiteral("WinTun");
    case TunnelMode::systemProxy:
        break;
    }
    return AppI18n::pickCurrent(QStringLiteral("System proxy"), QStringLiteral("系统代理"));
}

bool DashboardVm::isActive() const
{
    return status == MihomoStatus::connected || status == MihomoStatus::connecting
        || status == MihomoStatus::recovering;
}

qint64 groupLatency(const std::optional<NodeGroup> &group, const std::vector<Node> &nodes)
{
    if (!group) {
        return kLatencyUntested;
    }
    const std::set<qint64> members(group->nodeIds.begin(), group->nodeIds.end());
    std::optional<qint64> best;
    for (const Node &node : nodes) {
        // Failed (0) and untested (-1) nodes must not win the minimum: members at 0, -1, 180 and
        // 90 give 90.
        if (node.latencyMs > 0 && members.contains(node.id)) {
            best = best ? std::min(*best, node.latencyMs) : node.latencyMs;
        }
    }
    return best.value_or(kLatencyUntested);
}

DashboardVm computeDashboardVm(const DashboardSources &sources, const QDateTime &now)
{
    DashboardVm vm;
    vm.protectionActive = sources.protectionActive;
    vm.status = sources.status;
    // Without a start time the duration stays zero. A clock set back can make it negative, which
    // formatDuration shows as zero.
    if (sources.connectedSince) {
        vm.connectedDuration = std::chrono::milliseconds(sources.connectedSince->msecsTo(now));
    }
    vm.traffic = sources.traffic;
    vm.latencyMs = sources.node ? sources.node->latencyMs : groupLatency(sources.group, sources.nodes);
    vm.todayUp = sources.todayUp;
    vm.todayDown = sources.todayDown;
    vm.monthTotal = sources.monthTotal;
    vm.monthLimit = 0;
    // The running core's TUN flag counts while connected, so switching the stored setting off mid-run does
    // not make the card claim the system proxy carries traffic.
    const bool tun = sources.status == MihomoStatus::connected ? sources.stateTunEnabled : sources.storedTunEnabled;
    vm.tunnelMode = tun ? TunnelMode::wintun : TunnelMode::systemProxy;
    vm.policyName = sources.policyName;
    if (sources.group) {
        vm.sourceName = sources.group->name;
        // For a group this label holds the member count as digits, not an address; CurrentNodeCard
        // parses it back into a number to choose the plural.
        vm.serverLabel = QString::number(sources.group->resolveMembers(sources.nodes).size());
        vm.protocolLabel = nodeGroupStrategyLabel(sources.group->strategy);
    } else if (sources.node) {
        vm.sourceName = sources.node->name;
        vm.serverLabel = sources.node->server;
        vm.protocolLabel = nodeProtocolLabel(sources.node->protocol);
    }
    // A group alone leaves the country empty.
    vm.country = sources.node ? sources.node->country : QString();
    vm.node = sources.node;
    vm.group = sources.group;
    vm.frontNode = sources.frontNode;
    vm.subscriptionName = sources.subscriptionName;
    return vm;
}

QString formatDuration(std::chrono::milliseconds duration)
{
    // The cast drops part seconds: 3,725,999 ms becomes 3725 s, which reads 01:02:05.
    const qint64 total = std::max<qint64>(0, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    const auto pad = [](qint64 value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    return pad(total / 3600) + QLatin1Char(':') + pad(total / 60 % 60) + QLatin1Char(':') + pad(total % 60);
}

} // namespace vesk
