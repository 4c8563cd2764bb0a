#include "client/features/nodes/state/nodes_providers.h"

#include "client/core/async/background.h"
#include "client/core/async/freed_elsewhere.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/nodes/services/node_connection_key.h"
#include "client/features/nodes/state/nodes_notifier_impl.h"
#include "client/features/nodes/store/nodes_service.h"
#include "client/features/nodes/testing/node_ping_tester.h"

#include <QPointer>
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

// The stored list as nodes, read map by map: each map is let go once it is a node, so the maps of the whole list
// are never held beside it. Any thread.
std::vector<Node> storedNodesOf(const NodesCache::StoredNodes &stored)
{
    return NodesCache::orderedNodesAs<Node>(stored, &Node::fromJson);
}

} // namespace

NodesNotifier::NodesNotifier(std::shared_ptr<NodesService> service, std::shared_ptr<NodesCache> cache)
    : m_service(std::move(service))
    , m_cache(std::move(cache))
    , m_state(std::make_shared<const AsyncValue<std::vector<Node>>>(AsyncValue<std::vector<Node>>::loading()))
    , m_impl(std::make_unique<Impl>())
{
    m_impl->progress = std::make_shared<NodeTestProgressNotifier>();
    m_impl->firstLoad = SharedFuture<>(build());
}

NodesNotifier::~NodesNotifier() = default;

NodesNotifier::SharedState NodesNotifier::dataState(std::vector<Node> nodes)
{
    using State = AsyncValue<std::vector<Node>>;
    // Letting go of many thousand nodes costs as much as copying them: a large list is freed on a pool thread.
    const std::size_t count = nodes.size();
    return sharedFreedElsewhere(State::data(std::move(nodes)), count);
}

NodeList NodesNotifier::listOf(const SharedState &state)
{
    const std::vector<Node> *list = state ? state->valueOrNull() : nullptr;
    return list ? NodeList(std::shared_ptr<const std::vector<Node>>(state, list)) : NodeList();
}

NodeList NodesNotifier::nodes() const
{
    return listOf(m_state);
}

void NodesNotifier::publish(SharedState state)
{
    // A kept list that no longer is what the store holds goes with the list shown.
    if (m_impl->stored && m_impl->stored->revision != m_cache->nodesRevision()) {
        m_impl->stored.reset();
    }
    m_state = std::move(state);
    m_impl->shownRevision.reset();
    ++m_stateVersion;
    Q_EMIT listReplaced();
    Q_EMIT changed();
}

void NodesNotifier::markStateStored(std::optional<quint64> revision)
{
    if (revision && *revision == m_cache->nodesRevision() && m_state->hasData()) {
        m_impl->stored = Impl::StoredList { *revision, m_state };
        m_impl->shownRevision = *revision;
    }
}

void NodesNotifier::rememberStored(quint64 revision, SharedState list) const
{
    m_impl->stored = Impl::StoredList { revision, std::move(list) };
}

NodesNotifier::SharedState NodesNotifier::keptStored() const
{
    if (const auto &stored = m_impl->stored; stored && stored->revision == m_cache->nodesRevision()) {
        return stored->nodes;
    }
    return nullptr;
}

quint64 NodesNotifier::beginRead()
{
    return ++m_impl->reads;
}

bool NodesNotifier::publishRead(quint64 read, SharedState state)
{
    if (m_impl->disposed || read < m_impl->published) {
        return false;
    }
    m_impl->published = read;
    publish(std::move(state));
    return true;
}

bool NodesNotifier::publishRead(quint64 read, std::vector<Node> nodes)
{
    if (m_impl->disposed || read < m_impl->published) {
        return false;
    }
    return publishRead(read, dataState(std::move(nodes)));
}

void NodesNotifier::setNodes(std::vector<Node> nodes)
{
    publishRead(beginRead(), std::move(nodes));
}

NodesNotifier::SharedState NodesNotifier::latestState() const
{
    if (SharedState kept = keptStored()) {
        return kept;
    }
    const quint64 revision = m_cache->nodesRevision();
    SharedState read = dataState(storedNodesOf(m_cache->storedNodes()));
    rememberStored(revision, read);
    return read;
}

NodeList NodesNotifier::latestNodes() const
{
    return listOf(latestState());
}

QCoro::Task<NodeList> NodesNotifier::readLatestNodes()
{
    SharedState read = co_await readLatestState();
    co_return listOf(read);
}

