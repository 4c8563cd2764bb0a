/*
 * Shows the route of the current connection on a world map, with a one-line text strip over it.
 * rebuild compares keys of the selection and the source; a changed key queues load or loadSource,
 * which look up places asynchronously and store them in the widget. sampleEgress then adds the
 * exits observed through the speed-test port. syncRoute decides whether the route has changed and
 * runs the animations, while updateScene and rebuildStrip turn the stored state into picture and
 * text. Generation counters drop results that a newer request has overtaken.
 */
#include "client/features/dashboard/map/outlet_world_map.h"

#include "client/core/i18n/app_i18n.h"
#include "client/core/mihomo/mihomo_controller_api.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/features/connect/controller/connection_providers.h"
#include "client/features/connect/outlet_geo/outlet_geo_service.h"
#include "client/features/dashboard/map/world_map_canvas.h"
#include "client/features/nodes/state/nodes_providers.h"

#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QVariantAnimation>

#include <set>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {

namespace {

const QColor kGreen = QColor::fromRgba(0xFF22C55E);
const QColor kAmber = QColor::fromRgba(0xFFF59E0B);
const QColor kBlue = QColor::fromRgba(0xFF60A5FA);
const QColor kGrey = QColor::fromRgba(0xFF8A94A8);

QString pointKey(const OutletGeoPoint &point)
{
    // Seventeen significant digits tell any two different doubles apart, so a point that moves
    // even slightly gets a new key.
    return point.ip + u':' + QString::number(point.latitude, 'g', 17) + u':' + QString::number(point.longitude, 'g', 17);
}

} // namespace

QString groupEgressIdentity(const NodeGroup &group)
{
    // A group with an id keeps its identity when its name or members change, for example
    // "group:7". Without an id, name and members stand in, for example "group:HK:3,5", so a
    // changed member list counts as another group.
    if (group.id) {
        return u"group:"_s + QString::number(*group.id);
    }
    QStringList ids;
    for (const qint64 id : group.nodeIds) {
        ids.append(QString::number(id));
    }
    return u"group:"_s + group.name + u':' + ids.join(u',');
}

// Follows the "now" entries from "Proxy" down to the last name. With Proxy → A and A → B, where B
// has no "now", the result is B. A name that has no entry of its own, or an empty "now", also ends
// the walk and is returned as the leaf.
std::optional<QString> activeProxyLeaf(const Json &proxies)
{
    if (!proxies.is_object()) {
        return std::nullopt;
    }
    const auto selection = proxies.find("Proxy");
    if (selection == proxies.end() || !selection->is_object()) {
        return std::nullopt;
    }
    const auto now = selection->find("now");
    if (now == selection->end() || !now->is_string()) {
        return std::nullopt;
    }
    std::optional<QString> name = fromUtf8(now->get<std::string>());
    std::set<QString> visited;
    while (name) {
        // Without the visited set, two groups that select each other would keep this loop running
        // for ever.
        if (!visited.insert(*name).second) {
            return std::nullopt; // a loop of groups
        }
        const auto entry = proxies.find(name->toStdString());
        if (entry != proxies.end() && entry->is_object()) {
            const auto next = entry->find("now");
            if (next != entry->end() && next->is_string() && !next->get<std::string>().empty()) {
                name = fromUtf8(next->get<std::string>());
                continue;
            }
        }
        return name;
    }
    return std::nullopt;
}

OutletWorldMap::OutletWorldMap(ProviderContainer &container, DashboardVm vm, QWidget *parent)
    : OutletWorldMap(container, std::move(vm), Options {}, parent)
{ }

