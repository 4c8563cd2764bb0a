/*
 * Converts node groups to and from stored JSON, resolves a group's member ids to nodes, and
 * arranges candidate nodes for selection. Stored maps come in through NodeGroup::fromJson, whose
 * local helpers pass one record name to the shared field readers; the id list it builds is what
 * resolveMembers later walks. nodeGroupMemberSections splits nodes by owning subscription and
 * passes the groups to sortNodeGroupMembers, so a section and a plain sorted list follow the same
 * ordering. No state is kept between calls, and results hold copies of the caller's nodes.
 */
#include "client/features/node_groups/models/node_group.h"

#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/node_probe_url.h"
#include "client/shared/record_fields.h"

#include <QSet>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace vesk {
namespace {

constexpr const char *kRecord = "Node group";

// Does not return, and fromJson relies on that: its loop over "node_ids" may run only once the
// value is known to be a list.
[[noreturn]] void wrongType(const char *key, const char *expected, const Json &value)
{
    record_fields::wrongType(kRecord, key, expected, value);
}

const Json *member(const Json &map, const char *key)
{
    return record_fields::member(map, key);
}

std::optional<QString> readText(const Json &map, const char *key)
{
    return record_fields::readText(map, key, kRecord);
}

std::optional<qint64> readInteger(const Json &map, const char *key)
{
    return record_fields::readInteger(map, key, kRecord);
}

// An element of "node_ids": an integer as it is, anything else when its text is an integer numeral.
std::optional<qint64> memberId(const Json &element)
{
    if (element.is_number_integer()) {
        return jsonIntegerPart(element);
    }
    if (element.is_null()) {
        return std::nullopt;
    }
    // The whole trimmed text must be a base-10 numeral that fits 64 bits. Text " 12 " gives 12,
    // while "12a" or an out-of-range numeral clears ok and yields no id, so fromJson drops that
    // element and still loads the group.
    bool ok = false;
    const qint64 id = jsonText(element).trimmed().toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(id) : std::nullopt;
}

} // namespace

NodeGroup NodeGroup::copyWith(const Changes &changes) const
{
    NodeGroup copy = *this;
    if (changes.id) {
        copy.id = changes.id;
    }
    if (changes.nodeIds) {
        copy.nodeIds = *changes.nodeIds;
    }
    if (changes.subscriptionBinding) {
        copy.subscriptionBinding = changes.subscriptionBinding;
    }
    return copy;
}

std::vector<Node> NodeGroup::resolveMembers(const std::vector<Node> &nodes) const
{
    // The map points into the caller's vector, which stays unchanged during the call; the members
    // returned are copies and do not depend on it.
    std::unordered_map<qint64, const Node *> byId;
    byId.reserve(nodes.size());
    for (const Node &node : nodes) {
        byId.try_emplace(node.id, &node);
    }
    std::vector<Node> members;
    QSet<qint64> seen;
    // With member ids 3, 9, 3, 1 and nodes 1 and 3, the result is node 3, then node 1: 9 has no
    // node and the second 3 is already seen.
    for (const qint64 id : nodeIds) {
        if (seen.contains(id)) {
            continue;
        }
        seen.insert(id);
        if (const auto it = byId.find(id); it != byId.end()) {
            members.push_back(*it->second);
        }
    }
    return members;
}

Json NodeGroup::toJson() const
{
    Json json = Json::object();
    if (id) {
        json["id"] = *id;
    }
    json["name"] = toUtf8(name);
    json["strategy"] = toUtf8(nodeGroupStrategyKey(strategy));
    json["node_ids"] = Json(nodeIds);
    if (subscriptionBinding) {
        json["subscription_binding"] = subscriptionBinding->toJson();
    }
    json["health_check_url"] = toUtf8(healthCheckUrl);
    json["interval"] = interval;
    json["tolerance"] = tolerance;
    return json;
}

