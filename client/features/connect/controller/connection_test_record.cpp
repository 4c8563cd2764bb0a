/*
 * Merges connection test outcomes into the stored node records and, when the node list is loaded,
 * into the published list. A helper matches a stored record by id and returns the updated node, or
 * nothing when the record must stay as it is. The changed nodes are collected by id, the published
 * list is patched from them, and the full set of stored records is then written back in one go.
 * When no record changes, neither side is touched.
 */
#include "client/features/connect/controller/connection_test_record.h"

#include "client/core/storage/nodes_cache.h"
#include "client/features/nodes/services/node_connection_key.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/shared/json.h"

#include <vector>

namespace vesk {

namespace {

// The node with the test's outcome, or none when it must not change.
std::optional<Node> testedNode(const Json &map, const std::map<qint64, qint64> &results, const QString &url,
    const std::optional<std::map<qint64, QString>> &connectionKeys, const QDateTime &now)
{
    const auto idValue = map.find("id");
    if (idValue == map.end() || !idValue->is_number()) {
        return std::nullopt;
    }
    const qint64 id = idValue->get<qint64>();
    const auto result = results.find(id);
    if (result == results.end()) {
        return std::nullopt;
    }
    Node node;
    try {
        node = Node::fromJson(map);
    } catch (const AppException &) {
        return std::nullopt; // a record the node store cannot read is left to it
    }
    // An id missing from the keys is treated like a node whose settings changed: its result is
    // dropped.
    if (connectionKeys) {
        const auto key = connectionKeys->find(id);
        if (key == connectionKeys->end() || nodeConnectionKey(node) != key->second) {
            return std::nullopt;
        }
    }
    // The latency is stored as it came, so a failed test leaves 0 here together with the
    // unreachable status.
    node.latencyMs = result->second;
    node.connectionTestedAt = now;
    node.connectionTestUrl = url;
    node.status = result->second > 0 ? NodeStatus::active : NodeStatus::unreachable;
    return node;
}

} // namespace

QCoro::Task<> recordConnectionTestResults(std::shared_ptr<NodesCache> cache, std::shared_ptr<NodesNotifier> nodes,
    std::map<qint64, qint64> results, QString url, std::optional<std::map<qint64, QString>> connectionKeys,
    QDateTime now)
{
    if (results.empty()) {
        co_return;
    }
    std::vector<Json> maps = cache->readNodes();
    std::map<qint64, Node> changed;
    for (Json &map : maps) {
        const std::optional<Node> node = testedNode(map, results, url, connectionKeys, now);
        if (!node) {
            continue;
        }
        // Only the record's own keys are replaced; anything else the store keeps in the map stays.
        const Json fresh = node->toJson();
        for (auto entry = fresh.begin(); entry != fresh.end(); ++entry) {
            map[entry.key()] = entry.value();
        }
        changed.emplace(node->id, *node);
    }
    if (changed.empty()) {
        co_return;
    }
    // Without loaded data there is no list to patch and the store alone is updated. Nodes are
    // replaced in place, so the list keeps its order and a stored node missing from it is not
    // added.
    if (nodes && nodes->state().hasData()) {
        std::vector<Node> published = nodes->state().value();
        for (Node &node : published) {
            if (const auto found = changed.find(node.id); found != changed.end()) {
                node = found->second;
            }
        }
        // Listeners see the results before the store write is awaited; a write error reaches the
        // caller after that.
        nodes->setNodes(std::move(published));
    }
    co_await cache->writeNodes(std::move(maps));
}

} // namespace vesk
