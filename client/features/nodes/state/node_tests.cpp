// The node tests of the node list's state holder: tests with progress, the single-node test, the
// write-back of connection tests run elsewhere, and the IP-information lookups that follow a pass.

#include "client/features/nodes/state/nodes_providers.h"

#include "client/core/async/background.h"
#include "client/core/async/freed_elsewhere.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/nodes/services/node_connection_key.h"
#include "client/features/nodes/state/nodes_notifier_impl.h"
#include "client/features/nodes/store/nodes_service.h"
#include "client/features/nodes/testing/node_ip_metadata.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <exception>
#include <unordered_set>

namespace vesk {

namespace {

// A link is looked up at most once in this long, whether its lookup found something or not.
constexpr std::chrono::hours kIPLookupSpacing { 6 };
// How long after a large test its memory is handed back to the system.
constexpr std::chrono::seconds kHandBackAfterTest { 1 };

std::map<qint64, QString> connectionKeysOf(const std::vector<Node> &nodes)
{
    std::map<qint64, QString> keys;
    for (const Node &node : nodes) {
        keys.emplace(node.id, nodeConnectionKey(node));
    }
    return keys;
}

// Whether the node still connects the way it did when it was tested (a node without a key taken then
// counts as changed).
bool keptItsKey(const Node &node, const std::map<qint64, QString> &keys)
{
    const auto key = keys.find(node.id);
    return key != keys.end() && key->second == nodeConnectionKey(node);
}

bool hasIPInfo(const Node &node)
{
    return node.ipType != NodeIpType::unknown && node.riskScore.has_value();
}

QCoro::Task<> nothing()
{
    co_return;
}

// A map of results or keys of a whole test, shared; a large one is freed on a pool thread.
template<typename Map> std::shared_ptr<const Map> sharedMap(Map map)
{
    const std::size_t count = map.size();
    return sharedFreedElsewhere(std::move(map), count);
}

} // namespace

NodeTestProgress NodeTestProgress::copyWith(const Changes &changes) const
{
    NodeTestProgress copy = *this;
    copy.pingCompleted = changes.pingCompleted.value_or(pingCompleted);
    copy.connectionCompleted = changes.connectionCompleted.value_or(connectionCompleted);
    copy.isRunning = changes.isRunning.value_or(isRunning);
    return copy;
}

double NodeTestProgress::fraction() const
{
    const int denominator = mode == NodeTestMode::both ? total * 2 : total;
    if (denominator <= 0) {
        return 0;
    }
    return std::clamp(double(pingCompleted + connectionCompleted) / denominator, 0.0, 1.0);
}

bool shouldPublishTestProgress(int completed, int total)
{
    if (completed >= total) {
        return true;
    }
    const int step = std::clamp((total + 49) / 50, 1, 64);
    return completed % step == 0;
}

std::shared_ptr<NodeTestProgressNotifier> NodesNotifier::testProgress() const
{
    return m_impl->progress;
}

void NodesNotifier::setTestProgress(std::shared_ptr<NodeTestProgressNotifier> progress)
{
    if (progress) {
        m_impl->progress = std::move(progress);
    }
}

void NodesNotifier::setClock(Clock *clock)
{
    m_impl->clock = clock ? clock : &systemClock();
}

QCoro::Task<> NodesNotifier::ipLookupsSettled() const
{
    const SharedFuture<> tail = m_impl->lookups.tail();
    co_await tail.wait();
}

QCoro::Task<NodeTestRun> NodesNotifier::testAll()
{
    std::vector<qint64> ids;
    for (const Node &node : nodes()) {
        ids.push_back(node.id);
    }
    return testNodes(std::move(ids));
}

QCoro::Task<NodeTestRun> NodesNotifier::testNodes(std::vector<qint64> ids)
{
    return testWithProgress(std::move(ids), NodeTestMode::both);
}

QCoro::Task<NodeTestRun> NodesNotifier::testPingNodes(std::vector<qint64> ids)
{
    return testWithProgress(std::move(ids), NodeTestMode::ping);
}

QCoro::Task<NodeTestRun> NodesNotifier::testConnectionNodes(std::vector<qint64> ids)
{
    return testWithProgress(std::move(ids), NodeTestMode::connection);
}

QCoro::Task<NodeTestRun> NodesNotifier::testWithProgress(std::vector<qint64> ids, NodeTestMode mode)
{
    QPointer<NodesNotifier> self(this);
    std::shared_ptr<NodesService> service = m_service;
    std::shared_ptr<NodeTestProgressNotifier> progress = m_impl->progress;
    const NodeList latest = co_await readLatestNodes();
    if (!self) {
        co_return NodeTestRun::noNodes; // the notifier is gone: nothing was tested
    }
    std::vector<qint64> tested;
    // "Test all" asks for the list's own ids in its order: then no set of a hundred thousand ids is needed.
    const bool wholeList = ids.size() == latest.size()
        && std::equal(ids.begin(), ids.end(), latest.begin(), [](qint64 id, const Node &node) { return id == node.id; });
    if (wholeList) {
        tested = std::move(ids);
    } else {
        const std::unordered_set<qint64> wanted(ids.begin(), ids.end());
        for (const Node &node : latest) {
            if (wanted.count(node.id)) {
                tested.push_back(node.id);
            }
        }
    }
    if (tested.empty()) {
        co_return NodeTestRun::noNodes;
    }
    if (progress->value().isRunning) {
        co_return NodeTestRun::busy;
    }
    const std::size_t testedCount = tested.size();
    // N.B. published before the first wait, so a second test started meanwhile sees it and stays out.
    progress->setValue(NodeTestProgress { static_cast<int>(tested.size()), 0, 0, true, mode });

    const auto report = [progress](NodeTestPhase phase, int done, int total) {
        if (!shouldPublishTestProgress(done, total)) {
            return;
        }
        NodeTestProgress::Changes changes;
        (phase == NodeTestPhase::ping ? changes.pingCompleted : changes.connectionCompleted) = done;
        progress->setValue(progress->value().copyWith(changes));
    };
    std::exception_ptr failure;
    try {
        // A key reads the node's whole link: for thousands of nodes, off the event loop.
        std::function<SharedKeys()> takeKeys = [latest] { return sharedMap(connectionKeysOf(latest)); };
        auto taking = runOnThreadPool(std::move(takeKeys));
        SharedKeys keys = co_await std::move(taking);
        if (!self) {
            // The notifier is gone: the run ends here, and its progress must not stay "running".
            NodeTestProgress::Changes idle;
            idle.isRunning = false;
            progress->setValue(progress->value().copyWith(idle));
            co_return NodeTestRun::tested;
        }
        if (mode == NodeTestMode::both) {
            NodesService::PhaseProgress onProgress = report;
            std::map<qint64, NodeTestResult> results
                = co_await service->testNodes(std::move(tested), std::move(onProgress));
            if (self) {
                co_await applyTestResults(std::move(results), std::move(keys));
            }
        } else if (mode == NodeTestMode::ping) {
            NodesService::Progress onProgress
                = [report](int done, int total) { report(NodeTestPhase::ping, done, total); };
            std::map<qint64, qint64> results
                = co_await service->testPingNodes(std::move(tested), std::move(onProgress));
            if (self) {
                co_await applyPingResults(std::move(results), std::move(keys));
            }
        } else {
            NodesService::Progress onProgress
                = [report](int done, int total) { report(NodeTestPhase::connection, done, total); };
            std::map<qint64, qint64> results
                = co_await service->testConnectionNodes(std::move(tested), std::move(onProgress));
            if (self) {
                if (!results.empty()) {
                    co_await writeConnectionResults(
                        sharedMap(std::move(results)), std::move(keys), defaultNodeProbeUrl());
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    NodeTestProgress::Changes idle;
    idle.isRunning = false;
    progress->setValue(progress->value().copyWith(idle));
    if (testedCount >= kFreedElsewhereFrom) {
        // A test of a large library made and let go of several copies of it on pool threads, and the allocator
        // keeps what they freed for good unless it is handed back (about 0.7 KB a node): once those frees are
        // done, a while after the test.
        QTimer::singleShot(kHandBackAfterTest, [] { startOnAppPool([] { releaseFreedMemory(); }); });
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return NodeTestRun::tested;
}

QCoro::Task<> NodesNotifier::testNode(qint64 id)
{
    QPointer<NodesNotifier> self(this);
    std::shared_ptr<NodesService> service = m_service;
    std::map<qint64, QString> keys;
    const NodeList latest = co_await readLatestNodes();
    if (!self) {
        co_return;
    }
    for (const Node &node : latest) {
        if (node.id == id) {
            keys.emplace(id, nodeConnectionKey(node));
            break;
        }
    }
    const NodeTestResult result = co_await service->testNode(id);
    if (!self) {
        co_return;
    }
    std::map<qint64, NodeTestResult> results { { id, result } };
    co_await applyTestResults(std::move(results), sharedMap(std::move(keys)));
}

QCoro::Task<> NodesNotifier::applyTestResults(std::map<qint64, NodeTestResult> results, SharedKeys sharedKeys)
{
    QPointer<NodesNotifier> self(this);
    Clock *clock = m_impl->clock;
    auto shared = sharedMap(std::move(results));
    NodesPatch patch = [shared, sharedKeys, clock](std::vector<Node> &nodes) {
        const QDateTime testedAt = clock->nowUtc();
        const QString url = defaultNodeProbeUrl();
        for (Node &node : nodes) {
            const auto result = shared->find(node.id);
            if (result == shared->end() || !keptItsKey(node, *sharedKeys)) {
                continue;
            }
            node.pingLatencyMs = result->second.pingMs;
            node.latencyMs = result->second.connectionMs;
            node.connectionTestedAt = testedAt;
            node.connectionTestUrl = url;
            node.status = result->second.ok ? NodeStatus::active : NodeStatus::unreachable;
        }
        return true;
    };
    co_await storePatched(std::move(patch));
    if (!self) {
        co_return;
    }
    std::function<SharedLatencies()> collect = [shared] {
        std::map<qint64, qint64> latencies;
        for (const auto &[id, result] : *shared) {
            latencies.emplace_hint(latencies.end(), id, result.connectionMs);
        }
        return SharedLatencies(sharedMap(std::move(latencies)));
    };
    auto collecting = runOnThreadPool(std::move(collect));
    SharedLatencies latencies = co_await std::move(collecting);
    if (self) {
        co_await scheduleIPInfoLookup(std::move(latencies), std::move(sharedKeys));
    }
}

QCoro::Task<> NodesNotifier::applyPingResults(std::map<qint64, qint64> results, SharedKeys keys)
{
    NodesPatch patch = [results = sharedMap(std::move(results)), keys = std::move(keys)](std::vector<Node> &nodes) {
        for (Node &node : nodes) {
            const auto result = results->find(node.id);
            if (result != results->end() && keptItsKey(node, *keys)) {
                node.pingLatencyMs = result->second;
            }
        }
        return true;
    };
    co_await storePatched(std::move(patch));
}

QCoro::Task<> NodesNotifier::recordConnectionTestResults(
    std::map<qint64, qint64> results, std::optional<std::map<qint64, QString>> connectionKeys, QString url)
{
    if (results.empty()) {
        co_return;
    }
    SharedLatencies shared = sharedMap(std::move(results));
    SharedKeys keys = connectionKeys ? sharedMap(std::move(*connectionKeys)) : nullptr;
    co_await writeConnectionResults(std::move(shared), std::move(keys), std::move(url));
}

QCoro::Task<> NodesNotifier::writeConnectionResults(SharedLatencies results, SharedKeys keys, QString url)
{
    QPointer<NodesNotifier> self(this);
    Clock *clock = m_impl->clock;
    NodesPatch patch = [results, keys, url, clock](std::vector<Node> &nodes) {
        const QDateTime testedAt = clock->nowUtc();
        for (Node &node : nodes) {
            const auto result = results->find(node.id);
            if (result == results->end() || (keys && !keptItsKey(node, *keys))) {
                continue;
            }
            node.latencyMs = result->second;
            node.connectionTestedAt = testedAt;
            node.connectionTestUrl = url;
            node.status = result->second > 0 ? NodeStatus::active : NodeStatus::unreachable;
        }
        return true;
    };
    co_await storePatched(std::move(patch));
    if (self) {
        co_await scheduleIPInfoLookup(std::move(results), std::move(keys));
    }
}

QCoro::Task<> NodesNotifier::storePatched(NodesPatch patch)
{
    QPointer<NodesNotifier> self(this);
    std::shared_ptr<NodesService> service = m_service;
    // In the store's change queue, so that the read, the patch and the write see no other writer.
    std::function<QCoro::Task<>()> change = [self, patch = std::move(patch)]() -> QCoro::Task<> {
        if (!self || self->m_impl->disposed) {
            return nothing();
        }
        return self->patchStored(patch);
    };
    co_await service->runChange(std::move(change));
}

QCoro::Task<> NodesNotifier::scheduleIPInfoLookup(SharedLatencies latencies, SharedKeys keys)
{
    QPointer<NodesNotifier> self(this);
    if (m_impl->disposed) {
        co_return;
    }
    const QDateTime now = m_impl->clock->nowUtc();
    // The walk over the list (a key read from a whole link for every node that passed) runs off the event loop;
    // the links it finds, in list order, meet the lookup times here.
    std::function<std::vector<QString>()> walk = [list = nodes(), latencies, keys] {
        std::vector<QString> links;
        for (const Node &node : list) {
            const auto latency = latencies->find(node.id);
            if (latency == latencies->end() || latency->second <= 0) {
                continue;
            }
            if (hasIPInfo(node) || node.link.isEmpty()) {
                continue;
            }
            // Last: a key reads the node's whole link.
            if (keys && !keptItsKey(node, *keys)) {
                continue;
            }
            links.push_back(node.link);
        }
        return links;
    };
    auto walking = runOnThreadPool(std::move(walk));
    const std::vector<QString> links = co_await std::move(walking);
    if (!self || m_impl->disposed) {
        co_return;
    }
    for (const QString &link : links) {
        const auto next = m_impl->nextLookup.constFind(link);
        if (next != m_impl->nextLookup.constEnd() && *next > now) {
            continue;
        }
        // N.B. set before the lookup runs, so that a failed lookup waits as long as a found one.
        m_impl->nextLookup.insert(link, now.addSecs(std::chrono::seconds(kIPLookupSpacing).count()));
        std::function<QCoro::Task<>()> step
            = [self, link]() -> QCoro::Task<> { return self ? self->lookUpIPInfo(link) : nothing(); };
        m_impl->lookups.enqueue<void>(std::move(step));
    }
}

QCoro::Task<> NodesNotifier::lookUpIPInfo(QString link)
{
    QPointer<NodesNotifier> self(this);
    std::shared_ptr<NodesService> service = m_service;
    try {
        if (m_impl->disposed) {
            co_return;
        }
        std::optional<Node> candidate;
        const NodeList latest = co_await readLatestNodes();
        if (!self) {
            co_return;
        }
        for (const Node &node : latest) {
            if (node.link == link && !hasIPInfo(node)) {
                candidate = node;
                break;
            }
        }
        if (!candidate) {
            co_return;
        }
        const std::optional<NodeIPBrowserResult> found = co_await service->lookupIPInfo(std::move(*candidate));
        if (!found || !self) {
            co_return;
        }
        NodesPatch patch = [link, info = *found](std::vector<Node> &nodes) {
            bool any = false;
            for (Node &node : nodes) {
                if (node.link == link) {
                    node.ipType = nodeIpTypeFromKey(info.ipType);
                    node.riskScore = info.riskScore;
                    node.ipInfoSource = info.source;
                    any = true;
                }
            }
            if (!any) {
                return false;
            }
            if (auto filled = fillMissingNodeIPMetadata(nodes)) {
                nodes = std::move(*filled);
            }
            return true;
        };
        co_await storePatched(std::move(patch));
    } catch (...) {
        // IP information is a convenience: the link waits for its next turn like after a miss.
    }
}

} // namespace vesk
