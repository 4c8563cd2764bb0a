#include "client/features/nodes/state/nodes_providers.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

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

std::vector<int> availablePositionsForSwitch(const std::vector<Node> &nodes)
{
    // Sorted as latency and position side by side, not as positions that look up their nodes: after a test of
    // a large library every node may be a candidate, and the nodes lie far apart in memory.
    std::vector<std::pair<qint64, int>> ranked;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].effectiveStatus() == NodeStatus::active) {
            ranked.emplace_back(nodes[i].latencyMs, int(i));
        }
    }
    // Equal latencies keep the list's order.
    std::sort(ranked.begin(), ranked.end());
    std::vector<int> available;
    available.reserve(ranked.size());
    for (const auto &[latency, position] : ranked) {
        available.push_back(position);
    }
    return available;
}

std::vector<Node> availableNodesForSwitch(const std::vector<Node> &nodes)
{
    std::vector<Node> available;
    for (int position : availablePositionsForSwitch(nodes)) {
        available.push_back(nodes[std::size_t(position)]);
    }
    return available;
}

bool canUseNode(const Node &node)
{
    const NodeStatus status = node.effectiveStatus();
    return status == NodeStatus::active || status == NodeStatus::unknown;
}

namespace {

bool isAscii(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

// Whether `text`, lower-cased, contains `query` (lower-cased already). Texts of ASCII alone are compared as they
// are, without a lower-cased copy of each: for them that is the same test. Any other text is lower-cased as a
// whole, since some letters lower-case to more than one (or to ASCII) code units.
bool lowerContains(const QString &text, const QString &query, bool asciiQuery)
{
    if (query.isEmpty()) {
        return true;
    }
    if (asciiQuery && isAscii(text)) {
        const qsizetype last = text.size() - query.size();
        for (qsizetype start = 0; start <= last; ++start) {
            qsizetype i = 0;
            while (i < query.size()) {
                char16_t c = text[start + i].unicode();
                if (c >= u'A' && c <= u'Z') {
                    c = char16_t(c + (u'a' - u'A'));
                }
                if (c != query[i].unicode()) {
                    break;
                }
                ++i;
            }
            if (i == query.size()) {
                return true;
            }
        }
        return false;
    }
    return text.toLower().contains(query);
}

// The positions of the nodes that pass, in list order; none when nothing is filtered.
std::optional<std::vector<int>> passingPositions(const std::vector<Node> &nodes, const NodesFilter &filter)
{
    if (filter.query.isEmpty() && !filter.ipType && !filter.protocol) {
        return std::nullopt;
    }
    const QString query = filter.query.toLower();
    const bool asciiQuery = isAscii(query);
    // The few protocol labels are matched once each, not once a node.
    std::map<NodeProtocol, bool> labelMatches;
    const auto labelMatch = [&](NodeProtocol protocol) {
        const auto found = labelMatches.find(protocol);
        if (found != labelMatches.end()) {
            return found->second;
        }
        return labelMatches[protocol] = nodeProtocolLabel(protocol).toLower().contains(query);
    };
    std::vector<int> passed;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node &node = nodes[i];
        if (filter.ipType && node.ipType != *filter.ipType) {
            continue;
        }
        if (filter.protocol && node.protocol != *filter.protocol
            && !(*filter.protocol == NodeProtocol::vlessVision && node.protocol == NodeProtocol::vlessReality)) {
            continue;
        }
        if (!query.isEmpty() && !lowerContains(node.name, query, asciiQuery)
            && !lowerContains(node.server, query, asciiQuery) && !labelMatch(node.protocol)) {
            continue;
        }
        passed.push_back(int(i));
    }
    return passed;
}

} // namespace

std::vector<Node> filterNodes(const std::vector<Node> &nodes, const NodesFilter &filter)
{
    const std::optional<std::vector<int>> passed = passingPositions(nodes, filter);
    if (!passed) {
        return nodes;
    }
    std::vector<Node> kept;
    kept.reserve(passed->size());
    for (int position : *passed) {
        kept.push_back(nodes[std::size_t(position)]);
    }
    return kept;
}

NodeListView filterNodeList(const NodeList &nodes, const NodesFilter &filter)
{
    std::optional<std::vector<int>> passed = passingPositions(nodes, filter);
    return passed ? NodeListView(nodes, std::move(*passed)) : NodeListView(nodes);
}

} // namespace vesk
