#include "client/features/nodes/state/nodes_providers.h"

#include "client/core/async/background.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/nodes/services/node_connection_key.h"
#include "client/features/nodes/state/nodes_notifier_impl.h"
#include "client/features/nodes/store/nodes_service.h"

#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <exception>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace vesk {

namespace {

// Countries are looked up this many nodes at a time; found ones are shown after this many answers
// (and after the last batch), and stored once at the end of the run.
constexpr std::size_t kEnrichmentBatch = 16;
constexpr std::size_t kEnrichmentFlush = 128;

// Gives every node that has an answer, still has no country at all and still connects the way its
// candidate did, the country found. True when a node changed.
bool applyCountries(std::vector<Node> &nodes, const std::map<qint64, QString> &answers,
    const std::unordered_map<qint64, QString> &candidateKeys)
{
    bool changed = false;
    for (Node &node : nodes) {
        const auto answer = answers.find(node.id);
        if (answer == answers.end() || !node.country.isEmpty()) {
            continue;
        }
        const auto key = candidateKeys.find(node.id);
        if (key == candidateKeys.end() || key->second != nodeConnectionKey(node)) {
            continue;
        }
        node.country = answer->second;
        changed = true;
    }
    return changed;
}

std::vector<Node> nodesOf(const std::vector<Json> &maps)
{
    std::vector<Node> nodes;
    nodes.reserve(maps.size());
    for (const Json &map : maps) {
        nodes.push_back(Node::fromJson(map));
    }
    return nodes;
}

} // namespace

NodesNotifier::NodesNotifier(std::shared_ptr<NodesService> service, std::shared_ptr<NodesCache> cache)
    : m_service(std::move(service))
    , m_cache(std::move(cache))
    , m_impl(std::make_unique<Impl>())
{
    m_impl->progress = std::make_shared<NodeTestProgressNotifier>();
    m_impl->firstLoad = SharedFuture<>(build());
}

NodesNotifier::~NodesNotifier() = default;

std::vector<Node> NodesNotifier::nodes() const
{
    const std::vector<Node> *list = m_state.valueOrNull();
    return list ? *list : std::vector<Node> {};
}

void NodesNotifier::publish(AsyncValue<std::vector<Node>> state)
{
    if (m_impl->stored && m_impl->stored->inState) {
        // The list shown goes; while it is still what the store holds, it is kept as the stored one.
        if (m_impl->stored->revision == m_cache->nodesRevision() && m_state.hasData()) {
            m_impl->stored->nodes = m_state.value();
            m_impl->stored->inState = false;
        } else {
            m_impl->stored.reset();
        }
    }
    m_state = std::move(state);
    ++m_stateVersion;
    Q_EMIT changed();
}

void NodesNotifier::markStateStored(std::optional<quint64> revision)
{
    if (revision && *revision == m_cache->nodesRevision() && m_state.hasData()) {
        m_impl->stored = Impl::StoredList { *revision, true, {} };
    }
}

void NodesNotifier::rememberStored(quint64 revision, std::vector<Node> nodes) const
{
    m_impl->stored = Impl::StoredList { revision, false, std::move(nodes) };
}

quint64 NodesNotifier::beginRead()
{
    return ++m_impl->reads;
}

bool NodesNotifier::publishRead(quint64 read, std::vector<Node> nodes)
{
    if (m_impl->disposed || read < m_impl->published) {
        return false;
    }
    m_impl->published = read;
    publish(AsyncValue<std::vector<Node>>::data(std::move(nodes)));
    return true;
}

void NodesNotifier::setNodes(std::vector<Node> nodes)
{
    publishRead(beginRead(), std::move(nodes));
}

std::vector<Node> NodesNotifier::latestNodes() const
{
    const quint64 revision = m_cache->nodesRevision();
    if (const auto &stored = m_impl->stored; stored && stored->revision == revision) {
        return stored->inState ? m_state.value() : stored->nodes;
    }
    std::vector<Node> nodes = nodesOf(m_cache->readNodes());
    rememberStored(revision, nodes);
    return nodes;
}