OutletWorldMap::OutletWorldMap(ProviderContainer &container, DashboardVm vm, Options options, QWidget *parent)
    : QWidget(parent)
    , m_container(&container)
    , m_clock(options.clock ? *options.clock : systemClock())
    , m_vm(std::move(vm))
    , m_canvas(new WorldMapCanvas(this))
    , m_strip(new QLabel(this))
    , m_pollTimer(new QTimer(this))
    , m_reveal(new QVariantAnimation(this))
    , m_flow(new QVariantAnimation(this))
{
    setObjectName(u"dashboard-outlet-map"_s);
    m_strip->setObjectName(u"dashboard-outlet-map-strip"_s);
    m_strip->setTextFormat(Qt::RichText);
    // The strip overlaps the canvas, so mouse events have to pass through it.
    m_strip->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_strip->setStyleSheet(u"background: transparent;"_s);

    for (QVariantAnimation *animation : { m_reveal, m_flow }) {
        animation->setStartValue(0.0);
        animation->setEndValue(1.0);
        connect(animation, &QVariantAnimation::valueChanged, this, [this] { updateScene(); });
    }
    m_reveal->setDuration(3200);
    m_flow->setDuration(2400);
    // A loop count of -1 repeats the flow until stop() is called.
    m_flow->setLoopCount(-1);
    // finished comes only when the reveal reaches its end, not when stop() cuts it short, so the
    // flow never starts on a half-drawn route.
    connect(m_reveal, &QVariantAnimation::finished, this, [this] {
        if (isConnected() && m_routeKey) {
            m_flow->start();
        }
    });

    m_pollTimer->setInterval(4000);
    connect(m_pollTimer, &QTimer::timeout, this, &OutletWorldMap::pollTick);
    // With this option off no tick comes from the timer, and polling happens only if pollTick is
    // called directly.
    if (options.pollTimer) {
        m_pollTimer->start();
    }
    // The proxy port is part of the source key, so a changed port makes rebuild look the source up
    // again.
    connect(m_container->read(sourceGeoProxyPortProvider).get(), &Notifier::changed, this, [this] { rebuild(); });
    rebuild();
}

OutletWorldMap::~OutletWorldMap()
{
    // Raising the generation marks a load still waiting as outdated; the coroutines also hold a
    // QPointer, which they test before touching members after a wait.
    ++m_loadGeneration;
    m_pollTimer->stop();
    m_reveal->stop();
    m_flow->stop();
}

void OutletWorldMap::setVm(DashboardVm vm)
{
    const bool wasConnected = isConnected();
    m_vm = std::move(vm);
    // The route depends on the connection state here, so it is synced only when that state flips.
    // A changed node or group is picked up by rebuild through the selection key.
    if (wasConnected != isConnected()) {
        syncRoute();
    }
    rebuild();
}

bool OutletWorldMap::isConnected() const
{
    return m_vm.status == MihomoStatus::connected;
}

bool OutletWorldMap::balancesLoad() const
{
    return m_vm.group && m_vm.group->strategy == NodeGroupStrategy::loadBalance;
}

std::optional<qint64> OutletWorldMap::port(bool speedTest) const
{
    // Providers are not read from a disposed container; callers see the same empty result as for
    // an unset port.
    if (m_container->isDisposed()) {
        return std::nullopt;
    }
    return (speedTest ? m_container->read(speedTestProxyPortProvider) : m_container->read(sourceGeoProxyPortProvider))
        ->value();
}

void OutletWorldMap::pollTick()
{
    if (!isConnected()) {
        return;
    }
    // Only connected ticks count. At 4 seconds a tick, a group is checked on every tick and a
    // single node on every fifth (20 seconds), like the source.
    ++m_pollCount;
    if (m_vm.group || m_pollCount % 5 == 0) {
        load(false);
    }
    if (m_pollCount % 5 == 0) {
        loadSource();
    }
    // Exits are sampled every fifteenth tick (60 seconds), or every fifth while none is known.
    // Fifteen is also a multiple of five, so the else keeps one tick from sampling twice.
    if (m_pollCount % 15 == 0) {
        sampleEgress(1);
    } else if (m_egresses.empty() && m_pollCount % 5 == 0) {
        sampleEgress(1);
    }
}

