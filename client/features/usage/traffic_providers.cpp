/*
 * Samples the core's connection report at a fixed interval, books it in the usage store under
 * stable node identities and keeps the usage views current. The recorder raises a revision counter
 * when a snapshot added something, and the summary, timeline and top-node notifiers recompute from
 * the store on that signal. Resetting the ranking raises the same counter. Recordings never
 * overlap, and the recorder's coroutines hold what they need across waits, since the recorder may
 * be destroyed meanwhile.
 */
#include "client/features/usage/traffic_providers.h"

#include "client/core/async/clock.h"
#include "client/core/mihomo/mihomo_controller_api.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/features/connect/controller/connection_providers.h"
#include "client/features/nodes/models/node_enums.h"
#include "client/features/nodes/state/nodes_providers.h"

#include <QCryptographicHash>
#include <QPointer>

#include <utility>

namespace vesk {

namespace {

// QObjects handed out by providers go on the event loop, after any of their own signals have returned.
template<typename T> std::shared_ptr<T> shareObject(T *object)
{
    return std::shared_ptr<T>(object, [](T *gone) { gone->deleteLater(); });
}

QString nameKey(const QString &name)
{
    // Names match regardless of case and outer blanks: " HK 01 " and "hk 01" give the same key.
    return name.trimmed().toLower();
}

} // namespace

QString stableNodeUsageKey(const Node &node)
{
    const QString link = node.link.trimmed();
    const qsizetype hash = link.indexOf(QLatin1Char('#'));
    const QString part = hash < 0 ? link : link.left(hash);
    if (!part.isEmpty()) {
        return QStringLiteral("node:")
            + QString::fromLatin1(QCryptographicHash::hash(part.toUtf8(), QCryptographicHash::Sha256).toHex());
    }
    // The server is normalised, so "A.Example " with port 443 ends the key as ":a.example:443".
    // The protocol keeps two services on one address apart. The three-argument arg() replaces in
    // one pass, so a '%' in a server name is not taken for a placeholder.
    return QStringLiteral("node:%1:%2:%3")
        .arg(nodeProtocolKey(node.protocol), node.server.trimmed().toLower(), QString::number(node.port));
}

std::map<QString, TrafficNodeIdentity> trafficNodeIdentities(
    const std::vector<Node> &nodes, const std::map<QString, qint64> &proxyNodeIds)
{
    std::map<QString, TrafficNodeIdentity> identities;
    // Points into `nodes`, which outlives this map.
    std::map<qint64, const Node *> byId;
    for (const Node &node : nodes) {
        // Of nodes with the same name the last one wins here, while the id index below keeps the
        // first node of each id.
        identities[node.name] = TrafficNodeIdentity { stableNodeUsageKey(node), node.name, node.country };
        byId.try_emplace(node.id, &node);
    }
    // Runs second on purpose of precedence: a proxy name that is also a node name ends up with the
    // node its id points to. Ids without a node in the list are skipped.
    for (const auto &[proxyName, nodeId] : proxyNodeIds) {
        const auto found = byId.find(nodeId);
        if (found != byId.end()) {
            const Node &node = *found->second;
            identities[proxyName] = TrafficNodeIdentity { stableNodeUsageKey(node), node.name, node.country };
        }
    }
    return identities;
}

std::vector<TrafficUsageItem> withNodeCountries(std::vector<TrafficUsageItem> items, const std::vector<Node> &nodes)
{
    std::map<QString, QString> countries;
    for (const Node &node : nodes) {
        countries[nameKey(node.name)] = node.country;
    }
    for (TrafficUsageItem &item : items) {
        // A country recorded with the usage is kept; only gaps are filled from the present list,
        // and items whose node is no longer listed stay without one.
        if (!item.country.isEmpty()) {
            continue;
        }
        const auto found = countries.find(nameKey(item.name));
        if (found != countries.end()) {
            item.country = found->second;
        }
    }
    return items;
}

TrafficRecorder::TrafficRecorder(std::shared_ptr<TrafficUsageStore> store, FetchReport fetchReport,
    CurrentNodes currentNodes, std::shared_ptr<ValueNotifier<qint64>> revision, Clock &clock,
    CurrentProxyNodeIds proxyNodeIds)
    : m_store(std::move(store))
    , m_fetchReport(std::move(fetchReport))
    , m_currentNodes(std::move(currentNodes))
    , m_proxyNodeIds(std::move(proxyNodeIds))
    , m_revision(std::move(revision))
    , m_clock(clock)
{ }

TrafficRecorder::~TrafficRecorder()
{
    m_disposed = true;
}

void TrafficRecorder::start()
{
    // A second call would start a second loop; after dispose() the recorder cannot be started
    // again.
    if (m_started || m_disposed) {
        return;
    }
    m_started = true;
    runTicks(); // runs until disposal; catches everything itself
}

void TrafficRecorder::dispose()
{
    // Only sets the flag: the loop ends at its next tick, and a recording under way stops after
    // its fetch or, if already writing, finishes without raising the revision.
    m_disposed = true;
}

QCoro::Task<> TrafficRecorder::runTicks()
{
    const QPointer<TrafficRecorder> self(this);
    // Taken out of the object so that the loop reads no member before it has tested `self`; the
    // clock itself must outlive the loop.
    Clock &clock = m_clock;
    while (true) {
        try {
            // The sleep comes first, so the first recording happens one interval after start().
            co_await clock.sleep(kInterval);
        } catch (...) {
            co_return; // a timer that cannot run: no further ticks
        }
        if (!self || self->m_disposed) {
            co_return;
        }
        self->recordOnce(); // not awaited: a slow recording makes later ticks drop, never queue
    }
}

QCoro::Task<> TrafficRecorder::recordOnce()
{
    // With a recording that begins at tick 1 and takes two and a half intervals, ticks 2 and 3
    // return here and tick 4 records again. Each way out below therefore has to clear m_busy, or
    // recording would stop for good.
    if (m_disposed || m_busy) {
        co_return;
    }
    m_busy = true;
    const QPointer<TrafficRecorder> self(this);
    // Held by the task, so a store write that is already under way finishes on a living store.
    const std::shared_ptr<TrafficUsageStore> store = m_store;
    const std::shared_ptr<ValueNotifier<qint64>> revision = m_revision;
    try {
        Json report = co_await m_fetchReport();
        // After a disposal during the fetch the report is dropped and the store is left untouched.
        if (!self || self->m_disposed) {
            if (self) {
                self->m_busy = false;
            }
            co_return;
        }
        // Built after the report has arrived, so it is matched against the nodes of that moment.
        // Without a source of proxy ids only the nodes' own names are matched.
        std::map<QString, TrafficNodeIdentity> identities = trafficNodeIdentities(
            m_currentNodes(), m_proxyNodeIds ? m_proxyNodeIds() : std::map<QString, qint64> {});
        const bool added = co_await store->recordSnapshot(std::move(report), std::move(identities));
        // Raised only when the store added something, which spares the views a recomputation
        // without new data.
        if (added && self && !self->m_disposed) {
            revision->setValue(revision->value() + 1);
        }
    } catch (...) {
        // The core not answering and store write failures are expected; the next tick tries again.
    }
    if (self) {
        self->m_busy = false;
    }
}

const Provider<TrafficUsageStore> trafficUsageStoreProvider { "trafficUsageStore", [](ProviderContainer &container) {
                                                                 return std::make_shared<TrafficUsageStore>(
                                                                     container.read(appStorageProvider), systemClock());
                                                             } };

// Only the change of this number matters to the listeners here; its value carries no usage data.
const Provider<ValueNotifier<qint64>> trafficRevisionProvider { "trafficRevision",
    [](ProviderContainer &) { return shareObject(new ValueNotifier<qint64>(0)); } };

const Provider<TrafficSummaryNotifier> trafficSummaryProvider { "trafficSummary",
    [](ProviderContainer &container) {
        const std::shared_ptr<TrafficUsageStore> store = container.read(trafficUsageStoreProvider);
        const std::shared_ptr<ValueNotifier<qint64>> revision = container.read(trafficRevisionProvider);
        auto summary = shareObject(new TrafficSummaryNotifier(store->summary()));
        // The summary is the connection's context object, so the connection ends with it and the
        // raw pointer stays valid in the lambda. A shared pointer there would keep the summary
        // alive for as long as the connection exists.
        QObject::connect(revision.get(), &Notifier::changed, summary.get(),
            [target = summary.get(), store] { target->setValue(store->summary()); });
        return summary;
    } };

const Provider<TrafficTimelineNotifier> trafficTimelineProvider { "trafficTimeline",
    [](ProviderContainer &container) {
        const std::shared_ptr<TrafficUsageStore> store = container.read(trafficUsageStoreProvider);
        const std::shared_ptr<ValueNotifier<qint64>> revision = container.read(trafficRevisionProvider);
        auto timeline = shareObject(new TrafficTimelineNotifier(store->timeline()));
        // Same ownership as for the summary: the lambda owns the store but only points to the
        // timeline.
        QObject::connect(revision.get(), &Notifier::changed, timeline.get(),
            [target = timeline.get(), store] { target->setValue(store->timeline()); });
        return timeline;
    } };

const Provider<TrafficTopNodesNotifier> trafficTopNodesProvider { "trafficTopNodes",
    [](ProviderContainer &container) {
        const std::shared_ptr<TrafficUsageStore> store = container.read(trafficUsageStoreProvider);
        const std::shared_ptr<ValueNotifier<qint64>> revision = container.read(trafficRevisionProvider);
        const std::shared_ptr<NodesNotifier> nodes = container.read(nodesProvider);
        auto top = shareObject(new TrafficTopNodesNotifier(withNodeCountries(store->topNodes(), nodes->nodes())));
        // Serves both signals below: new usage changes the ranking, and a changed node list can
        // supply countries that were missing. The store and the node list are held until `top` is
        // deleted and its connections go.
        const auto recompute = [target = top.get(), store, nodes] {
            target->setValue(withNodeCountries(store->topNodes(), nodes->nodes()));
        };
        QObject::connect(revision.get(), &Notifier::changed, top.get(), recompute);
        QObject::connect(nodes.get(), &Notifier::changed, top.get(), recompute);
        return top;
    } };

const Provider<TrafficRecorder> trafficRecorderProvider { "trafficRecorder",
    [](ProviderContainer &container) {
        const std::shared_ptr<MihomoControllerApi> api = container.read(mihomoControllerApiProvider);
        const std::shared_ptr<NodesNotifier> nodes = container.read(nodesProvider);
        TrafficRecorder::FetchReport fetch = [api]() { return api->getConnections(); };
        // Held weakly, so the recorder does not keep the node list alive; once it is gone an empty
        // list is returned, and snapshots are recorded without node identities from it.
        TrafficRecorder::CurrentNodes current = [weak = std::weak_ptr<NodesNotifier>(nodes)]() {
            const auto strong = weak.lock();
            return strong ? strong->nodes() : std::vector<Node> {};
        };
        TrafficRecorder::CurrentProxyNodeIds proxyNodeIds
            = [weak = std::weak_ptr<ProxyNodeIdsNotifier>(container.read(activeProxyNodeIdsProvider))]() {
                  const auto strong = weak.lock();
                  return strong ? strong->value() : std::map<QString, qint64> {};
              };
        auto recorder = shareObject(new TrafficRecorder(container.read(trafficUsageStoreProvider), std::move(fetch),
            std::move(current), container.read(trafficRevisionProvider), systemClock(), std::move(proxyNodeIds)));
        // Reading this provider is what starts the recording. The loop needs no dispose() to end:
        // it finds its QPointer empty at the first tick after the recorder was deleted.
        recorder->start();
        return recorder;
    } };

QCoro::Task<> resetTrafficNodeRanking(ProviderContainer &container)
{
    // Both objects are read before the wait and held by the coroutine, so the container is not
    // touched afterwards.
    const std::shared_ptr<TrafficUsageStore> store = container.read(trafficUsageStoreProvider);
    const std::shared_ptr<ValueNotifier<qint64>> revision = container.read(trafficRevisionProvider);
    co_await store->resetNodeRanking();
    // Follows the finished reset, so the views recompute from the cleared ranking; if the reset
    // throws, the revision stays and the error reaches the caller.
    revision->setValue(revision->value() + 1);
}

} // namespace vesk
