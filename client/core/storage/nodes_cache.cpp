#include "client/core/storage/nodes_cache.h"

#include "client/core/async/background.h"
#include "client/core/async/freed_elsewhere.h"
#include "client/core/errors/app_exception.h"
#include "client/core/storage/stored_lists.h"
#include "client/shared/iso_time.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <string>

namespace vesk {

namespace {

// One key for ids that JSON counts as equal (3 and 3.0), so lookups need no pairwise comparisons.
std::string idKey(const Json &id)
{
    if (id.is_number_float()) {
        const double value = id.get<double>();
        if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e18) {
            return Json(static_cast<std::int64_t>(value)).dump();
        }
    }
    return id.dump();
}

Json idOf(const Json &map)
{
    const auto it = map.find("id");
    return it == map.end() ? Json() : *it;
}

// A write that failed before it began, reported through its task as the box reports its own failures.
QCoro::Task<> failed(std::exception_ptr error)
{
    std::rethrow_exception(error);
    co_return;
}

} // namespace

NodesCache::NodesCache(Box &box, Clock &clock)
    : m_box(&box)
    , m_clock(&clock)
    , m_revision(std::make_shared<quint64>(0))
{
    // The box outlives no cache that reads it, but the counter is shared so the connection never
    // reaches a cache that is gone.
    QObject::connect(&box, &Box::changed, &box, [revision = m_revision](const QString &key) {
        if (key == QLatin1String("nodes") || key == QLatin1String("node_order")) {
            ++*revision;
        }
    });
}

std::vector<Json> NodesCache::readNodes() const
{
    return orderedNodes(storedNodes());
}

NodesCache::StoredNodes NodesCache::storedNodes() const
{
    return StoredNodes { m_box->shareText(QStringLiteral("nodes")), m_box->shareText(QStringLiteral("node_order")) };
}

QCoro::Task<> NodesCache::whenStored() const
{
    return m_box->whenLoaded();
}

namespace {

std::optional<Json> parsed(const SharedText &stored)
{
    const std::shared_ptr<const std::string> text = stored.text();
    if (!text) {
        return std::nullopt;
    }
    try {
        return Box::parseText(*text);
    } catch (const AppException &) {
        return std::nullopt; // the box's file check reports it
    }
}

} // namespace

namespace {

// The display order of node maps with these ids (in stored order) under the stored order list: each id of
// the order list once, for ids held by several maps the last of them, then the rest in stored order. As places
// among the maps.
std::vector<std::size_t> displayOrder(const std::vector<std::string> &ids, const Json &order)
{
    // Index by id in stored order; a later map with the same id takes the earlier one's place.
    std::vector<std::optional<std::size_t>> indexed;
    std::map<std::string, std::size_t> slotOf;
    for (std::size_t place = 0; place < ids.size(); ++place) {
        const auto found = slotOf.find(ids[place]);
        if (found != slotOf.end()) {
            indexed[found->second] = place;
        } else {
            slotOf.emplace(ids[place], indexed.size());
            indexed.emplace_back(place);
        }
    }

    std::vector<std::size_t> result;
    result.reserve(indexed.size());
    for (const Json &id : order) {
        const auto found = slotOf.find(idKey(id));
        if (found == slotOf.end() || !indexed[found->second]) {
            continue;
        }
        result.push_back(*indexed[found->second]);
        indexed[found->second].reset();
    }
    for (const std::optional<std::size_t> &place : indexed) {
        if (place) {
            result.push_back(*place);
        }
    }
    return result;
}

} // namespace

std::vector<Json> NodesCache::orderedNodes(const StoredNodes &stored)
{
    std::vector<Json> nodes;
    if (std::optional<Json> list = parsed(stored.nodes); list && list->is_array()) {
        nodes.reserve(list->size());
        for (Json &item : *list) {
            if (item.is_object()) {
                nodes.push_back(std::move(item));
            }
        }
    }
    const std::optional<Json> orderValue = parsed(stored.order);
    if (!orderValue || !orderValue->is_array()) {
        return nodes;
    }
    std::vector<std::string> ids;
    ids.reserve(nodes.size());
    for (const Json &node : nodes) {
        ids.push_back(idKey(idOf(node)));
    }
    std::vector<Json> result;
    for (const std::size_t place : displayOrder(ids, *orderValue)) {
        result.push_back(std::move(nodes[place]));
    }
    return result;
}