QCoro::Task<std::vector<Node>> NodesNotifier::readLatestNodes()
{
    QPointer<NodesNotifier> self(this);
    std::shared_ptr<NodesCache> cache = m_cache;
    if (const auto &stored = m_impl->stored; stored && stored->revision == cache->nodesRevision()) {
        co_return latestNodes();
    }
    // The box may still be reading the stored list from disk (right after the start).
    auto whenStored = cache->whenStored();
    co_await std::move(whenStored);
    if (!self) {
        co_return std::vector<Node> {};
    }
    const quint64 revision = cache->nodesRevision();
    std::function<std::vector<Node>()> read
        = [stored = cache->storedNodes()] { return nodesOf(NodesCache::orderedNodes(stored)); };
    auto reading = runOnThreadPool(std::move(read));
    std::vector<Node> nodes = co_await std::move(reading);
    if (!self) {
        co_return nodes;
    }
    if (cache->nodesRevision() != revision) {
        co_return latestNodes();
    }
    rememberStored(revision, nodes);
    co_return nodes;
}

void NodesNotifier::setSelection(std::shared_ptr<NodeIdNotifier> selected, std::shared_ptr<AppStorage> storage)
{
    m_impl->selected = std::move(selected);
    m_impl->storage = std::move(storage);
}

void NodesNotifier::dispose()
{
    m_impl->disposed = true;
    m_impl->generation.next();
}

QCoro::Task<> NodesNotifier::build()
{
    QPointer<NodesNotifier> self(this);
    std::shared_ptr<NodesService> service = m_service;
    const Generation::Token generation = m_impl->generation.current();
    const quint64 read = beginRead();
    NodesService::ListedNodes listed;
    std::exception_ptr failure;
    try {
        NodesService::ListedNodes found = co_await service->listNodesAt();
        listed = std::move(found);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A refresh begun meanwhile owns the state now.
        if (self && !m_impl->disposed && !m_state.hasData() && m_impl->generation.isCurrent(generation)) {
            publish(AsyncValue<std::vector<Node>>::error(failure));
        }
        std::rethrow_exception(failure);
    }
    // The list is held once, in the state: the first load keeps no copy of its own.
    if (self && publishRead(read, std::move(listed.nodes))) {
        markStateStored(listed.storedAt);
        scheduleCountryEnrichment(m_state.value());
        // What the first readers of the list freed as they ran on publishing it (the node groups and the other
        // start-up readers parse the whole list once) stays with the allocator for good unless it is handed
        // back: about a quarter of a kilobyte a node.
        QTimer::singleShot(0, [] { QThreadPool::globalInstance()->start([] { releaseFreedMemory(); }); });
    }
}

