#pragma once

#include "client/core/mihomo/state/mihomo_state.h"
#include "client/core/mihomo/state/traffic_stats.h"
#include "client/features/node_groups/models/node_group.h"
#include "client/features/nodes/models/node.h"
#include "client/features/nodes/state/node_list.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>
#include <vector>

namespace vesk {

// How the machine's traffic reaches the core.
enum class TunnelMode { systemProxy, wintun };

// "System proxy" / "系统代理" by the active language; "WinTun".
QString tunnelModeDisplayText(TunnelMode mode);

// The one picture of the connection that the dashboard, the sidebar card, the tray and the floating window
// show. A value type, computed from its sources by computeDashboardVm.
struct DashboardVm {
    bool protectionActive = false;
    MihomoStatus status = MihomoStatus::disconnected;
    std::chrono::milliseconds connectedDuration { 0 };
    TrafficStats traffic;
    qint64 latencyMs = kLatencyUntested; // -1 untested, 0 failed, else milliseconds
    qint64 todayUp = 0;
    qint64 todayDown = 0;
    qint64 monthTotal = 0;
    qint64 monthLimit = 0; // no limit is known
    TunnelMode tunnelMode = TunnelMode::systemProxy;
    QString policyName;
    QString sourceName; // the node group's name, else the node's name, else empty
    QString serverLabel = QStringLiteral("—");
    QString protocolLabel = QStringLiteral("—");
    QString country;
    std::optional<Node> node;
    std::optional<NodeGroup> group;
    std::optional<Node> frontNode;
    QString subscriptionName;

    // Connected, connecting or recovering.
    bool isActive() const;

    bool operator==(const DashboardVm &) const = default;
};

// What the view model is computed from; each field is the current value of one source.
struct DashboardSources {
    MihomoStatus status = MihomoStatus::disconnected;
    std::optional<QDateTime> connectedSince;
    bool stateTunEnabled = false;
    bool protectionActive = false;
    TrafficStats traffic;
    bool storedTunEnabled = false; // the stored "tun_enabled" switch
    std::optional<Node> node;
    std::optional<NodeGroup> group;
    std::optional<Node> frontNode;
    QString policyName;
    NodeList nodes; // shared with the node list, not copied
    qint64 todayUp = 0;
    qint64 todayDown = 0;
    qint64 monthTotal = 0;
    QString subscriptionName;
};

// -1 without a group; else the lowest positive connection latency among the list's nodes that are members
// of the group, -1 when none has one.
qint64 groupLatency(const std::optional<NodeGroup> &group, const std::vector<Node> &nodes);

// The view model of `sources` at `now` (taken once, for the connected duration).
DashboardVm computeDashboardVm(const DashboardSources &sources, const QDateTime &now);

// "HH:MM:SS": whole hours (at least two digits, not wrapped at 24), minutes and seconds; negative counts as 0.
QString formatDuration(std::chrono::milliseconds duration);

} // namespace vesk