QCoro::Task<NodesNotifier::SharedState> NodesNotifier::readLatestState()
{
    QPointer<NodesNotifier> self(this);
    std::shared_ptr<NodesCache> cache = m_cache;
    if (SharedState kept = keptStored()) {
        co_return kept;
    }
    // The box may still be reading the stored list from disk (right after the start).
    auto whenStored = cache->whenStored();
    co_await std::move(whenStored);
    if (!self) {
        co_return dataState({});
    }
    if (SharedState kept = keptStored()) {
        co_return kept;
    }
    const quint64 revision = cache->nodesRevision();
    // The state is made (and, when it goes, freed) on the pool thread too.
    std::function<SharedState()> read
        = [stored = cache->storedNodes()] { return dataState(storedNodesOf(stored)); };
    auto reading = runOnThreadPool(std::move(read));
    SharedState nodes = co_await std::move(reading);
    if (!self) {
        co_return nodes;
    }
    if (cache->nodesRevision() != revision) {
        co_return latestState();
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
    // The scope is going (a quit): a test under way stops here, and no `ping` it started outlives it.
    NodePingTester::stopAll();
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
        if (self && !m_impl->disposed && !m_state->hasData() && m_impl->generation.isCurrent(generation)) {
            publish(std::make_shared<const AsyncValue<std::vector<Node>>>(AsyncValue<std::vector<Node>>::error(failure)));
        }
        std::rethrow_exception(failure);
    }
    // The list is held once, in the state: the first load keeps no copy of its own.
    if (self && publishRead(read, std::move(listed.nodes))) {
        markStateStored(listed.storedAt);
        scheduleCountryEnrichment(nodes());
        // What the first readers of the list freed as they ran on publishing it (the node groups and the other
        // start-up readers parse the whole list once) stays with the allocator for good unless it is handed
        // back: about a quarter of a kilobyte a node.
        QTimer::singleShot(0, [] { startOnAppPool([] { releaseFreedMemory(); }); });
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
    if (self && m_state->hasData()) {
        co_return m_state->value();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::vector<Node> {};
}

QCoro::Task<NodeList> NodesNotifier::reloadList()
{
    QPointer<NodesNotifier> self(this);
    std::shared_ptr<NodesService> service = m_service;
    const quint64 read = beginRead();
    NodesService::ListedNodes listed = co_await service->listNodesAt();
    SharedState state = dataState(std::move(listed.nodes));
    if (self && publishRead(read, state)) {
        markStateStored(listed.storedAt);
    }
    co_return listOf(state);
}

QCoro::Task<> NodesNotifier::refresh()
{
    QPointer<NodesNotifier> self(this);
    std::shared_ptr<NodesService> service = m_service;
    if (!m_state->hasData()) {
        publish(std::make_shared<const AsyncValue<std::vector<Node>>>(AsyncValue<std::vector<Node>>::loading()));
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
        if (self && !m_impl->disposed && !m_state->hasData()) {
            publish(std::make_shared<const AsyncValue<std::vector<Node>>>(AsyncValue<std::vector<Node>>::error(failure)));
        }
        std::rethrow_exception(failure);
    }
    if (!self) {
        co_return;
    }
    // The listing stored the cleaned list; what the store holds now is the newest word (the listed one unless
    // another writer came after it).
    const quint64 read = beginRead();
    SharedState latest;
    std::optional<quint64> storedAt;
    if (listed.storedAt && *listed.storedAt == m_cache->nodesRevision()) {
        latest = dataState(std::move(listed.nodes));
        storedAt = listed.storedAt;
    } else {
        latest = co_await readLatestState();
        if (!self) {
            co_return;
        }
        storedAt = m_cache->nodesRevision(); // the read's answer holds for the store as it is now
    }
    if (publishRead(read, latest)) {
        markStateStored(storedAt);
        scheduleCountryEnrichment(listOf(latest));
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
        NodeList nodes = co_await reloadList();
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
        NodeList nodes = co_await reloadList();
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
    if (!m_state->hasData()) {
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
    const NodeList current = nodes();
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

void NodesNotifier::scheduleCountryEnrichment(NodeList nodes)
{
    const Generation::Token generation = m_impl->generation.next();
    QTimer::singleShot(0, this, [this, nodes = std::move(nodes), generation]() mutable {
        // Runs on by itself; it ends when its generation has passed.
        enrichCountries(std::move(nodes), generation);
    });
}

QCoro::Task<> NodesNotifier::enrichCountries(NodeList nodes, Generation::Token generation)
{
    QPointer<NodesNotifier> self(this);
    std::shared_ptr<NodesService> service = m_service;
    std::shared_ptr<NodesCache> cache = m_cache;
    const auto stillCurrent = [&self, this, generation] { return self && m_impl->generation.isCurrent(generation); };
    try {
        if (!stillCurrent()) {
            co_return;
        }
        // The walk over the whole list (and a key, read from a whole link, for every candidate) runs off the
        // event loop.
        using CandidateKeys = std::unordered_map<qint64, QString>;
        struct Candidates {
            std::vector<Node> nodes;
            std::shared_ptr<const CandidateKeys> keys;
        };
        std::function<Candidates()> find = [nodes = std::move(nodes)] {
            Candidates found;
            auto keys = std::make_shared<CandidateKeys>();
            for (const Node &node : nodes) {
                if (node.country.trimmed().isEmpty()) {
                    (*keys)[node.id] = nodeConnectionKey(node);
                    found.nodes.push_back(node);
                }
            }
            found.keys = std::move(keys);
            return found;
        };
        auto finding = runOnThreadPool(std::move(find));
        Candidates candidates = co_await std::move(finding);
        if (candidates.nodes.empty() || !stillCurrent()) {
            co_return;
        }
        const std::shared_ptr<const CandidateKeys> candidateKeys = candidates.keys;
        std::map<qint64, QString> pending;
        std::map<qint64, QString> found;
        bool shownAny = false;
        for (std::size_t start = 0; start < candidates.nodes.size(); start += kEnrichmentBatch) {
            const std::size_t end = std::min(candidates.nodes.size(), start + kEnrichmentBatch);
            std::vector<QCoro::Task<QString>> lookups;
            for (std::size_t i = start; i < end; ++i) {
                lookups.push_back(service->resolveCountry(candidates.nodes[i]));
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
                    pending[candidates.nodes[i].id] = answers[i - start];
                }
            }
            const bool last = end == candidates.nodes.size();
            if ((pending.size() >= kEnrichmentFlush || last) && !pending.empty()) {
                found.merge(pending);
                pending.clear();
                const quint64 read = beginRead();
                SharedState latest = co_await readLatestState();
                if (!stillCurrent()) {
                    co_return;
                }
                // The copy of the list that takes the countries is made on the pool thread.
                std::function<SharedState()> apply
                    = [latest, answers = std::make_shared<const std::map<qint64, QString>>(found), candidateKeys] {
                          std::vector<Node> patched = latest->value();
                          return applyCountries(patched, *answers, *candidateKeys) ? dataState(std::move(patched))
                                                                                  : SharedState();
                      };
                auto applying = runOnThreadPool(std::move(apply));
                SharedState patched = co_await std::move(applying);
                if (!stillCurrent()) {
                    co_return;
                }
                if (patched) {
                    publishRead(read, std::move(patched));
                    shownAny = true;
                }
            }
        }
        if (!shownAny || !stillCurrent()) {
            co_return;
        }
        // Stored in the store's change queue, so that no change in flight writes over the countries.
        std::function<QCoro::Task<>()> store = [self, found = std::make_shared<const std::map<qint64, QString>>(found),
                                                   candidateKeys, generation]() -> QCoro::Task<> {
            if (!self || !self->m_impl->generation.isCurrent(generation)) {
                return []() -> QCoro::Task<> { co_return; }();
            }
            NodesPatch patch = [found, candidateKeys](std::vector<Node> &nodes) {
                applyCountries(nodes, *found, *candidateKeys);
                return true;
            };
            return self->patchStored(std::move(patch));
        };
        co_await service->runChange(std::move(store));
    } catch (...) {
        // Countries are a convenience: a failed look-up or store leaves them empty until the next run.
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
    SharedState latest = co_await readLatestState();
    if (!self || m_impl->disposed) {
        co_return;
    }
    // The copy that takes the patch, the patch (which compares connection keys, each read from a whole link) and
    // the list's stored text are made off the event loop: for thousands of nodes they are most of a write.
    // Patches work on the list alone.
    const quint64 readAt = cache->nodesRevision();
    std::shared_ptr<NodesService> service = m_service;
    struct Patched {
        SharedState state;
        std::shared_ptr<NodesService::PreparedWrite> prepared;
    };
    // Prepared through the service: the nodes the patch leaves as they were keep their stored texts, and the
    // service knows the written list, so its next change does not read the whole list again.
    std::function<std::optional<Patched>()> prepare
        = [latest, patch, preparer = service->writePreparer()]() -> std::optional<Patched> {
        std::vector<Node> nodes = latest->value();
        if (!patch(nodes)) {
            return std::nullopt;
        }
        std::shared_ptr<NodesService::PreparedWrite> prepared = preparer(nodes);
        return Patched { dataState(std::move(nodes)), std::move(prepared) };
    };
    auto preparing = runOnThreadPool(std::move(prepare));
    std::optional<Patched> patched = co_await std::move(preparing);
    if (!self || m_impl->disposed) {
        co_return;
    }
    if (cache->nodesRevision() != readAt) {
        // Another writer came in meanwhile: what it left is patched here, where nothing can come in between.
        std::vector<Node> nodes = latestNodes().nodes();
        patched.reset();
        if (patch(nodes)) {
            std::shared_ptr<NodesService::PreparedWrite> prepared = service->writePreparer()(nodes);
            patched = Patched { dataState(std::move(nodes)), std::move(prepared) };
        }
    }
    if (!patched) {
        co_return;
    }
    // The write changes the store's memory before its first wait: the revision after it is this list's. Once
    // written, the service lets go of the list's plain text on a pool thread.
    const quint64 before = cache->nodesRevision();
    const std::optional<quint64> shown = m_impl->shownRevision;
    auto writing = service->storePrepared(std::move(patched->prepared));
    const quint64 after = cache->nodesRevision();
    // A reload begun after this patch's read (the reload after an edit or a delete queued before it, say) may have
    // shown the store as it was before this write: this list is newer than that, and takes its place.
    const bool newerThanShown = after != before && shown && *shown < after;
    if (publishRead(newerThanShown ? beginRead() : read, std::move(patched->state)) && after != before) {
        markStateStored(after);
    }
    co_await std::move(writing);
}

} // namespace vesk
