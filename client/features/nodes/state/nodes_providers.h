#pragma once

#include "client/core/async/generation.h"
#include "client/core/state/async_value.h"
#include "client/core/state/notifier.h"
#include "client/core/state/provider.h"
#include "client/features/nodes/models/node.h"
#include "client/features/nodes/models/node_enums.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace vesk {

class AppStorage;
class NodesCache;
class NodesService;

using NodeIdNotifier = ValueNotifier<std::optional<qint64>>;

// The app-wide, observable node list. Every change to stored nodes goes through NodesService and is
// followed by a reload here; missing countries are filled in the background. Event-loop thread
// only; emits changed() after every new state.
class NodesNotifier : public Notifier {
    Q_OBJECT
public:
    NodesNotifier(std::shared_ptr<NodesService> service, std::shared_ptr<NodesCache> cache);
    ~NodesNotifier() override;

    const AsyncValue<std::vector<Node>> &state() const { return m_state; }
    // The list of the data form, or an empty list.
    std::vector<Node> nodes() const;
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
    // The stored node maps as nodes, without cleaning.
    std::vector<Node> latestNodes() const;

    // The selection that deleteNodes clears (with the stored "last_node_id") when it deletes the
    // selected node. Set by the provider; without it deletions leave every selection alone.
    void setSelection(std::shared_ptr<NodeIdNotifier> selected, std::shared_ptr<AppStorage> storage);

    // Advances the generation, so a running enrichment publishes nothing more; nothing is published
    // after it.
    void dispose();

    class Impl;

private:
    void publish(AsyncValue<std::vector<Node>> state);
    QCoro::Task<std::vector<Node>> build();
    // The list of one read of the store, published unless a later read was published first (a late
    // result of a superseded reload is dropped). `read` comes from beginRead() taken just before the read.
    quint64 beginRead();
    bool publishRead(quint64 read, std::vector<Node> nodes);
    QCoro::Task<std::vector<Node>> reloadList();
    void scheduleCountryEnrichment(std::vector<Node> nodes);
    QCoro::Task<> enrichCountries(std::vector<Node> nodes, Generation::Token generation);

    std::shared_ptr<NodesService> m_service;
    std::shared_ptr<NodesCache> m_cache;
    AsyncValue<std::vector<Node>> m_state = AsyncValue<std::vector<Node>>::loading();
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
// True when the effective status is active or unknown.
bool canUseNode(const Node &node);
// The nodes that pass the filter, in list order.
std::vector<Node> filterNodes(const std::vector<Node> &nodes, const NodesFilter &filter);

using NodesFilterNotifier = ValueNotifier<NodesFilter>;
using NodeListNotifier = ValueNotifier<std::vector<Node>>;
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

} // namespace vesk