NodesCache::MapsRead NodesCache::readNodeMaps(
    const StoredNodes &stored, const std::function<void(const Json &map)> &take)
{
    MapsRead read;
    const std::optional<Json> orderValue = parsed(stored.order);
    const bool ordered = orderValue && orderValue->is_array();
    std::vector<std::string> ids;
    if (const std::shared_ptr<const std::string> text = stored.nodes.text()) {
        // What `take` throws is the caller's; only a text that does not read makes the list unreadable.
        struct Stop { };
        std::exception_ptr failure;
        try {
            Box::parseListItems(*text, [&](Json &&item) {
                if (!item.is_object()) {
                    return;
                }
                if (ordered) {
                    ids.push_back(idKey(idOf(item)));
                }
                try {
                    take(item);
                } catch (...) {
                    failure = std::current_exception();
                    throw Stop {};
                }
            });
        } catch (const Stop &) {
            std::rethrow_exception(failure);
        } catch (const FormatError &) {
            read.readable = false; // the box's file check reports it
            return read;
        }
    }
    if (ordered) {
        read.order = displayOrder(ids, *orderValue);
    }
    return read;
}

std::optional<NodesCache::MapsRead> NodesCache::readNodeMapsInParts(const StoredNodes &stored,
    const std::function<void(std::size_t count)> &parts,
    const std::function<void(std::size_t part, const Json &map)> &take)
{
    // Below this a list reads in a few milliseconds on one thread.
    constexpr std::size_t kSpreadFrom = std::size_t(1) << 20;
    // Several parts a thread, so that a thread slowed by other work leaves its share to the others.
    constexpr std::size_t kPartsPerThread = 4;
    if (stored.nodes.size() < kSpreadFrom) {
        return std::nullopt; // before a decompression, which the read in one piece would do again
    }
    const std::shared_ptr<const std::string> text = stored.nodes.text();
    if (!text) {
        return std::nullopt;
    }
    const std::optional<std::vector<std::string_view>> items = Box::listItems(*text);
    if (!items || items->empty()) {
        return std::nullopt;
    }
    const std::optional<Json> orderValue = parsed(stored.order);
    const bool ordered = orderValue && orderValue->is_array();
    const int threads = std::max(1, appThreadPool().maxThreadCount());
    const std::size_t count = std::min(items->size(), std::size_t(threads) * kPartsPerThread);
    parts(count);
    std::vector<std::vector<std::string>> ids(count);

    // Parts are claimed one by one by the calling thread and the helpers; the caller then waits only for the
    // parts that others claimed, which are running, so a pool without a free thread holds nothing up. The state
    // is shared: a helper that starts after the last part was claimed still finds it.
    struct Shared {
        std::atomic<std::size_t> next { 0 };
        std::atomic<bool> failed { false };
        std::mutex mutex;
        std::condition_variable finished;
        std::size_t done = 0;
        std::function<void(std::size_t)> read;
    };
    auto shared = std::make_shared<Shared>();
    shared->read = [&](std::size_t part) {
        const std::size_t begin = items->size() * part / count;
        const std::size_t end = items->size() * (part + 1) / count;
        for (std::size_t at = begin; at < end && !shared->failed; ++at) {
            const Json item = Box::parseListItem((*items)[at]);
            if (!item.is_object()) {
                continue;
            }
            if (ordered) {
                ids[part].push_back(idKey(idOf(item)));
            }
            take(part, item);
        }
    };
    const auto work = [](Shared &state, std::size_t total) {
        for (std::size_t part = state.next++; part < total; part = state.next++) {
            try {
                state.read(part);
            } catch (...) {
                state.failed = true; // read again in one piece, which reports what is wrong
            }
            const std::lock_guard lock(state.mutex);
            if (++state.done == total) {
                state.finished.notify_all();
            }
        }
    };
    for (int helper = 1; helper < threads && std::size_t(helper) < count; ++helper) {
        startOnAppPool([shared, work, count] { work(*shared, count); });
    }
    work(*shared, count);
    {
        std::unique_lock lock(shared->mutex);
        shared->finished.wait(lock, [&] { return shared->done == count; });
    }
    if (shared->failed) {
        return std::nullopt;
    }
    MapsRead read;
    if (ordered) {
        std::vector<std::string> all;
        for (std::vector<std::string> &part : ids) {
            std::move(part.begin(), part.end(), std::back_inserter(all));
            part = {};
        }
        read.order = displayOrder(all, *orderValue);
    }
    return read;
}

