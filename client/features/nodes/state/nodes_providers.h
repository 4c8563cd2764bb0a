#pragma once

#include "client/core/async/generation.h"
#include "client/core/mihomo/node_probe_url.h"
#include "client/core/state/async_value.h"
#include "client/core/state/notifier.h"
#include "client/core/state/provider.h"
#include "client/features/nodes/models/node.h"
#include "client/features/nodes/models/node_enums.h"
#include "client/features/nodes/state/node_list.h"
#include "client/features/nodes/state/node_test_progress.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace vesk {

class AppStorage;
class Clock;
class NodesCache;
class NodesService;
struct NodeTestResult;

using NodeIdNotifier = ValueNotifier<std::optional<qint64>>;

// The app-wide, observable node list. Every change to stored nodes goes through NodesService and is
// followed by a reload here; missing countries are filled in the background. The node tests users
// start, and the connection tests the connection engine runs, write their results back here and are
// followed by IP-information lookups for the nodes that passed. Event-loop thread only; emits
// listReplaced() and then changed() after every new state.
class NodesNotifier : public Notifier {
    Q_OBJECT
public:
    NodesNotifier(std::shared_ptr<NodesService> service, std::shared_ptr<NodesCache> cache);
    ~NodesNotifier() override;

    const AsyncValue<std::vector<Node>> &state() const { return *m_state; }
    // Counts the states published: views that hear of one change through several providers draw it once.
    quint64 stateVersion() const { return m_stateVersion; }
    // The list of the data form, or an empty list: shared with the state, never copied (it reads as a
    // `const std::vector<Node> &`, and stays as it is while a reader holds it).
    NodeList nodes() const;
    // Completes once the first load has ended (with its list, or its error).
    QCoro::Task<std::vector<Node>> loaded();

    QCoro::Task<> refresh();
    QCoro::Task<> addNode(QString link, QString name);
    QCoro::Task<int> importNodes(QString text, QString name);
    QCoro::Task<> updateNode(qint64 id, QString link, QString name);
    QCoro::Task<> deleteNodes(std::set<qint64> ids);
    QCoro::Task<> deleteNode(qint64 id);
    QCoro::Task<> reorderNodes(std::vector<qint64> ids);

    // Publishes a patched list (tests and IP lookups patch the list in place).
    void setNodes(std::vector<Node> nodes);
    // The stored node maps as nodes, without cleaning. The list last read or written here is kept (shared)
    // while the store's list stays as it was, so a repeated read costs nothing; otherwise the store is parsed
    // here.
    NodeList latestNodes() const;
    // The same without parsing on the event loop: a kept list at once, else parsed on a pool thread (and
    // read here again only when the store changed meanwhile, so no other writer comes between this read and
    // a write right after it).
    QCoro::Task<NodeList> readLatestNodes();

    // The selection that deleteNodes clears (with the stored "last_node_id") when it deletes the
    // selected node. Set by the provider; without it deletions leave every selection alone.
    void setSelection(std::shared_ptr<NodeIdNotifier> selected, std::shared_ptr<AppStorage> storage);

    // Advances the generation, so a running enrichment publishes nothing more; nothing is published
    // or stored after it.
    void dispose();

    // --- node tests
    // A test with progress measures the given nodes that the store holds (in stored order; unknown ids
    // are dropped, and with none left nothing happens: noNodes). Only one runs at a time: while the progress
    // says one is running, another returns at once (busy) and changes nothing. The progress goes idle with
    // its counts when the test ends; a failure of the test leaves the list and the store as they were
    // and reaches the caller. Results land only on nodes whose connection settings did not change
    // while they were tested.
    QCoro::Task<NodeTestRun> testAll();
    QCoro::Task<NodeTestRun> testNodes(std::vector<qint64> ids);
    // Only the ping latency changes; no IP lookups follow.
    QCoro::Task<NodeTestRun> testPingNodes(std::vector<qint64> ids);
    QCoro::Task<NodeTestRun> testConnectionNodes(std::vector<qint64> ids);
    // Both tests of one node, without progress (so it also runs beside a test with progress). Fails
    // with FormatError "Node not found" when the store has no such node.
    QCoro::Task<> testNode(qint64 id);
    // Writes connection tests another part ran (node id → latency, 0 failed) into the list and the
    // store: latency, test time, `url` and status. With `connectionKeys`, a node is updated only while
    // its connection key still equals the one given for its id. Empty results change nothing.
    QCoro::Task<> recordConnectionTestResults(std::map<qint64, qint64> results,
        std::optional<std::map<qint64, QString>> connectionKeys = std::nullopt, QString url = defaultNodeProbeUrl());

    // The progress the tests publish. The provider hands in the shared one; without it the notifier
    // keeps its own.
    std::shared_ptr<NodeTestProgressNotifier> testProgress() const;
    void setTestProgress(std::shared_ptr<NodeTestProgressNotifier> progress);
    // The time of test results and of the IP-lookup spacing; the system clock unless set. Must outlive
    // the notifier.
    void setClock(Clock *clock);
    // Completes when every IP lookup scheduled so far has ended.
    QCoro::Task<> ipLookupsSettled() const;