void OutletWorldMap::rebuild()
{
    // Safe to call often: lookups are queued only when a key differs from the stored one, while
    // strip and scene are refreshed each time.
    const std::optional<qint64> sourcePort = port(false);
    const QString sourceKey = QString::number(int(m_vm.status)) + u':' + QString::number(int(m_vm.tunnelMode)) + u':'
        + (sourcePort ? QString::number(*sourcePort) : u"null"_s);
    if (m_sourceKey != sourceKey) {
        m_sourceKey = sourceKey;
        // An answer still under way belongs to the old status, mode or port; the raised generation
        // makes loadSource discard it.
        ++m_sourceGeneration;
        m_sourcePoint.reset();
        // The lookup waits for the event loop because loadSource itself ends in rebuild. With this
        // as context, the call is dropped if the widget is gone by then.
        QTimer::singleShot(0, this, [this] { loadSource(); });
    }
    const auto idText = [](const auto &value) { return value ? QString::number(*value) : u"null"_s; };
    // The key joins connection state, node, group and front node; connected with node 12 alone it
    // reads "1:12:null:null". A change to any of them loads with clear set.
    const QString selectionKey = (isConnected() ? u"1:"_s : u"0:"_s)
        + idText(m_vm.node ? std::optional<qint64>(m_vm.node->id) : std::nullopt) + u':'
        + idText(m_vm.group ? m_vm.group->id : std::nullopt) + u':'
        + idText(m_vm.frontNode ? std::optional<qint64>(m_vm.frontNode->id) : std::nullopt);
    if (m_selectionKey != selectionKey) {
        m_selectionKey = selectionKey;
        QTimer::singleShot(0, this, [this] { load(true); });
    }
    rebuildStrip();
    updateScene();
}

void OutletWorldMap::resetSampled()
{
    // Clears what depends on the chosen node. The source point stays, as it has its own key and
    // lookup, and the leaf fields are left to the callers.
    m_nodePoint.reset();
    m_egressIdentity.reset();
    m_latestEgressIp.reset();
    m_frontPoint.reset();
    m_egresses.clear();
    m_resolved = false;
}