std::vector<Json> NodesCache::readSubscriptions() const
{
    return storedMaps(m_box->get(QStringLiteral("subscriptions")));
}

QCoro::Task<> NodesCache::writeNodes(std::vector<Json> nodes)
{
    try {
        return writeBatch(prepared(std::move(nodes), m_box->contains(QStringLiteral("node_order"))), std::nullopt);
    } catch (const AppException &) {
        return failed(std::current_exception());
    }
}

QCoro::Task<> NodesCache::writeNodeSnapshot(std::vector<Json> nodes, std::vector<Json> subscriptions)
{
    try {
        return writeBatch(
            prepared(std::move(nodes), m_box->contains(QStringLiteral("node_order"))), std::move(subscriptions));
    } catch (const AppException &) {
        return failed(std::current_exception());
    }
}

QCoro::Task<> NodesCache::writePreparedNodes(PreparedNodes nodes)
{
    return writeBatch(std::move(nodes), std::nullopt);
}

QCoro::Task<> NodesCache::writePreparedSnapshot(PreparedNodes nodes, std::vector<Json> subscriptions)
{
    return writeBatch(std::move(nodes), std::move(subscriptions));
}

NodesCache::PreparedNodes NodesCache::prepareNodes(std::vector<Json> nodes)
{
    return prepared(std::move(nodes), true);
}

NodesCache::PreparedNodes NodesCache::prepareNodeTexts(
    const std::vector<std::string_view> &items, const std::vector<qint64> &ids, const Box::SlicedText &from)
{
    PreparedNodes result;
    result.numericIds = ids;
    result.list = Box::prepareList(QStringLiteral("nodes"), items, from);
    return result;
}

NodesCache::PreparedNodes NodesCache::prepared(std::vector<Json> nodes, bool withIds)
{
    PreparedNodes result;
    if (withIds) {
        // Only a stored node order needs them.
        result.ids.reserve(nodes.size());
        for (const Json &node : nodes) {
            if (node.is_object()) {
                result.ids.insert(idKey(idOf(node)));
            }
        }
    }
    result.list = Box::prepare(QStringLiteral("nodes"), jsonList(std::move(nodes)));
    return result;
}

QCoro::Task<> NodesCache::writeBatch(PreparedNodes nodes, std::optional<std::vector<Json>> subscriptions)
{
    const QString fetchedAt = formatIsoUtc(m_clock->nowUtc());

    std::optional<Json> newOrder;
    const std::optional<Json> order = m_box->get(QStringLiteral("node_order"));
    if (order && order->is_array()) {
        for (const qint64 id : nodes.numericIds) {
            nodes.ids.insert(idKey(Json(id)));
        }
        newOrder = Json::array();
        for (const Json &id : *order) {
            if (nodes.ids.count(idKey(id))) {
                newOrder->push_back(id);
            }
        }
    }

    // The ids share nothing with the event loop.
    const std::size_t idCount = nodes.ids.size();
    freeElsewhere(std::move(nodes.ids), idCount);
    const std::size_t numericCount = nodes.numericIds.size();
    freeElsewhere(std::move(nodes.numericIds), numericCount);

    std::vector<Box::Prepared> prepared;
    if (!nodes.keepsStored) {
        prepared.push_back(std::move(nodes.list));
    }
    std::vector<std::pair<QString, Json>> batch;
    batch.emplace_back(QStringLiteral("last_fetched_at"), toJson(fetchedAt));
    if (subscriptions) {
        batch.emplace_back(QStringLiteral("subscriptions"), jsonList(std::move(*subscriptions)));
    }
    if (newOrder) {
        batch.emplace_back(QStringLiteral("node_order"), std::move(*newOrder));
    }
    return m_box->putAllPrepared(std::move(prepared), std::move(batch));
}

QCoro::Task<> NodesCache::writeNodeOrder(const std::vector<qint64> &nodeIds)
{
    Json list = Json::array();
    for (const qint64 id : nodeIds) {
        list.push_back(id);
    }
    return m_box->put(QStringLiteral("node_order"), std::move(list));
}

} // namespace vesk
