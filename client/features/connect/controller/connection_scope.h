#pragma once

#include "client/features/node_groups/models/node_group.h"
#include "client/features/nodes/models/node.h"
#include "client/features/policy/models/policy.h"
#include "client/features/process_rules/models/process_rule.h"

#include <QString>

#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace vesk {

// Exactly the nodes and groups one core configuration needs, each in its list's order.
struct ConnectionConfigurationScope {
    std::vector<Node> nodes;
    std::vector<NodeGroup> groups;

    bool operator==(const ConnectionConfigurationScope &) const = default;
};

// The nodes and groups of a connection: the exit (a node, or the runtime group with its members), the
// front proxy, and every node or group that an enabled proxy process rule names as its target.
ConnectionConfigurationScope buildConnectionConfigurationScope(const std::vector<NodeGroup> &groups,
    const std::vector<Node> &nodes, std::optional<qint64> frontProxyNodeId, const std::vector<ProcessRule> &rules,
    const std::optional<NodeGroup> &runtimeGroup, const std::optional<Node> &node);

// What makes two applies see the same group with the same member nodes: id, strategy key, health-check
// URL, member ids and the share links of the resolved members.
QString nodeGroupSignature(const NodeGroup &group, const std::vector<Node> &nodes);

// The policy used when none is active: one match-all rule to the proxy ("Default proxy" in the active
// language, no id).
Policy fallbackConnectionPolicy();

// Binds a listening socket on the IPv4 loopback address with a port the system picks, closes it and returns
// the port; 0 when no socket could be bound.
qint64 drawLoopbackPort();

// A loopback port for one of the core's extra listeners: up to five draws of a port the system chose,
// returning the first that is none of the mixed port, the controller port and `exclude`. StateError
// "No local speed test port is available" after five unusable draws. `draw` (tests) replaces the
// system's choice; it returns 0 when no port could be had.
qint64 availableSpeedTestPort(qint64 mixedPort, qint64 controllerPort, const std::set<qint64> &exclude = {},
    const std::function<qint64()> &draw = {});

} // namespace vesk