QCoro::Task<> OutletWorldMap::load(bool clear)
{
    // The widget can be destroyed during any co_await below, so self must be tested after each one
    // before a member is used.
    QPointer<OutletWorldMap> self(this);
    const qint64 generation = ++m_loadGeneration;
    // This copy lives in the coroutine frame: setVm may replace m_vm during a wait, yet the
    // reference `group` below stays valid and the whole load works on one state.
    const DashboardVm vm = m_vm;
    if (vm.status != MihomoStatus::connected) {
        // Makes a sampling run in progress stop at its next check instead of storing an exit for
        // the ended connection.
        ++m_egressGeneration;
        m_leafName.reset();
        m_leafNodeId.reset();
        resetSampled();
        syncRoute();
        rebuild();
        co_return;
    }
    // A new selection removes the old points before the lookups begin. A poll passes false and
    // leaves them on screen until the new results replace them.
    if (clear) {
        ++m_egressGeneration;
        m_leafName.reset();
        m_leafNodeId.reset();
        resetSampled();
        syncRoute();
        rebuild();
    }
    std::shared_ptr<OutletGeoService> geo = m_container->read(outletGeoServiceProvider);
    std::optional<Node> node = vm.node;
    std::optional<QString> leaf;
    std::optional<qint64> leafId;
    const std::optional<NodeGroup> &group = vm.group;
    if (group) {
        try {
            std::shared_ptr<MihomoControllerApi> api = m_container->read(mihomoControllerApiProvider);
            const Json proxies = co_await api->getProxies();
            if (!self || generation != m_loadGeneration) {
                co_return;
            }
            const std::optional<QString> active = activeProxyLeaf(proxies);
            std::optional<QString> chosen = active;
            const std::map<QString, qint64> proxyIds = m_container->read(activeProxyNodeIdsProvider)->value();
            // A balancing group spreads its connections over its members, so the leaf comes from
            // the connections report. Without a match the previous leaf is kept, which stops the
            // node from changing on an idle poll; the active leaf is the last resort.
            if (group->strategy == NodeGroupStrategy::loadBalance) {
                try {
                    const Json report = co_await api->getConnections();
                    if (!self || generation != m_loadGeneration) {
                        co_return;
                    }
                    const std::set<qint64> members(group->nodeIds.begin(), group->nodeIds.end());
                    chosen = latestGroupConnectionLeaf(report, m_container->read(activeProxyNodeIdsProvider)->value(), members);
                    if (!chosen) {
                        chosen = m_leafName ? m_leafName : active;
                    }
                } catch (...) {
                    // Caught here so that a failed connections report costs only the fresh choice;
                    // the outer handler would drop the node altogether.
                    if (!self) {
                        co_return;
                    }
                    chosen = m_leafName ? m_leafName : active;
                }
            }
            leaf = chosen;
            const NodeList nodes = m_container->read(nodesProvider)->nodes();
            if (chosen) {
                const auto id = proxyIds.find(*chosen);
                if (id != proxyIds.end()) {
                    leafId = id->second;
                }
            }
            // Ends a poll early when the leaf is the same. The test for m_nodePoint matters: a
            // node whose place was not found goes on and is looked up again on the next tick.
            if (!clear && chosen == m_leafName && leafId == m_leafNodeId && m_nodePoint) {
                co_return; // nothing has changed
            }
            const std::set<qint64> members(group->nodeIds.begin(), group->nodeIds.end());
            std::vector<const Node *> matches;
            for (const Node &candidate : nodes) {
                if (!members.contains(candidate.id)) {
                    continue;
                }
                // The id decides when it is known; the name is used only without one, and only
                // among the group's members.
                if (leafId ? candidate.id == *leafId : (chosen && candidate.name == *chosen)) {
                    matches.push_back(&candidate);
                }
            }
            // Names can repeat within a group. With two matches the node stays empty rather than
            // being a guess.
            node = matches.size() == 1 ? std::optional<Node>(*matches.front()) : std::nullopt;
        } catch (...) {
            if (!self) {
                co_return;
            }
            // If the controller cannot be asked, the load goes on without a node, and the group's
            // own identity is used below.
            node.reset();
        }
    }

    // Both servers at the same time.
    auto nodeLookup = geo->resolve(node ? node->server : QString());
    // A missing front node is passed as an empty server, as is a missing node above, so one path
    // serves all cases.
    auto frontLookup = geo->resolve(vm.frontNode ? vm.frontNode->server : QString());
    const std::optional<OutletGeoPoint> nodePoint = co_await std::move(nodeLookup);
    const std::optional<OutletGeoPoint> frontPoint = co_await std::move(frontLookup);
    // Both waits are over here; the container is checked too because the code below reads from it.
    if (!self || generation != m_loadGeneration || m_container->isDisposed()) {
        co_return;
    }

    if (group && group->id && node && !node->link.isEmpty()) {
        // The pair of group and link, for example "7:" followed by the link, is remembered so that
        // a poll with the same node does not write to storage again.
        const QString saved = QString::number(*group->id) + u':' + node->link;
        if (m_savedGroupLink != saved) {
            m_savedGroupLink = saved;
            // The group preflight reads this to order the members for the next connect; not waited for.
            m_container->read(appStorageProvider)
                ->box()
                .put(u"group_preflight_last_link_"_s + QString::number(*group->id), Json(node->link.utf8().toStdString()));
        }
    }

    // This is the key under which exits are recorded and read back. A balancing group uses its
    // own, since its exits belong to different members. A single node includes server and link, so
    // editing either starts a separate list. A group without a clear node falls back to the group.
    std::optional<QString> identity;
    if (group && group->strategy == NodeGroupStrategy::loadBalance) {
        identity = groupEgressIdentity(*group);
    } else if (node) {
        identity = QString::number(node->id) + u':' + node->server + u':' + node->link;
    } else if (group) {
        identity = groupEgressIdentity(*group);
    }
    // There is no wait between these assignments, so node, exits and leaf change together.
    // sampleEgress comes last because it needs the new m_egressIdentity.
    m_nodePoint = nodePoint;
    m_egressIdentity = identity;
    m_frontPoint = frontPoint;
    m_egresses = geo->observedEgresses(identity);
    m_latestEgressIp = geo->latestEgressIp(identity);
    m_resolved = true;
    m_leafName = leaf;
    m_leafNodeId = leafId;
    rebuild();
    syncRoute();
    sampleEgress(3);
}

