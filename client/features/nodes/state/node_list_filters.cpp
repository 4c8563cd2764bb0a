#include "client/features/nodes/state/nodes_providers.h"

#include <algorithm>

namespace vesk {

NodesFilter NodesFilter::copyWith(const Changes &changes) const
{
    NodesFilter copy = *this;
    if (changes.query) {
        copy.query = *changes.query;
    }
    if (changes.ipType) {
        copy.ipType = changes.ipType;
    }
    if (changes.protocol) {
        copy.protocol = changes.protocol;
    }
    if (changes.clearIpType) {
        copy.ipType.reset();
    }
    if (changes.clearProtocol) {
        copy.protocol.reset();
    }
    return copy;
}

std::vector<Node> availableNodesForSwitch(const std::vector<Node> &nodes)
{
    std::vector<Node> available;
    std::copy_if(nodes.begin(), nodes.end(), std::back_inserter(available),
        [](const Node &node) { return node.effectiveStatus() == NodeStatus::active; });
    // Equal latencies keep the list's order.
    std::stable_sort(
        available.begin(), available.end(), [](const Node &a, const Node &b) { return a.latencyMs < b.latencyMs; });
    return available;
}

bool canUseNode(const Node &node)
{
    const NodeStatus status = node.effectiveStatus();
    return status == NodeStatus::active || status == NodeStatus::unknown;
}

std::vector<Node> filterNodes(const std::vector<Node> &nodes, const NodesFilter &filter)
{
    if (filter.query.isEmpty() && !filter.ipType && !filter.protocol) {
        return nodes;
    }
    const QString query = filter.query.toLower();
    std::vector<Node> passed;
    for (const Node &node : nodes) {
        if (!query.isEmpty() && !node.name.toLower().contains(query) && !node.server.toLower().contains(query)
            && !nodeProtocolLabel(node.protocol).toLower().contains(query)) {
            continue;
        }
        if (filter.ipType && node.ipType != *filter.ipType) {
            continue;
        }
        if (filter.protocol && node.protocol != *filter.protocol
            && !(*filter.protocol == NodeProtocol::vlessVision && node.protocol == NodeProtocol::vlessReality)) {
            continue;
        }
        passed.push_back(node);
    }
    return passed;
}

} // namespace vesk