QCoro::Task<std::vector<Node>> NodesNotifier::loaded()
{
    QPointer<NodesNotifier> self(this);
    const SharedFuture<> firstLoad = m_impl->firstLoad;
    std::exception_ptr failure;
    try {
        co_await firstLoad.wait();
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && m_state.hasData()) {
        co_return m_state.value();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::vector<Node> {};
}

QCoro::Task<std::vector<Node>> NodesNotifier::reloadList()
{
    QPointer<NodesNotifier> self(this);
    std::shared_ptr<NodesService> service = m_service;
    const quint64 read = beginRead();
    NodesService::ListedNodes listed = co_await service->listNodesAt();
    if (self && publishRead(read, listed.nodes)) {
        markStateStored(listed.storedAt);
    }
    co_return std::move(listed.nodes);
}

QCoro::Task<> NodesNotifier::refresh()
{
    QPointer<NodesNotifier> self(this);
    std::shared_ptr<NodesService> service = m_service;
    if (!m_state.hasData()) {
        publish(AsyncValue<std::vector<Node>>::loading());
    }
    m_impl->generation.next();
    std::exception_ptr failure;
    NodesService::ListedNodes listed;
    try {
        NodesService::ListedNodes found = co_await service->listNodesAt();
        listed = std::move(found);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (self && !m_impl->disposed && !m_state.hasData()) {
            publish(AsyncValue<std::vector<Node>>::error(failure));
        }
        std::rethrow_exception(failure);
    }
    if (!self) {
        co_return;
    }
    // The listing stored the cleaned list; what the store holds now is the newest word (the listed one unless
    // another writer came after it).
    const quint64 read = beginRead();
    std::vector<Node> latest;
    std::optional<quint64> storedAt;
    if (listed.storedAt && *listed.storedAt == m_cache->nodesRevision()) {
        latest = std::move(listed.nodes);
        storedAt = listed.storedAt;
    } else {
        latest = co_await readLatestNodes();
        if (!self) {
            co_return;
        }
        storedAt = m_cache->nodesRevision(); // the read's answer holds for the store as it is now
    }
    if (publishRead(read, latest)) {
        markStateStored(storedAt);
        scheduleCountryEnrichment(std::move(latest));
    }
}

QCoro::Task<> NodesNotifier::addNode(QString link, QString name)
{
    QPointer<NodesNotifier> self(this);
    std::shared_ptr<NodesService> service = m_service;
    co_await service->addNode(std::move(link), std::move(name));
    if (self) {
        co_await reloadList();
    }
}

QCoro::Task<int> NodesNotifier::importNodes(QString text, QString name)
{
    QPointer<NodesNotifier> self(this);
    std::shared_ptr<NodesService> service = m_service;
    const std::vector<Node> added = co_await service->importNodes(std::move(text), std::move(name));
    if (self) {
        std::vector<Node> nodes = co_await reloadList();
        if (self) {
            scheduleCountryEnrichment(std::move(nodes));
        }
    }
    co_return static_cast<int>(added.size());
}

QCoro::Task<> NodesNotifier::updateNode(qint64 id, QString link, QString name)
{
    QPointer<NodesNotifier> self(this);
    std::shared_ptr<NodesService> service = m_service;
    co_await service->updateNode(id, std::move(link), std::move(name));
    if (self) {
        std::vector<Node> nodes = co_await reloadList();
        if (self) {
            scheduleCountryEnrichment(std::move(nodes));
        }
    }
}

QCoro::Task<> NodesNotifier::deleteNodes(std::set<qint64> ids)
{
    if (ids.empty()) {
        co_return;
    }
    QPointer<NodesNotifier> self(this);
    std::shared_ptr<NodesService> service = m_service;
    std::set<qint64> deleted = ids;
    co_await service->deleteNodes(std::move(deleted));
    if (!self) {
        co_return;
    }
    std::shared_ptr<NodeIdNotifier> selected = m_impl->selected;
    std::shared_ptr<AppStorage> storage = m_impl->storage;
    if (selected && selected->value() && ids.count(*selected->value())) {
        selected->setValue(std::nullopt);
        if (storage) {
            co_await storage->setLastNodeId(std::nullopt);
        }
    }
    if (self) {
        co_await reloadList();
    }
}

QCoro::Task<> NodesNotifier::deleteNode(qint64 id)
{
    std::set<qint64> ids { id };
    return deleteNodes(std::move(ids));
}

QCoro::Task<> NodesNotifier::reorderNodes(std::vector<qint64> ids)
{
    QPointer<NodesNotifier> self(this);
    if (!m_state.hasData()) {
        // Asked for while the list loads: the order is made from the loaded list, never from an empty one.
        try {
            auto loading = loaded();
            co_await std::move(loading);
        } catch (...) {
            co_return;
        }
        if (!self) {
            co_return;
        }
    }
    const std::vector<Node> current = nodes();
    std::unordered_map<qint64, const Node *> byId;
    for (const Node &node : current) {
        byId.emplace(node.id, &node);
    }
    std::vector<qint64> requested;
    std::unordered_set<qint64> named;
    for (const qint64 id : ids) {
        if (byId.count(id) && named.insert(id).second) {
            requested.push_back(id);
        }
    }
    // The named nodes trade the places they already hold; every other node stays where it is.
    std::vector<Node> reordered;
    reordered.reserve(current.size());
    std::size_t next = 0;
    for (const Node &node : current) {
        reordered.push_back(named.count(node.id) ? *byId.at(requested[next++]) : node);
    }
    std::vector<qint64> order;
    order.reserve(reordered.size());
    for (const Node &node : reordered) {
        order.push_back(node.id);
    }
    publishRead(beginRead(), std::move(reordered));

    std::shared_ptr<NodesService> service = m_service;
    std::shared_ptr<NodesCache> cache = m_cache;
    std::function<QCoro::Task<>()> store = [cache, order] { return cache->writeNodeOrder(order); };
    co_await service->runChange(std::move(store));
}

void NodesNotifier::scheduleCountryEnrichment(std::vector<Node> nodes)
{
    const Generation::Token generation = m_impl->generation.next();
    QTimer::singleShot(0, this, [this, nodes = std::move(nodes), generation]() mutable {
        // Runs on by itself; it ends when its generation has passed.
        enrichCountries(std::move(nodes), generation);
    });
}

QCoro::Task<> NodesNotifier::enrichCountries(std::vector<Node> nodes, Generation::Token generation)
{
    QPointer<NodesNotifier> self(this);
    std::shared_ptr<NodesService> service = m_service;
    std::shared_ptr<NodesCache> cache = m_cache;
    const auto stillCurrent = [&self, this, generation] { return self && m_impl->generation.isCurrent(generation); };
    try {
        if (!stillCurrent()) {
            co_return;
        }
        std::vector<Node> candidates;
        std::unordered_map<qint64, QString> candidateKeys;
        for (const Node &node : nodes) {
            if (node.country.trimmed().isEmpty()) {
                candidateKeys[node.id] = nodeConnectionKey(node);
                candidates.push_back(node);
            }
        }
        std::map<qint64, QString> pending;
        std::map<qint64, QString> found;
        bool shownAny = false;
        for (std::size_t start = 0; start < candidates.size(); start += kEnrichmentBatch) {
            const std::size_t end = std::min(candidates.size(), start + kEnrichmentBatch);
            std::vector<QCoro::Task<QString>> lookups;
            for (std::size_t i = start; i < end; ++i) {
                lookups.push_back(service->resolveCountry(candidates[i]));
            }
            std::vector<QString> answers;
            for (QCoro::Task<QString> &lookup : lookups) {
                QString answer = co_await std::move(lookup);
                answers.push_back(std::move(answer));
            }
            if (!stillCurrent()) {
                co_return;
            }
            for (std::size_t i = start; i < end; ++i) {
                if (!answers[i - start].isEmpty()) {
                    pending[candidates[i].id] = answers[i - start];
                }
            }
            const bool last = end == candidates.size();
            if ((pending.size() >= kEnrichmentFlush || last) && !pending.empty()) {
                found.merge(pending);
                pending.clear();
                const quint64 read = beginRead();
                std::vector<Node> latest = co_await readLatestNodes();
                if (!stillCurrent()) {
                    co_return;
                }
                if (applyCountries(latest, found, candidateKeys)) {
                    publishRead(read, std::move(latest));
                    shownAny = true;
                }
            }
        }
        if (!shownAny || !stillCurrent()) {
            co_return;
        }
        // Stored in the store's change queue, so that no change in flight writes over the countries.
        std::function<QCoro::Task<>()> store = [self, found, candidateKeys, generation]() -> QCoro::Task<> {
            if (!self || !self->m_impl->generation.isCurrent(generation)) {
                return []() -> QCoro::Task<> { co_return; }();
            }
            return self->storeCountries(found, candidateKeys, generation);
        };
        co_await service->runChange(std::move(store));
    } catch (...) {
        // Countries are a convenience: a failed look-up or store leaves them empty until the next run.
    }
}

QCoro::Task<> NodesNotifier::storeCountries(
    std::map<qint64, QString> found, std::unordered_map<qint64, QString> candidateKeys, Generation::Token generation)
{
    NodesPatch patch = [found = std::move(found), candidateKeys = std::move(candidateKeys)](std::vector<Node> &nodes) {
        applyCountries(nodes, found, candidateKeys);
        return true;
    };
    QPointer<NodesNotifier> self(this);
    if (m_impl->generation.isCurrent(generation)) {
        co_await patchStored(std::move(patch));
    }
}

QCoro::Task<> NodesNotifier::patchStored(NodesPatch patch)
{
    QPointer<NodesNotifier> self(this);
    std::shared_ptr<NodesCache> cache = m_cache;
    if (m_impl->disposed) {
        co_return;
    }
    const quint64 read = beginRead();
    auto latest = std::make_shared<std::vector<Node>>(co_await readLatestNodes());
    if (!self || m_impl->disposed) {
        co_return;
    }
    // The patch (which compares connection keys, each read from a whole link) and the list's stored text are
    // made off the event loop: for thousands of nodes they are most of a write. Patches work on the list alone.
    const quint64 readAt = cache->nodesRevision();
    std::function<std::optional<NodesCache::PreparedNodes>()> prepare
        = [latest, patch]() -> std::optional<NodesCache::PreparedNodes> {
        if (!patch(*latest)) {
            return std::nullopt;
        }
        return NodesCache::prepareNodes(nodeMaps(*latest));
    };
    auto preparing = runOnThreadPool(std::move(prepare));
    std::optional<NodesCache::PreparedNodes> prepared = co_await std::move(preparing);
    if (!self || m_impl->disposed) {
        co_return;
    }
    if (cache->nodesRevision() != readAt) {
        // Another writer came in meanwhile: what it left is patched here, where nothing can come in between.
        *latest = latestNodes();
        prepared = patch(*latest) ? std::optional(NodesCache::prepareNodes(nodeMaps(*latest))) : std::nullopt;
    }
    if (!prepared) {
        co_return;
    }
    // The write changes the store's memory before its first wait: the revision after it is this list's.
    const quint64 before = cache->nodesRevision();
    auto writing = cache->writePreparedNodes(std::move(*prepared));
    const quint64 after = cache->nodesRevision();
    if (publishRead(read, std::move(*latest)) && after != before) {
        markStateStored(after);
    }
    co_await std::move(writing);
}

} // namespace vesk
