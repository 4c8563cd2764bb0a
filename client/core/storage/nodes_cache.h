#pragma once

#include "client/core/async/clock.h"
#include "client/core/state/provider.h"
#include "client/core/storage/box.h"
#include "client/core/storage/local_store.h"
#include "client/shared/json.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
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
    // The same nodes each made into a T by `make` as soon as its map is read, the map let go then: the maps of a
    // large list are never all held at once beside what is made of them (several times the memory of the
    // nodes). `make` sees the maps in stored order; what it throws for a map that is in the result is thrown,
    // for the first such map in display order. Any thread.
    template<typename T>
    static std::vector<T> orderedNodesAs(const StoredNodes &stored, const std::function<T(const Json &map)> &make)
    {
        Made<T> made;
        const MapsRead read = readNodeMaps(stored, [&made, &make](const Json &map) { made.take(make, map); });
        return inDisplayOrder(std::move(made), read);
    }
    // The same as orderedNodesAs(), with a large list read and made in parts on several threads of the app's
    // pool at once (the calling thread among them) and joined in stored order, so `make` must be safe to call on
    // any thread. A list that does not read so is read as orderedNodesAs() reads it, which reports it alike.
    template<typename T>
    static std::vector<T> orderedNodesAsSpread(const StoredNodes &stored, const std::function<T(const Json &map)> &make)
    {
        std::vector<Made<T>> parts;
        const std::optional<MapsRead> read = readNodeMapsInParts(
            stored, [&parts](std::size_t count) { parts.resize(count); },
            [&parts, &make](std::size_t part, const Json &map) { parts[part].take(make, map); });
        if (!read) {
            return orderedNodesAs(stored, make);
        }
        Made<T> made;
        std::size_t count = 0;
        for (const Made<T> &part : parts) {
            count += part.made.size();
        }
        made.made.reserve(count);
        for (Made<T> &part : parts) {
            const std::size_t offset = made.made.size();
            for (auto &[at, failure] : part.failures) {
                made.failures.emplace_back(offset + at, std::move(failure));
            }
            std::move(part.made.begin(), part.made.end(), std::back_inserter(made.made));
            part = {};
        }
        return inDisplayOrder(std::move(made), *read);
    }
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
        // The ids as numbers instead (prepareNodeTexts()): made keys only when a stored node order needs them.
        std::vector<qint64> numericIds;
        // Instead of `list`: the list is the one the box holds, as it is, so its write leaves it alone (the other
        // values of the write, and the node order kept to these ids, are written as for any list).
        bool keepsStored = false;
    };
    static PreparedNodes prepareNodes(std::vector<Json> nodes);
    // The same from the nodes' stored texts (see Box::prepareList()) and their ids. Any thread.
    static PreparedNodes prepareNodeTexts(
        const std::vector<std::string_view> &items, const std::vector<qint64> &ids, const Box::SlicedText &from = {});
    // writeNodes of a prepared list: memory changes before the first wait, as there.
    QCoro::Task<> writePreparedNodes(PreparedNodes nodes);
    // writeNodeSnapshot of a prepared list, likewise.
    QCoro::Task<> writePreparedSnapshot(PreparedNodes nodes, std::vector<Json> subscriptions);

private:
    struct MapsRead {
        bool readable = true; // false: the stored list does not read, and what was taken counts for nothing
        std::optional<std::vector<std::size_t>> order; // the display order as places among the maps taken
    };
    // Hands every stored node map to `take` in stored order, as it is read.
    static MapsRead readNodeMaps(const StoredNodes &stored, const std::function<void(const Json &map)> &take);
    // Hands every stored node map to `take` with the number of its part, parts read at once on several threads
    // (each part's maps in stored order, one thread at a time per part), after `parts` was told their count. None
    // when the list is too small to be worth it or does not read that way (what was taken then counts for nothing).
    static std::optional<MapsRead> readNodeMapsInParts(const StoredNodes &stored,
        const std::function<void(std::size_t count)> &parts,
        const std::function<void(std::size_t part, const Json &map)> &take);

    // What `make` made of the maps in stored order, and what it threw (by place) where it made nothing.
    template<typename T> struct Made {
        std::vector<std::optional<T>> made;
        std::vector<std::pair<std::size_t, std::exception_ptr>> failures;

        void take(const std::function<T(const Json &map)> &make, const Json &map)
        {
            try {
                made.emplace_back(make(map));
            } catch (...) {
                failures.emplace_back(made.size(), std::current_exception());
                made.emplace_back();
            }
        }
    };
    template<typename T> static std::vector<T> inDisplayOrder(Made<T> made, const MapsRead &read)
    {
        if (!read.readable) {
            return {};
        }
        const std::vector<std::size_t> *order = read.order ? &*read.order : nullptr;
        std::vector<T> result;
        result.reserve(order ? order->size() : made.made.size());
        const auto take = [&](std::size_t place) {
            if (!made.made[place]) {
                for (const auto &[at, failure] : made.failures) {
                    if (at == place) {
                        std::rethrow_exception(failure);
                    }
                }
            }
            result.push_back(std::move(*made.made[place]));
            made.made[place].reset();
        };
        if (order) {
            for (const std::size_t place : *order) {
                take(place);
            }
        } else {
            for (std::size_t place = 0; place < made.made.size(); ++place) {
                take(place);
            }
        }
        return result;
    }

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
