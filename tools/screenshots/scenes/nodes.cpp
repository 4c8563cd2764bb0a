// The nodes page: empty, a full table with every protocol and risk level, the subscriptions tab, the
// add-node menu, the import dialog with its preview and the QR dialog.
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/core/storage/local_store.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/add_node_menu.h"
#include "client/features/nodes/ui/node_link_actions.h"
#include "client/features/nodes/ui/nodes_screen.h"
#include "client/features/nodes/ui/nodes_table.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "client/platform/runner_link.h"
#include "engine/in_memory_messenger.h"
#include "tools/screenshots/shot_support.h"

#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTimer>

namespace vesk::shots {
namespace {

struct Fixture {
    const char *name;
    const char *country;
    NodeProtocol protocol;
    const char *link;
    NodeIpType ipType;
    std::optional<int> risk;
    qint64 ping;
    qint64 latency;
};

std::vector<Node> fixtureNodes()
{
    const std::vector<Fixture> rows {
        { "Tokyo Premium 01", "jp", NodeProtocol::vlessVision,
            "vless://"
            "6b1d0c1e-5a51-4f53-9f39-1c9c2a9d0a11@jp1.example.net:443?security=tls&flow=xtls-rprx-vision#Tokyo%"
            "20Premium%2001",
            NodeIpType::idc, 4, 38, 62 },
        { "Singapore Reality", "sg", NodeProtocol::vlessReality,
            "vless://"
            "6b1d0c1e-5a51-4f53-9f39-1c9c2a9d0a12@sg.example.net:443?security=reality&pbk=Zx1#Singapore%20Reality",
            NodeIpType::home, 18, 71, 96 },
        { "Los Angeles Trojan", "us", NodeProtocol::trojan, "trojan://secret@la.example.net:443#Los%20Angeles%20Trojan",
            NodeIpType::idc, 31, 154, 188 },
        { "Frankfurt VMess", "de", NodeProtocol::vmess,
            "vmess://eyJhZGQiOiJmcmEuZXhhbXBsZS5uZXQifQ==", NodeIpType::iplc, 47, 182, 231 },
        { "Hong Kong HY2", "hk", NodeProtocol::hysteria2, "hysteria2://pass@hk.example.net:8443#Hong%20Kong%20HY2",
            NodeIpType::home, 62, 24, 44 },
        { "Seoul TUIC", "kr", NodeProtocol::tuic, "tuic://uuid:pass@kr.example.net:443#Seoul%20TUIC", NodeIpType::idc,
            88, 52, 0 },
        { "London SS", "uk", NodeProtocol::shadowsocks, "ss://YWVzLTI1Ni1nY206cGFzcw@uk.example.net:8388#London%20SS",
            NodeIpType::unknown, std::nullopt, 0, 0 },
        { "Paris SSR", "fr", NodeProtocol::shadowsocksR, "ssr://cGFyaXMuZXhhbXBsZS5uZXQ6ODM4ODo", NodeIpType::idc, 12,
            -1, -1 },
        { "Amsterdam SOCKS5", "nl", NodeProtocol::socks5, "socks5://user:pass@ams.example.net:1080#Amsterdam",
            NodeIpType::idc, 22, 130, 142 },
        { "Toronto HTTP", "ca", NodeProtocol::http, "http://user:pass@yyz.example.net:8080#Toronto", NodeIpType::home,
            35, 160, 175 },
        { "Sydney Snell", "au", NodeProtocol::snell, "snell://psk@syd.example.net:443#Sydney", NodeIpType::idc, 57, 210,
            260 },
        { "Taipei AnyTLS", "tw", NodeProtocol::anyTls, "anytls://pass@tpe.example.net:443#Taipei", NodeIpType::home, 8,
            30, 41 },
        { "Mumbai Mieru", "in", NodeProtocol::mieru, "mieru://user:pass@bom.example.net:2999#Mumbai", NodeIpType::idc,
            76, 240, 305 },
        { "São Paulo Sudoku", "br", NodeProtocol::sudoku, "sudoku://key@gru.example.net:443#Sao%20Paulo",
            NodeIpType::idc, 49, 280, 330 },
        { "Zurich MASQUE", "ch", NodeProtocol::masque, "masque://token@zrh.example.net:443#Zurich", NodeIpType::home,
            15, 95, 120 },
        { "Stockholm TrustTunnel", "se", NodeProtocol::trustTunnel,
            "trusttunnel://user:pass@arn.example.net:443#Stockholm", NodeIpType::idc, 27, 110, 131 },
        { "Dubai SSH", "ae", NodeProtocol::ssh, "ssh://root@dxb.example.net:22#Dubai", NodeIpType::idc, 93, 190, 0 },
        { "Istanbul WireGuard", "tr", NodeProtocol::wireGuard, "wireguard://key@ist.example.net:51820#Istanbul",
            NodeIpType::home, 66, 140, 165 },
    };
    std::vector<Node> nodes;
    qint64 id = 1;
    for (const Fixture &row : rows) {
        Node node;
        node.id = id++;
        node.name = QString::fromUtf8(row.name);
        node.country = QString::fromUtf8(row.country);
        node.protocol = row.protocol;
        node.link = QString::fromUtf8(row.link);
        node.server = node.link.toString().section(QLatin1Char('@'), 1).section(QLatin1Char(':'), 0, 0);
        if (node.server.isEmpty()) {
            node.server = QStringLiteral("203.0.113.%1").arg(node.id);
        }
        node.port = 443;
        node.ipType = row.ipType;
        node.riskScore = row.risk;
        node.pingLatencyMs = row.ping;
        node.latencyMs = row.latency;
        node.status = row.latency > 0 ? NodeStatus::active
            : row.latency == 0        ? NodeStatus::unreachable
                                      : NodeStatus::unknown;
        nodes.push_back(node);
    }
    nodes[7].status = NodeStatus::expired;
    return nodes;
}

std::vector<Node> subscriptionNodes(qint64 firstId)
{
    const QStringList names { QStringLiteral("US West 01"), QStringLiteral("US West 02"), QStringLiteral("Japan 01"),
        QStringLiteral("Japan 02"), QStringLiteral("Germany 01") };
    const QStringList countries { QStringLiteral("us"), QStringLiteral("us"), QStringLiteral("jp"),
        QStringLiteral("jp"), QStringLiteral("de") };
    std::vector<Node> nodes;
    for (int i = 0; i < names.size(); ++i) {
        Node node;
        node.id = firstId + i;
        node.name = names[i];
        node.country = countries[i];
        node.protocol = i % 2 ? NodeProtocol::trojan : NodeProtocol::vlessReality;
        node.server = QStringLiteral("edge%1.provider.example").arg(i + 1);
        node.port = 443;
        node.link = QStringLiteral("trojan://pw@%1:443#%2").arg(node.server, names[i]);
        node.ipType = i % 3 ? NodeIpType::idc : NodeIpType::home;
        node.riskScore = 10 + i * 14;
        node.pingLatencyMs = 40 + i * 35;
        node.latencyMs = 60 + i * 45;
        node.status = NodeStatus::active;
        nodes.push_back(node);
    }
    return nodes;
}

Json subscriptionMap(qint64 id, const QString &name, const QString &url, const std::vector<Node> &nodes,
    std::optional<QDateTime> updated)
{
    NodeSubscription subscription;
    subscription.id = id;
    subscription.name = name;
    subscription.url = url;
    for (const Node &node : nodes) {
        subscription.nodeIds.push_back(node.id);
    }
    subscription.updatedAt = updated;
    return subscription.toJson();
}

// An empty node list with the scene's own messenger (the store outlives one run of a scene, so every run starts
// from an empty list); set up before the app is made, as the app reads them when it starts.
void prepareEmptyNodes(SceneContext &context, InMemoryMessenger &messenger)
{
    context.container->overrideWith(runnerMessengerProvider, borrowMessenger(messenger.appEnd()));
    await(localStore().openBox(QStringLiteral("nodes_cache")));
    await(localStore().openBox(QStringLiteral("subscriptions")));
    await(context.container->read(nodesCacheProvider)->writeNodeSnapshot({}, {}));
}

// The app shown at the scene's size on the nodes page.
void showNodesPage(SceneContext &context, QuorvelApp &app)
{
    app.resize(context.size);
    app.show();
    spin(100);
    await(app.router()->go(QStringLiteral("/nodes")));
    app.outlet()->finishChange();
    spin(200);
}

void shootNodes(SceneContext &context)
{
    auto container = context.container;
    static InMemoryMessenger messenger;
    prepareEmptyNodes(context, messenger);
    QuorvelApp app(container);
    showNodesPage(context, app);
    context.shooter.save(app, context.name(QStringLiteral("nodes-empty")));

    // Fixture data: one node of every protocol with every risk level, and two subscriptions.
    std::vector<Node> nodes = fixtureNodes();
    const std::vector<Node> first = subscriptionNodes(100);
    const std::vector<Node> second = subscriptionNodes(200);
    std::vector<Node> all = nodes;
    all.insert(all.end(), first.begin(), first.end());
    all.insert(all.end(), second.begin(), second.end());
    const QDateTime updated(QDate(2025, 3, 3), QTime(9, 5));
    await(container->read(nodesCacheProvider)
              ->writeNodeSnapshot(nodeMaps(all),
                  { subscriptionMap(1741000000000000, QStringLiteral("Provider Premium"),
                        QStringLiteral("https://sub.example.com/api/v1/client?token=abc"), first, updated),
                      subscriptionMap(1741000000000001, QStringLiteral("Backup Line"),
                          QStringLiteral("https://backup.example.org/sub"), second, std::nullopt) }));
    await(container->read(nodesProvider)->refresh());
    container->read(subscriptionsProvider)->reload();
    container->read(nodesProvider)->setNodes(all);
    container->read(currentNodeIdProvider)->setValue(1);
    spin(200);
    auto *page = app.outlet()->currentPage();
    if (auto *screen = qobject_cast<NodesScreen *>(page)) {
        screen->myNodesTable()->model()->clickRow(2, false, false);
        screen->myNodesTable()->model()->clickRow(3, false, true);
    }
    spin(100);
    context.shooter.save(app, context.name(QStringLiteral("nodes-table")));
    // A row's menu: only its delete entry in red.
    if (auto *screen = qobject_cast<NodesScreen *>(page)) {
        NodesTable *table = screen->myNodesTable();
        NodesTableList *list = table->list();
        const QPoint at = table->rowRect(table->model()->visibleNode(2).id).topLeft() + QPoint(260, 27);
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), QPointF(list->viewport()->mapToGlobal(at)),
            Qt::RightButton, Qt::RightButton, Qt::NoModifier);
        QCoreApplication::sendEvent(list->viewport(), &press);
        spin(150);
        if (QMenu *rowMenu = list->contextMenu()) {
            context.shooter.save(*rowMenu, context.name(QStringLiteral("nodes-row-menu")));
            rowMenu->close();
        }
        spin(50);
    }

