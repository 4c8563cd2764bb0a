#pragma once

#include "client/features/node_groups/models/node_group_strategy.h"
#include "client/features/node_groups/models/subscription_binding.h"
#include "client/features/nodes/models/node.h"
#include "client/features/nodes/models/node_subscription.h"
#include "client/shared/json.h"

#include <QString>

#include <optional>
#include <vector>

namespace vesk {

// A named set of nodes that the connection engine uses as one exit; the proxy core chooses among the
// members by the strategy and tests them itself. A value type.
struct NodeGroup {
    // Fields of a copy to change; each one left empty keeps the current field, so a copy can neither
    // clear an id nor remove a binding.
    struct Changes {
        std::optional<qint64> id {};
        std::optional<std::vector<qint64>> nodeIds {};
        std::optional<SubscriptionBinding> subscriptionBinding {};
    };

    std::optional<qint64> id; // given by the store; none before the group is saved
    QString name;
    NodeGroupStrategy strategy = NodeGroupStrategy::leastPing;
    std::vector<qint64> nodeIds; // members in the user's order (the priority for fallback); repeats possible
    // When present the members follow whole subscriptions and the store recomputes nodeIds from it.
    std::optional<SubscriptionBinding> subscriptionBinding;
    QString healthCheckUrl; // may be empty
    qint64 interval = 300; // seconds between the core's member tests
    qint64 tolerance = 50; // milliseconds; written for the least-latency strategy only

    NodeGroup copyWith(const Changes &changes) const;

    // The nodes of the distinct member ids in first-occurrence order; ids without a node are skipped,
    // and of several nodes with one id the first counts.
    std::vector<Node> resolveMembers(const std::vector<Node> &nodes) const;

    // {"id"?, "name", "strategy", "node_ids", "subscription_binding"?, "health_check_url", "interval",
    // "tolerance"}; "id" and "subscription_binding" only when present.
    Json toJson() const;
    // Reads a stored map (see the defaults above; "name" defaults to "未命名", the test URL to the
    // current default probe URL). A key of the wrong JSON type throws TypeError.
    static NodeGroup fromJson(const Json &map);

    bool operator==(const NodeGroup &) const = default;
};

// Orders in which candidate members are offered.
enum class NodeGroupMemberSort {
    original, // the order given
    ping, // ascending ping latency
    proxy, // ascending connection latency
};

// A sorted copy: nodes with a latency above 0 first, ascending (ties keep their order), then the
// untested and failed ones in their given order.
std::vector<Node> sortNodeGroupMembers(const std::vector<Node> &nodes, NodeGroupMemberSort sort);

// Candidate members of one subscription, or of no subscription, as the node-group screens list them.
struct NodeGroupMemberSection {
    std::optional<NodeSubscription> subscription; // none: the nodes that belong to no subscription
    std::vector<Node> nodes; // already sorted
    // Some node of the subscription has been through a connection test; false without subscription.
    bool hasTested = false;

    bool operator==(const NodeGroupMemberSection &) const = default;
};

// The nodes grouped by the subscription that lists them (the first one that does), each node id
// once: the section of nodes without subscription first (when there are any), then one section per
// distinct subscription id in the given order. Without `successfulSubscriptionsOnly` a subscription
// with no nodes gets no section; with it, every subscription gets one and keeps only the nodes whose
// connection test succeeded (the section without subscription is never reduced).
std::vector<NodeGroupMemberSection> nodeGroupMemberSections(const std::vector<Node> &nodes,
    const std::vector<NodeSubscription> &subscriptions, NodeGroupMemberSort sort,
    bool successfulSubscriptionsOnly = false);

} // namespace vesk
