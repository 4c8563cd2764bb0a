#pragma once

#include "client/core/state/notifier.h"
#include "client/core/state/provider.h"
#include "client/features/nodes/models/node.h"
#include "client/features/usage/traffic_usage_store.h"
#include "client/shared/json.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace vesk {

class Clock;

// The key under which a node's usage is ranked: "node:" and the SHA-256 of its share link without the
// fragment (so renaming keeps it), or of protocol key, server and port for a node without a link.
QString stableNodeUsageKey(const Node &node);
// Outbound name → identity. A name of the running configuration's proxy-name → node-id map stands for that
// node (two nodes named "HK" run as "HK" and "HK #2", and each keeps its own usage); any other name is taken
// as a node's stored name, where a later node of a name wins.
std::map<QString, TrafficNodeIdentity> trafficNodeIdentities(
    const std::vector<Node> &nodes, const std::map<QString, qint64> &proxyNodeIds = {});
// The ranking with empty countries taken from the node of the same name (ignoring blanks and case).
std::vector<TrafficUsageItem> withNodeCountries(std::vector<TrafficUsageItem> items, const std::vector<Node> &nodes);

// Every two seconds of `clock`, hands the core's connections report to the usage store and raises the
// revision when bytes were added. One recording at a time: ticks during a recording are dropped. Every
// failure (no core, a store write) is silent; the next tick tries again. Event-loop thread only.
class TrafficRecorder : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kInterval { 2000 };

    using FetchReport = std::function<QCoro::Task<Json>()>;
    using CurrentNodes = std::function<std::vector<Node>()>;
    using CurrentProxyNodeIds = std::function<std::map<QString, qint64>()>;

    // `proxyNodeIds`: the running configuration's proxy-name → node-id map (none: names only).
    TrafficRecorder(std::shared_ptr<TrafficUsageStore> store, FetchReport fetchReport, CurrentNodes currentNodes,
        std::shared_ptr<ValueNotifier<qint64>> revision, Clock &clock, CurrentProxyNodeIds proxyNodeIds = {});
    ~TrafficRecorder() override;

    // Starts the ticks; the first recording runs one interval later.
    void start();
    // Stops the ticks; a recording in flight ends without touching the store.
    void dispose();
    bool isBusy() const { return m_busy; }

private:
    QCoro::Task<> runTicks();
    QCoro::Task<> recordOnce();

    std::shared_ptr<TrafficUsageStore> m_store;
    FetchReport m_fetchReport;
    CurrentNodes m_currentNodes;
    CurrentProxyNodeIds m_proxyNodeIds;
    std::shared_ptr<ValueNotifier<qint64>> m_revision;
    Clock &m_clock;
    bool m_started = false;
    bool m_disposed = false;
    bool m_busy = false;
};

using TrafficSummaryNotifier = ValueNotifier<TrafficSummary>;
using TrafficTimelineNotifier = ValueNotifier<TrafficTimeline>;
using TrafficTopNodesNotifier = ValueNotifier<std::vector<TrafficUsageItem>>;

// The usage store over the settings box with the system clock.
extern const Provider<TrafficUsageStore> trafficUsageStoreProvider;
// Starts at 0; raised after a recording that added bytes, a ranking reset and the traffic page's refresh.
extern const Provider<ValueNotifier<qint64>> trafficRevisionProvider;
// The store's figures, computed again on every revision (the ranking also on every node-list change).
extern const Provider<TrafficSummaryNotifier> trafficSummaryProvider;
extern const Provider<TrafficTimelineNotifier> trafficTimelineProvider;
extern const Provider<TrafficTopNodesNotifier> trafficTopNodesProvider;
// Reading it once starts the recorder (start-up does); the container's disposal stops it.
extern const Provider<TrafficRecorder> trafficRecorderProvider;

// Forgets the ranking and raises the revision.
QCoro::Task<> resetTrafficNodeRanking(ProviderContainer &container);

} // namespace vesk