    await(app.router()->go(QStringLiteral("/nodes?tab=subscriptions")));
    app.outlet()->finishChange();
    spin(200);
    // The same page stays for a change of query only; the tab follows the location when the page is built.
    await(app.router()->go(QStringLiteral("/home")));
    app.outlet()->finishChange();
    await(app.router()->go(QStringLiteral("/nodes?tab=subscriptions")));
    app.outlet()->finishChange();
    spin(200);
    context.shooter.save(app, context.name(QStringLiteral("nodes-subscriptions")));

    await(app.router()->go(QStringLiteral("/home")));
    app.outlet()->finishChange();
    await(app.router()->go(QStringLiteral("/nodes")));
    app.outlet()->finishChange();
    spin(200);
    page = app.outlet()->currentPage();
    auto *menu = page->findChild<AddNodeMenu *>(QStringLiteral("add-node-menu"));
    if (menu) {
        menu->click();
        spin(150);
        if (menu->menu()) {
            context.shooter.save(*menu->menu(), context.name(QStringLiteral("nodes-add-menu")));
            menu->menu()->close();
        }
    }

    auto dialog = showAddNodeDialog(*container, page,
        QStringLiteral("trojan://secret@la.example.net:443?sni=la.example.net#Los%20Angeles%2002\n"
                       "hysteria2://pass@hk.example.net:8443?sni=hk.example.net#Hong%20Kong%2003\n"
                       "ss://YWVzLTI1Ni1nY206cGFzcw@uk.example.net:8388#London%2002"));
    spin(200);
    context.shooter.save(app, context.name(QStringLiteral("nodes-import-dialog")));
    if (auto *close = app.findChild<QWidget *>(QStringLiteral("node-import-cancel"))) {
        QMetaObject::invokeMethod(close, "click");
    }
    spin(100);