QCoro::Task<> OutletWorldMap::loadSource()
{
    QPointer<OutletWorldMap> self(this);
    if (m_container->isDisposed()) {
        co_return;
    }
    // The newest call wins: an earlier lookup that finishes later finds a different generation and
    // leaves the point alone.
    const qint64 generation = ++m_sourceGeneration;
    const std::optional<qint64> sourcePort = m_vm.isActive() ? port(false) : std::nullopt;
    // True in every state but disconnected, unless the mode is the system proxy; thus it also
    // holds when the port is not used.
    const bool tun = m_vm.status != MihomoStatus::disconnected && m_vm.tunnelMode != TunnelMode::systemProxy;
    std::shared_ptr<OutletGeoService> geo = m_container->read(outletGeoServiceProvider);
    const std::optional<ListenerCredentials> login = m_container->read(sourceGeoProxyCredentialsProvider)->value();
    const std::optional<OutletGeoPoint> point
        = co_await geo->resolveSource(sourcePort ? std::optional<int>(int(*sourcePort)) : std::nullopt, tun, login);
    if (!self || generation != m_sourceGeneration) {
        co_return;
    }
    m_sourcePoint = point;
    rebuild();
    syncRoute();
}

QCoro::Task<> OutletWorldMap::sampleEgress(int samples)
{
    QPointer<OutletWorldMap> self(this);
    const std::optional<qint64> speedPort = port(true);
    // Only one run at a time, since m_sampling spans the waits. A call refused for that reason is
    // made up for at the end of the running one.
    if (m_sampling || !isConnected() || !m_egressIdentity || !speedPort) {
        co_return;
    }
    m_sampling = true;
    const qint64 generation = m_egressGeneration;
    const QString identity = *m_egressIdentity;
    std::shared_ptr<OutletGeoService> geo = m_container->read(outletGeoServiceProvider);
    const std::optional<ListenerCredentials> login = m_container->read(speedTestProxyCredentialsProvider)->value();
    try {
        // Samples are 350 ms apart, with no wait before the first. Taking several gives an outlet
        // that changes its address a chance to show more than one exit.
        for (int i = 0; i < samples; ++i) {
            if (i > 0) {
                co_await m_clock.sleep(350ms);
                if (!self) {
                    co_return;
                }
            }
            const std::optional<OutletGeoPoint> point = co_await geo->resolveEgress(int(*speedPort), login);
            if (!self) {
                co_return;
            }
            // The connection, selection or identity may have changed during the request, and the
            // result would then be recorded under the wrong key.
            if (!isConnected() || m_egressGeneration != generation || m_egressIdentity != identity) {
                break;
            }
            if (point) {
                m_egresses = geo->recordEgress(identity, *point);
                m_latestEgressIp = point->ip;
                rebuild();
                syncRoute();
            }
        }
    } catch (...) {
        if (!self) {
            co_return;
        }
    }
    // Reached after a break or an exception as well, otherwise no later run could start.
    m_sampling = false;
    // load may have set a new identity while this run blocked its sampling, so that sampling is
    // started now.
    if (isConnected() && m_egressIdentity && *m_egressIdentity != identity) {
        sampleEgress(3);
    }
}

void OutletWorldMap::syncRoute()
{
    if (!isConnected()) {
        resetRoute();
        return;
    }
    const bool balance = balancesLoad();
    // The order is the travel order: source, front node, node, exits. While balancing, the node is
    // left out because no single member stands for the group.
    std::vector<OutletGeoPoint> points;
    if (m_sourcePoint) {
        points.push_back(*m_sourcePoint);
    }
    if (m_frontPoint) {
        points.push_back(*m_frontPoint);
    }
    if (m_nodePoint && !balance) {
        points.push_back(*m_nodePoint);
    }
    for (const OutletGeoPoint &exit : m_egresses) {
        // An exit with the node's own IP is the same place and is not added twice: source S, node
        // N and exits N and E give S → N → E.
        if (balance || !m_nodePoint || exit.ip != m_nodePoint->ip) {
            points.push_back(exit);
        }
    }
    if (points.size() < 2) {
        resetRoute();
        return;
    }
    QStringList keys;
    for (const OutletGeoPoint &point : points) {
        keys.append(pointKey(point));
    }
    const QString key = keys.join(u"→"_s);
    // Polls often find the same route; only a different key replays the reveal.
    if (m_routeKey != key) {
        m_routeKey = key;
        m_flow->stop();
        m_reveal->stop();
        m_reveal->start();
        updateScene();
    }
}

