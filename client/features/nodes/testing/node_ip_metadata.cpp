/*
 * Spreads known IP type and risk score among nodes that share a server address. A first pass picks
 * a donor for each address and strikes out addresses whose informed nodes disagree; a second pass
 * fills the nodes that lack something. The input list is copied only when the first change is due.
 */
#include "client/features/nodes/testing/node_ip_metadata.h"

#include <QHash>
#include <QHostAddress>
#include <QSet>

namespace vesk {

namespace {

// The text form of the node's server when it is an IP literal.
std::optional<QString> addressKey(const Node &node)
{
    // Parsing and printing again gives one key to different spellings of an address, such as
    // upper- and lower-case IPv6.
    QHostAddress address;
    if (!address.setAddress(node.server.trimmed())) {
        return std::nullopt;
    }
    return address.toString();
}

bool canGive(const Node &node)
{
    return node.ipType != NodeIpType::unknown && node.riskScore.has_value();
}

} // namespace

std::optional<std::vector<Node>> fillMissingNodeIPMetadata(const std::vector<Node> &nodes)
{
    std::vector<std::optional<QString>> keys;
    keys.reserve(nodes.size());
    QHash<QString, const Node *> donors;
    QSet<QString> conflicting;
    for (const Node &node : nodes) {
        keys.push_back(addressKey(node));
        const std::optional<QString> &key = keys.back();
        if (!key || !canGive(node) || conflicting.contains(*key)) {
            continue;
        }
        const Node *donor = donors.value(*key, nullptr);
        if (!donor || (donor->ipType == node.ipType && donor->riskScore == node.riskScore)) {
            // An agreeing node replaces the earlier donor, so the information source comes from
            // the last one in the list.
            donors.insert(*key, &node);
        } else {
            donors.remove(*key);
            // Remembered for the rest of the pass: with scores 20, 35, 20 the third node would
            // otherwise become a donor again.
            conflicting.insert(*key);
        }
    }

    std::optional<std::vector<Node>> changed;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node &node = nodes[i];
        const Node *donor = keys[i] ? donors.value(*keys[i], nullptr) : nullptr;
        if (!donor || canGive(node)) {
            continue;
        }
        // A node that knows one of the two values takes the other only from a donor that agrees
        // with it.
        if (node.ipType != NodeIpType::unknown && node.ipType != donor->ipType) {
            continue;
        }
        if (node.riskScore && node.riskScore != donor->riskScore) {
            continue;
        }
        if (!changed) {
            changed = nodes;
        }
        Node &copy = (*changed)[i];
        copy.ipType = donor->ipType;
        copy.riskScore = donor->riskScore;
        if (copy.ipInfoSource.isEmpty()) {
            copy.ipInfoSource = donor->ipInfoSource;
        }
    }
    return changed;
}

} // namespace vesk