    auto qr = showNodeLinkQr(page, nodes.front());
    spin(200);
    context.shooter.save(app, context.name(QStringLiteral("nodes-qr-dialog")));
    if (auto *close = app.findChild<QWidget *>(QStringLiteral("node-qr-close"))) {
        QMetaObject::invokeMethod(close, "click");
    }
    spin(100);
    container->read(nodesProvider)->dispose();
}

// The import-links dialog as a user fills it: three links typed one after the other, then a paste of many; the
// dialog grows with its preview and keeps its buttons in view.
void shootImportLinks(SceneContext &context)
{
    auto container = context.container;
    static InMemoryMessenger messenger;
    prepareEmptyNodes(context, messenger);
    QuorvelApp app(container);
    showNodesPage(context, app);
    QWidget *page = app.outlet()->currentPage();
    auto dialog = showAddNodeDialog(*container, page);
    spin(150);
    auto *links = app.findChild<QPlainTextEdit *>(QStringLiteral("node-import-links"));
    auto *shown = app.findChild<AddNodeDialog *>(QStringLiteral("node-import-dialog"));
    if (!links || !shown) {
        return;
    }
    const QStringList typed { QStringLiteral(
                                  "trojan://secret@la.example.net:443?sni=la.example.net#Los%20Angeles%2002"),
        QStringLiteral("hysteria2://pass@hk.example.net:8443?sni=hk.example.net#Hong%20Kong%2003"),
        QStringLiteral(
            "vless://6b1d0c1e-5a51-4f53-9f39-1c9c2a9d0a13@fra.example.net:443?security=tls#Frankfurt%2004") };
    for (const QString &line : typed) {
        if (!links->toPlainText().isEmpty()) {
            links->insertPlainText(QStringLiteral("\n"));
        }
        for (const QChar character : line) {
            links->insertPlainText(QString(character));
        }
        spin(30);
    }
    spinUntil([shown] { return !shown->parsePending() && shown->preview().size() == 3; });
    spin(150);
    context.shooter.save(app, context.name(QStringLiteral("nodes-import-typed")));

    QStringList pasted;
    for (int i = 1; i <= 40; ++i) {
        pasted << QStringLiteral("trojan://pw-%1@edge%1.provider.example:443?sni=edge%1.provider.example#Edge%20%1")
                      .arg(i);
    }
    links->selectAll();
    links->insertPlainText(pasted.join(QLatin1Char('\n')));
    spinUntil([shown] { return !shown->parsePending() && shown->preview().size() == 40; });
    spin(150);
    context.shooter.save(app, context.name(QStringLiteral("nodes-import-pasted")));
    emit shown->closeRequested();
    spin(100);
    container->read(nodesProvider)->dispose();
}

const bool registered = registerScene(QStringLiteral("nodes"), shootNodes);
const bool registeredImportLinks = registerScene(QStringLiteral("nodes-import-links"), shootImportLinks);

} // namespace
} // namespace vesk::shots