void OutletWorldMap::resetRoute()
{
    // Without a key revealValue gives 0 even after a finished reveal, and the same route plays
    // again when it returns.
    m_routeKey.reset();
    m_flow->stop();
    m_reveal->stop();
    updateScene();
}

double OutletWorldMap::revealValue() const
{
    // A finished animation no longer runs, but its time stands at the full duration, so the route
    // stays fully drawn at 1. A route that is absent or was stopped early gives 0.
    return m_reveal->state() == QAbstractAnimation::Running ? m_reveal->currentValue().toDouble()
        : (m_routeKey && m_reveal->currentTime() >= m_reveal->duration() ? 1.0 : 0.0);
}

double OutletWorldMap::flowValue() const
{
    return m_flow->state() == QAbstractAnimation::Running ? m_flow->currentValue().toDouble() : 0.0;
}

void OutletWorldMap::updateScene()
{
    // Runs on each animation step as well as on state changes. While not connected the points stay
    // empty, whatever the members still hold.
    RouteScene scene;
    if (isConnected()) {
        scene.source = m_sourcePoint;
        scene.node = m_nodePoint;
        scene.egresses = m_egresses;
        scene.front = m_frontPoint;
    }
    scene.loadBalance = balancesLoad();
    scene.latestIp = m_latestEgressIp;
    scene.reveal = revealValue();
    scene.flow = flowValue();
    scene.sourceLabel = AppI18n::pickCurrent("Source", "源");
    scene.frontLabel = AppI18n::pickCurrent("Front", "前置");
    scene.relayLabel = AppI18n::pickCurrent("Relay", "中转");
    scene.nodeLabel = AppI18n::pickCurrent("Node", "节点");
    scene.recentNodeLabel = AppI18n::pickCurrent("Recent node", "最近节点");
    scene.exitLabel = AppI18n::pickCurrent("Exit", "落地");
    scene.direction = layoutDirection();
    m_canvas->setScene(std::move(scene));
    Q_EMIT stateChanged();
}

