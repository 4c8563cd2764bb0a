#pragma once

#include "client/core/errors/app_exception.h"
#include "client/features/nodes/models/node.h"
#include "client/features/nodes/services/node_link_parser.h"
#include "client/features/nodes/testing/node_ip_browser.h"
#include "client/shared/json.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace vesk {

class MihomoBridge;
class NodeCountryResolver;
class NodesCache;

// The outcome of one node's combined test (latency convention: above 0 the delay, 0 failed).
struct NodeTestResult {
    qint64 pingMs = 0;
    qint64 connectionMs = 0;
    bool ok = false; // exactly when connectionMs > 0

    bool operator==(const NodeTestResult &) const = default;
};

enum class NodeTestPhase { ping, connection };
// "NodeTestPhase.ping", "NodeTestPhase.connection".
QString nodeTestPhaseText(NodeTestPhase phase);

// No route could download a subscription. `viaProxy`: the route through the local mixed port was
// tried too (the core was connected when the download began). The text is the last HTTP client
// error's message, or the name of its kind when it has none.
class SubscriptionDownloadException : public AppException {
public:
    SubscriptionDownloadException(bool viaProxy, QString causeKind, QString causeMessage);
    bool viaProxy() const { return m_viaProxy; }
    const QString &causeKind() const { return m_causeKind; }
    const QString &causeMessage() const { return m_causeMessage; }

private:
    bool m_viaProxy;
    QString m_causeKind;
    QString m_causeMessage;
};

// What adding or refreshing a subscription brought: the nodes a new subscription lists (an addition only),
// and the links of the download that were left out, with the first one's reason.
struct SubscriptionUpdate {
    int nodeCount = 0;
    LeftOutLinks leftOut;
};

// The one component through which stored nodes and subscriptions change. Every operation reads the
// store afresh; every change ends with exactly one store write. Changes of the node list and of the
// subscription list run one after the other (one serial queue), so each starts from the latest
// stored list and overlapping changes never lose one another. Event-loop thread only.
class NodesService {
public:
    using PhaseProgress = std::function<void(NodeTestPhase phase, int done, int total)>;
    using Progress = std::function<void(int done, int total)>;

    // `mixedPort`: the local mixed port the proxied download client goes through (0 or below: a
    // second direct client).
    NodesService(std::shared_ptr<NodesCache> cache, std::shared_ptr<MihomoBridge> bridge,
        std::shared_ptr<NodeCountryResolver> countryResolver, qint64 mixedPort,
        std::shared_ptr<NodeIPBrowserService> ipBrowser = nullptr);
    ~NodesService();
    NodesService(const NodesService &) = delete;
    NodesService &operator=(const NodesService &) = delete;

    // Closes both download clients; requests in flight are abandoned.
    void dispose();

    // --- node list
    QCoro::Task<std::vector<Node>> listNodes();
    // The cleaned list, with the nodes revision of the cache (NodesCache::nodesRevision) at which the store
    // held exactly this list; none when that is not known (a write of it that failed at once).
    struct ListedNodes {
        std::vector<Node> nodes;
        std::optional<quint64> storedAt;
    };
    QCoro::Task<ListedNodes> listNodesAt();
    QCoro::Task<Node> addNode(QString link, QString name);
    QCoro::Task<std::vector<Node>> importNodes(QString text, QString name);
    QCoro::Task<Node> updateNode(qint64 id, QString link, QString name);
    QCoro::Task<> deleteNodes(std::set<qint64> ids);

    // --- tests and lookups
    QCoro::Task<std::map<qint64, NodeTestResult>> testNodes(std::vector<qint64> ids, PhaseProgress onProgress = {});
    QCoro::Task<NodeTestResult> testNode(qint64 id);
    QCoro::Task<std::map<qint64, qint64>> testPingNodes(std::vector<qint64> ids, Progress onProgress);
    QCoro::Task<std::map<qint64, qint64>> testConnectionNodes(std::vector<qint64> ids, Progress onProgress = {});
    QCoro::Task<std::map<qint64, qint64>> testGroupConnectionNodes(std::vector<qint64> ids, QString url);
    QCoro::Task<std::optional<NodeIPBrowserResult>> lookupIPInfo(Node node);
    QCoro::Task<QString> resolveCountry(Node node);

    // --- subscriptions
    // Returns the number of nodes the new subscription lists.
    QCoro::Task<int> addSubscription(qint64 autoUpdateIntervalSeconds, QString name, QString url);
    QCoro::Task<> refreshSubscription(qint64 id);
    // The same, saying also which links of the download were left out, for the message the user sees.
    QCoro::Task<SubscriptionUpdate> addSubscriptionWithReport(
        qint64 autoUpdateIntervalSeconds, QString name, QString url);
    QCoro::Task<SubscriptionUpdate> refreshSubscriptionWithReport(qint64 id);
    QCoro::Task<> deleteSubscription(qint64 id);
    QCoro::Task<std::vector<Json>> listSubscriptions();

    // Runs `change` in the one queue of node-store and subscription-list changes: after every change
    // queued before it, before any queued after it. For writers outside this service that read the
    // latest stored lists and write them back (node order, found countries, test results). A failure
    // reaches this caller only.
    QCoro::Task<> runChange(std::function<QCoro::Task<>()> change);

    // A node list made ready for the store by writePreparer(), stored by storePrepared().
    struct PreparedWrite;
    // Prepares a list as it is (any thread): the nodes the service last stored or listed that it leaves
    // unchanged keep their stored texts, and only the others are serialised. Taken on the event loop.
    std::function<std::shared_ptr<PreparedWrite>(std::vector<Node> nodes)> writePreparer() const;
    // Stores a prepared list; the store's memory holds it when this returns (the cache's revision after the call
    // is the list's), and the service then knows the list as stored, so its next change starts from it.
    QCoro::Task<> storePrepared(std::shared_ptr<PreparedWrite> list);

    class Impl;

private:
    // Shared with the running operations, which keep it alive until they end.
    std::shared_ptr<Impl> m_impl;
};

} // namespace vesk
