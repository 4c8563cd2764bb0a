// The node-groups page empty and full (one group current), and the group dialog editing a group.
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/node_groups/ui/node_group_dialog.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "client/ui/components/overlay_layer.h"
#include "tools/screenshots/shot_support.h"

namespace vesk::shots {
namespace {

void shootNodeGroups(SceneContext &context)
{
    auto container = context.container;
    std::shared_ptr<NodesNotifier> nodes = container->read(nodesProvider);
    await(nodes->loaded());
    std::shared_ptr<NodeGroupsNotifier> groups = container->read(nodeGroupsProvider);
    await(groups->loaded());

    QuorvelApp app(container);
    openAt(app, context, QStringLiteral("/node-groups"));
    spin(100);
    context.shooter.save(app, context.name(QStringLiteral("node-groups-empty")));

    // Fixture: own nodes and two tested subscriptions.
    struct Row {
        qint64 id;
        const char *name;
        const char *country;
        qint64 ping;
        qint64 latency;
    };
    const Row rows[] = { { 1, "Tokyo Premium 01", "jp", 38, 62 }, { 2, "Osaka 02", "jp", 45, 71 },
        { 3, "Seattle 03", "us", 154, 188 }, { 10, "HK Fast 01", "hk", 24, 44 }, { 11, "HK Fast 02", "hk", 31, 52 },
        { 12, "Singapore 01", "sg", 71, 96 }, { 20, "Frankfurt 01", "de", 182, 231 }, { 21, "London 01", "gb", 160, 0 },
        { 22, "Amsterdam 01", "nl", 140, 175 } };
    std::vector<Json> nodeMaps;
    for (const Row &row : rows) {
        Node node;
        node.id = row.id;
        node.name = QString::fromUtf8(row.name);
        node.country = QString::fromUtf8(row.country);
        node.server = QStringLiteral("%1.example.net").arg(node.country);
        node.port = 443;
        node.protocol = NodeProtocol::trojan;
        node.link = QStringLiteral("trojan://pw-%1@%2:443#n%1").arg(row.id).arg(node.server);
        node.pingLatencyMs = row.ping;
        node.latencyMs = row.latency;
        node.connectionTestedAt = QDateTime::currentDateTimeUtc();
        nodeMaps.push_back(node.toJson());
    }
    std::vector<Json> subscriptionMaps;
    const auto subscription = [&](qint64 id, const QString &name, std::vector<qint64> ids) {
        NodeSubscription record;
        record.id = id;
        record.name = name;
        record.url = QStringLiteral("https://sub.example.net/") + QString::number(id);
        record.nodeIds = std::move(ids);
        subscriptionMaps.push_back(record.toJson());
    };
    subscription(100, QStringLiteral("Asia Express"), { 10, 11, 12 });
    subscription(200, QStringLiteral("Europe Plus"), { 20, 21, 22 });
    await(container->read(nodesCacheProvider)->writeNodeSnapshot(nodeMaps, subscriptionMaps));
    await(nodes->refresh());
    container->read(subscriptionsProvider)->reload();

    const struct {
        const char *name;
        NodeGroupStrategy strategy;
        std::vector<qint64> members;
    } made[] = { { "Asia low latency", NodeGroupStrategy::leastPing, { 1, 2, 10, 11, 12 } },
        { "Streaming failover", NodeGroupStrategy::fallback, { 3, 20, 22, 1 } },
        { "Everything balanced", NodeGroupStrategy::loadBalance, { 1, 2, 3, 10, 11, 12, 20, 22 } } };
    std::optional<NodeGroup> first;
    for (const auto &group : made) {
        NodeGroup value;
        value.name = QString::fromUtf8(group.name);
        value.strategy = group.strategy;
        value.nodeIds = group.members;
        auto create = groups->create(value);
        await(std::move(create));
    }
    const std::vector<NodeGroup> stored = groups->groups();
    if (!stored.empty()) {
        first = stored.front();
        container->read(currentNodeGroupIdProvider)->setValue(first->id);
    }
    spin(150);
    context.shooter.save(app, context.name(QStringLiteral("node-groups-full")));

    if (first) {
        auto dialog = showNodeGroupDialog(*container, app.outlet(), first);
        spin(200);
        context.shooter.save(app, context.name(QStringLiteral("node-group-dialog")));
        for (OverlayLayer *layer : app.findChildren<OverlayLayer *>()) {
            layer->dismiss();
        }
        spin(100);
    }
    auto create = showNodeGroupDialog(*container, app.outlet());
    spin(200);
    context.shooter.save(app, context.name(QStringLiteral("node-group-dialog-new")));
    for (OverlayLayer *layer : app.findChildren<OverlayLayer *>()) {
        layer->dismiss();
    }
    spin(100);

    // The store is shared by every scene and language: leave it as empty as it was found.
    for (const NodeGroup &group : groups->groups()) {
        await(groups->remove(*group.id));
    }
    container->read(currentNodeGroupIdProvider)->setValue(std::nullopt);
    await(container->read(nodesCacheProvider)->writeNodeSnapshot({}, {}));
    await(nodes->refresh());
    container->read(subscriptionsProvider)->reload();
}

const bool registered = registerScene(QStringLiteral("node-groups"), shootNodeGroups);

} // namespace
} // namespace vesk::shots