NodeGroup NodeGroup::fromJson(const Json &map)
{
    if (!map.is_object()) {
        throw TypeError(QStringLiteral("A node group must be a map, not %1").arg(jsonTypeName(map)));
    }
    NodeGroup group;
    group.id = readInteger(map, "id");
    group.name = readText(map, "name").value_or(QStringLiteral("未命名"));
    group.strategy = nodeGroupStrategyFromKey(readText(map, "strategy"));
    if (const Json *ids = member(map, "node_ids")) {
        if (!ids->is_array()) {
            wrongType("node_ids", "a list", *ids);
        }
        for (const Json &element : *ids) {
            // Repeated ids are stored as they come; resolveMembers is where they collapse.
            if (const auto id = memberId(element)) {
                group.nodeIds.push_back(*id);
            }
        }
    }
    // The binding is more lenient than the fields above: a value that
    // SubscriptionBinding::fromJson cannot use leaves the group unbound, with its "node_ids"
    // intact, instead of throwing.
    if (const auto it = map.find("subscription_binding"); it != map.end()) {
        group.subscriptionBinding = SubscriptionBinding::fromJson(*it);
    }
    group.healthCheckUrl = migrateDefaultNodeProbeUrl(readText(map, "health_check_url"));
    group.interval = readInteger(map, "interval").value_or(300);
    group.tolerance = readInteger(map, "tolerance").value_or(50);
    return group;
}

std::vector<Node> sortNodeGroupMembers(const std::vector<Node> &nodes, NodeGroupMemberSort sort)
{
    std::vector<Node> sorted = nodes;
    if (sort == NodeGroupMemberSort::original) {
        return sorted;
    }
    const auto latency
        = [sort](const Node &node) { return sort == NodeGroupMemberSort::ping ? node.pingLatencyMs : node.latencyMs; };
    // Latencies of 0 or below are equivalent to one another, which keeps this a strict weak
    // ordering, as std::stable_sort requires. Latencies 80, -1, 30, 0 come out as 30, 80, -1, 0.
    std::stable_sort(sorted.begin(), sorted.end(), [&latency](const Node &a, const Node &b) {
        const qint64 la = latency(a);
        const qint64 lb = latency(b);
        if (la > 0 && lb > 0) {
            return la < lb;
        }
        return la > 0 && lb <= 0;
    });
    return sorted;
}

std::vector<NodeGroupMemberSection> nodeGroupMemberSections(const std::vector<Node> &nodes,
    const std::vector<NodeSubscription> &subscriptions, NodeGroupMemberSort sort, bool successfulSubscriptionsOnly)
{
    // Each node id belongs to the first subscription that lists it.
    std::unordered_map<qint64, qint64> ownerOf; // node id → subscription id
    for (const NodeSubscription &subscription : subscriptions) {
        for (const qint64 nodeId : subscription.nodeIds) {
            ownerOf.try_emplace(nodeId, subscription.id);
        }
    }

    std::vector<Node> unowned;
    std::unordered_map<qint64, std::vector<Node>> buckets; // by subscription id
    std::unordered_set<qint64> seenNodes;
    for (const Node &node : nodes) {
        if (!seenNodes.insert(node.id).second) {
            continue;
        }
        if (const auto owner = ownerOf.find(node.id); owner != ownerOf.end()) {
            // Buckets go by subscription id, so entries that repeat an id share one bucket, and
            // the loop below lets only the first such entry produce a section.
            buckets[owner->second].push_back(node);
        } else {
            unowned.push_back(node);
        }
    }

    std::vector<NodeGroupMemberSection> sections;
    if (!unowned.empty()) {
        sections.push_back({ std::nullopt, sortNodeGroupMembers(unowned, sort), false });
    }
    std::unordered_set<qint64> seenSubscriptions;
    for (const NodeSubscription &subscription : subscriptions) {
        if (!seenSubscriptions.insert(subscription.id).second) {
            continue;
        }
        const auto bucket = buckets.find(subscription.id);
        const std::vector<Node> members = bucket != buckets.end() ? bucket->second : std::vector<Node> {};
        if (members.empty() && !successfulSubscriptionsOnly) {
            continue;
        }
        bool hasTested = false;
        std::vector<Node> kept;
        for (const Node &node : members) {
            // Judged over the members before filtering, so a section can end up with no nodes and
            // still report that tests ran. A latency of 0 counts as tested but not as a success:
            // of latencies 0, -1 and 40, the filter keeps just the node with 40.
            hasTested = hasTested || node.connectionTestedAt.has_value() || node.latencyMs >= 0;
            if (!successfulSubscriptionsOnly || node.latencyMs > 0) {
                kept.push_back(node);
            }
        }
        sections.push_back({ subscription, sortNodeGroupMembers(kept, sort), hasTested });
    }
    return sections;
}

} // namespace vesk