void OutletWorldMap::rebuildStrip()
{
    struct Entry {
        QString label;
        QString name;
        QColor color;
    };
    std::vector<Entry> entries;
    if (isConnected()) {
        const bool balance = balancesLoad();
        std::optional<OutletGeoPoint> current;
        // The exit shown is the one with the latest IP; if none matches, the last in the list is
        // taken.
        for (const OutletGeoPoint &exit : m_egresses) {
            if (m_latestEgressIp && exit.ip == *m_latestEgressIp) {
                current = exit;
                break;
            }
        }
        if (!current && !m_egresses.empty()) {
            current = m_egresses.back();
        }
        const bool relay = !balance && outletNodeIsRelay(m_nodePoint, m_egresses);
        if (m_sourcePoint) {
            entries.push_back({ AppI18n::pickCurrent("Source", "源"), m_sourcePoint->name(), kGreen });
        }
        if (m_frontPoint) {
            entries.push_back({ AppI18n::pickCurrent("Front", "前置"), m_frontPoint->name(), kAmber });
        }
        if (m_nodePoint && !balance) {
            // The node is a relay only if traffic leaves elsewhere. Otherwise it is labelled as
            // the exit once an exit is known, and as plain node before that.
            if (relay && (!current || current->ip != m_nodePoint->ip)) {
                entries.push_back({ AppI18n::pickCurrent("Relay", "中转"), m_nodePoint->name(), kAmber });
            } else {
                entries.push_back(
                    { current ? AppI18n::pickCurrent("Exit", "落地") : AppI18n::pickCurrent("Node", "节点"),
                        m_nodePoint->name(), kBlue });
            }
        }
        // If node and current exit share an IP, the entry above already covers both. While
        // balancing no node entry exists, so the exit is always added.
        if (current && !(!balance && m_nodePoint && current->ip == m_nodePoint->ip)) {
            const QString label = balance || m_egresses.size() >= 2 ? AppI18n::pickCurrent("Recent exit", "最近落地")
                                                                    : AppI18n::pickCurrent("Exit", "落地");
            entries.push_back({ label, current->name(), kBlue });
        }
    }

    const bool rtl = layoutDirection() == Qt::RightToLeft;
    QFont font = m_strip->font();
    QString html;
    QString plain;
    if (entries.empty()) {
        font.setPixelSize(10);
        font.setWeight(QFont::Normal);
        if (!isConnected()) {
            plain = AppI18n::pickCurrent("Connect to show node cities", "连接后显示节点城市");
        } else if (m_resolved) {
            plain = AppI18n::pickCurrent("Node IP city unavailable", "节点 IP 城市位置暂不可用");
        } else {
            plain = AppI18n::pickCurrent("Locating exit node", "正在定位出口节点");
        }
        html = u"<span style=\"color:%1\">%2</span>"_s.arg(kGrey.name(), plain.toHtmlEscaped());
    } else {
        font.setPixelSize(11);
        QFont strong = font;
        strong.setWeight(QFont::DemiBold);
        // Names are drawn in weight 600, so they are measured with the DemiBold font; the
        // separators use the normal one.
        const QFontMetrics strongMetrics(strong);
        const QFontMetrics metrics(font);
        // The route reads from source to exit: to the right, or to the left right to left.
        const QString arrow = rtl ? u"←"_s : u"→"_s;
        const QString separatorText = u"  "_s + arrow + u"  "_s;
        // One line: pieces are added while they fit; the piece that does not is cut with an ellipsis.
        int room = std::max(40, width() - 24);
        for (std::size_t i = 0; i < entries.size() && room > 0; ++i) {
            if (i > 0) {
                const int separatorWidth = metrics.horizontalAdvance(separatorText);
                if (separatorWidth >= room) {
                    html += u"<span style=\"color:%1\">…</span>"_s.arg(kGrey.name());
                    break;
                }
                // Rich text collapses ordinary spaces, hence the non-breaking ones; the width was
                // measured with the same number of plain spaces.
                html += u"<span style=\"color:%1\">&nbsp;&nbsp;%2&nbsp;&nbsp;</span>"_s.arg(kGrey.name(), arrow);
                room -= separatorWidth;
            }
            const QString text = entries[i].label + u": "_s + entries[i].name;
            const QString shown = strongMetrics.elidedText(text, Qt::ElideRight, room);
            // Both values go into one arg call, so a "%1" or "%2" inside a name is not taken for a
            // placeholder. Escaping keeps markup characters in names as text.
            html += u"<span style=\"color:%1; font-weight:600\">%2</span>"_s.arg(entries[i].color.name(), shown.toHtmlEscaped());
            room -= strongMetrics.horizontalAdvance(shown);
            if (shown != text) {
                break;
            }
        }
        plain.clear();
        // The plain text holds the whole route even where the visible line was cut; stripText
        // returns it.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            plain += (i > 0 ? separatorText : QString()) + entries[i].label + u": "_s + entries[i].name;
        }
    }
    // The font must be set before adjustSize, and placeStrip needs the resulting width.
    m_strip->setFont(font);
    m_strip->setProperty("plainText", plain);
    m_strip->setText(html);
    m_strip->adjustSize();
    placeStrip();
}

void OutletWorldMap::placeStrip()
{
    // The strip starts where a line of text starts: the top left corner, or the top right right to left.
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // AlignAbsolute stops Qt from mirroring left and right again in a right-to-left layout.
    m_strip->setAlignment(Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    // Right to left, a strip 150 wide in a widget 400 wide starts at 400 - 12 - 150 = 238.
    m_strip->move(rtl ? width() - 12 - m_strip->width() : 12, 10);
}

QString OutletWorldMap::stripText() const
{
    return m_strip->property("plainText").toString();
}

void OutletWorldMap::changeEvent(QEvent *event)
{
    // Labels are picked when strip and scene are built, so a new language or direction needs both
    // built again.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LayoutDirectionChange) {
        rebuildStrip();
        updateScene();
    }
    QWidget::changeEvent(event);
}

void OutletWorldMap::resizeEvent(QResizeEvent *event)
{
    m_canvas->setGeometry(rect());
    // Where the line is cut depends on the width, as does the strip's place in a right-to-left
    // layout.
    rebuildStrip();
    QWidget::resizeEvent(event);
}

} // namespace vesk