    class Impl;

Q_SIGNALS:
    // A new state, before changed(): the lists made of it (the filtered list, the switch candidates, the
    // selected node) are remade here, so that whoever hears changed() finds them made of the same state,
    // whichever was created first. A page that hears of a new list through both draws it once, not once
    // with the list before and again with the new one.
    void listReplaced();

private:
    // A state as published: shared, so that the list it holds is shared with every reader of nodes().
    using SharedState = std::shared_ptr<const AsyncValue<std::vector<Node>>>;
    static SharedState dataState(std::vector<Node> nodes);
    static NodeList listOf(const SharedState &state);
    using NodesPatch = std::function<bool(std::vector<Node> &nodes)>;
    void publish(SharedState state);
    // The state now shows what the store held at `revision`.
    void markStateStored(std::optional<quint64> revision);
    void rememberStored(quint64 revision, SharedState list) const;
    // The kept list for the store as it is now, else none.
    SharedState keptStored() const;
    SharedState latestState() const;
    QCoro::Task<SharedState> readLatestState();
    // Reads, patches and stores the list (a step of the store's change queue).
    QCoro::Task<> patchStored(NodesPatch patch);
    QCoro::Task<> build();
    // The list of one read of the store, published unless a later read was published first (a late
    // result of a superseded reload is dropped). `read` comes from beginRead() taken just before the read.
    quint64 beginRead();
    bool publishRead(quint64 read, std::vector<Node> nodes);
    bool publishRead(quint64 read, SharedState state);
    QCoro::Task<NodeList> reloadList();
    void scheduleCountryEnrichment(NodeList nodes);
    QCoro::Task<> enrichCountries(NodeList nodes, Generation::Token generation);

    // Reads the stored nodes inside the store's change queue, lets `patch` change them and, when it
    // says so, publishes and stores them. Nothing happens once disposed.
    QCoro::Task<> storePatched(NodesPatch patch);
    QCoro::Task<NodeTestRun> testWithProgress(std::vector<qint64> ids, NodeTestMode mode);
    // Test results and the connection keys taken before a test: many thousand entries, shared rather than
    // copied into every step of a write-back.
    using SharedLatencies = std::shared_ptr<const std::map<qint64, qint64>>;
    using SharedKeys = std::shared_ptr<const std::map<qint64, QString>>;
    QCoro::Task<> applyTestResults(std::map<qint64, NodeTestResult> results, SharedKeys keys);
    QCoro::Task<> applyPingResults(std::map<qint64, qint64> results, SharedKeys keys);
    QCoro::Task<> writeConnectionResults(SharedLatencies results, SharedKeys keys, QString url);
    // Walks the list off the event loop for the nodes that passed and still lack IP information.
    QCoro::Task<> scheduleIPInfoLookup(SharedLatencies latencies, SharedKeys keys);
    QCoro::Task<> lookUpIPInfo(QString link);

    std::shared_ptr<NodesService> m_service;
    std::shared_ptr<NodesCache> m_cache;
    SharedState m_state;
    quint64 m_stateVersion = 0;
    std::unique_ptr<Impl> m_impl;
};

// What the nodes page filters by. `copyWith`: a set clear flag wins over a value given for its field.
struct NodesFilter {
    QString query;
    std::optional<NodeIpType> ipType;
    std::optional<NodeProtocol> protocol;

    struct Changes {
        std::optional<QString> query {};
        std::optional<NodeIpType> ipType {};
        std::optional<NodeProtocol> protocol {};
        bool clearIpType = false;
        bool clearProtocol = false;
    };
    NodesFilter copyWith(const Changes &changes) const;
    bool operator==(const NodesFilter &) const = default;
};

// The nodes whose effective status is active, by ascending connection latency.
std::vector<Node> availableNodesForSwitch(const std::vector<Node> &nodes);
// The same as positions into `nodes`.
std::vector<int> availablePositionsForSwitch(const std::vector<Node> &nodes);
// True when the effective status is active or unknown.
bool canUseNode(const Node &node);
// The nodes that pass the filter, in list order.
std::vector<Node> filterNodes(const std::vector<Node> &nodes, const NodesFilter &filter);
// The same as a view of `nodes` (the whole list when nothing is filtered): no node is copied.
NodeListView filterNodeList(const NodeList &nodes, const NodesFilter &filter);

using NodesFilterNotifier = ValueNotifier<NodesFilter>;
// A derived list: a view of the notifier's list, recomputed when it changes.
using NodeListNotifier = ValueNotifier<NodeListView>;
using OptionalNodeNotifier = ValueNotifier<std::optional<Node>>;

extern const Provider<NodesService> nodesServiceProvider;
extern const Provider<NodesNotifier> nodesProvider;
// The selected node id; starts as the stored "last_node_id". Set by the connection engine.
extern const Provider<NodeIdNotifier> currentNodeIdProvider;
// The first node of the current list with the selected id, else none; follows both.
extern const Provider<OptionalNodeNotifier> currentNodeProvider;
extern const Provider<NodesFilterNotifier> nodesFilterProvider;
extern const Provider<NodeListNotifier> filteredNodesProvider;
extern const Provider<NodeListNotifier> availableSwitchNodesProvider;
// The progress of the one user-started node test; starts idle (total 0, mode both).
extern const Provider<NodeTestProgressNotifier> nodeTestProgressProvider;

// A subscription whose nodes the nodes page is asked to test when it opens; none at start.
using SubscriptionIdNotifier = ValueNotifier<std::optional<qint64>>;
extern const Provider<SubscriptionIdNotifier> subscriptionTestNavigationProvider;

} // namespace vesk
