#pragma once

#include "client/core/async/clock.h"
#include "client/core/state/provider.h"
#include "client/core/storage/box.h"
#include "client/core/storage/local_store.h"
#include "client/shared/json.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace vesk {

// The node list, the subscription list and the user's node order, in the open box "nodes_cache".
// Deals in plain maps (the records convert themselves). Holds no copy of the data; event-loop thread only.
//
// Keys: "nodes" (list of node maps with a numeric "id"), "subscriptions" (list of maps),
// "last_fetched_at" (UTC ISO-8601 time of the last node write), "node_order" (list of node ids, absent
// until the user first reorders).
class NodesCache {
public:
    explicit NodesCache(Box &box, Clock &clock = systemClock());

    Box &box() const { return *m_box; }

    // Counts the changes of the node list and the node order in memory: an unchanged count since a read
    // means that read is still what is stored.
    quint64 nodesRevision() const { return *m_revision; }

    // The node maps in display order: "node_order" first (each id once; for ids held by several maps
    // the last of them), then the rest in stored order. Without "node_order", the stored maps as they
    // are. Non-map elements are skipped; a "nodes" that is no list reads as empty.
    std::vector<Json> readNodes() const;

    // The stored node list and order as they are now, their stored texts shared without a copy or a
    // decompression: read and put in order with orderedNodes() on any thread.
    struct StoredNodes {
        SharedText nodes;
        SharedText order;
    };
    StoredNodes storedNodes() const;
    // Completes when the box has read the stored list (start-up reads it right after opening the box), so
    // that storedNodes() takes it without waiting on the event loop.
    QCoro::Task<> whenStored() const;
    // The node maps of `stored` in display order, as readNodes() gives them (a text that does not read
    // as JSON reads as absent). Decompresses the texts that are held compressed: any thread, and off the
    // event loop for a large list.
    static std::vector<Json> orderedNodes(const StoredNodes &stored);
    // The subscription maps in stored order (maps only).
    std::vector<Json> readSubscriptions() const;

    // Replace the node list (and, for a snapshot, the subscription list) with "last_fetched_at" in one
    // batch; a stored "node_order" is written back without the ids of nodes that are gone.
    // Complete when written.
    QCoro::Task<> writeNodes(std::vector<Json> nodes);
    QCoro::Task<> writeNodeSnapshot(std::vector<Json> nodes, std::vector<Json> subscriptions);
    // Stores the user's order as given.
    QCoro::Task<> writeNodeOrder(const std::vector<qint64> &nodeIds);

    // A node list made ready to be written (its stored text and its ids): for thousands of nodes that is more
    // work than the event loop can spare, so prepareNodes() runs on any thread. Throws what writeNodes fails with.
    struct PreparedNodes {
        Box::Prepared list;
        std::unordered_set<std::string> ids;
    };
    static PreparedNodes prepareNodes(std::vector<Json> nodes);
    // writeNodes of a prepared list: memory changes before the first wait, as there.
    QCoro::Task<> writePreparedNodes(PreparedNodes nodes);

private:
    static PreparedNodes prepared(std::vector<Json> nodes, bool withIds);
    QCoro::Task<> writeBatch(PreparedNodes nodes, std::optional<std::vector<Json>> subscriptions);

    Box *m_box;
    Clock *m_clock;
    std::shared_ptr<quint64> m_revision;
};

inline const Provider<NodesCache> nodesCacheProvider { "nodesCache", [](ProviderContainer &) {
                                                          return std::make_shared<NodesCache>(
                                                              *localStore().box(QStringLiteral("nodes_cache")));
                                                      } };

} // namespace vesk
