// The node parameter form for three kinds of node (VLESS with REALITY, Hysteria2, SSH) and the
// import-subscription dialog on both of its tabs.
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/features/nodes/services/node_parameter_codec.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/import_subscription_dialog.h"
#include "client/features/nodes/ui/node_parameter_dialog.h"
#include "client/ui/components/overlay_layer.h"
#include "tools/screenshots/shot_support.h"

#include <set>

namespace vesk::shots {
namespace {

QString linkOf(NodeProtocol protocol, std::initializer_list<std::pair<QString, QString>> texts)
{
    NodeFormValues form = NodeParameterCodec::values(protocol, std::nullopt);
    for (const auto &[key, text] : texts) {
        form.set(key, text);
    }
    try {
        return NodeParameterCodec::build(protocol, form, std::nullopt);
    } catch (...) {
        return {};
    }
}

void closeOverlays(QWidget &app)
{
    for (OverlayLayer *layer : app.findChildren<OverlayLayer *>()) {
        layer->dismiss();
    }
    spin(100);
}

void shootNodeDialogs(SceneContext &context)
{
    auto container = context.container;
    std::shared_ptr<NodesNotifier> nodes = container->read(nodesProvider);
    await(nodes->loaded());
    const QString links[] = {
        linkOf(NodeProtocol::vlessReality,
            { { QStringLiteral("name"), QStringLiteral("Singapore Reality 01") },
                { QStringLiteral("server"), QStringLiteral("sg1.example.net") },
                { QStringLiteral("port"), QStringLiteral("443") },
                { QStringLiteral("uuid"), QStringLiteral("6b1d0c1e-5a51-4f53-9f39-1c9c2a9d0a12") },
                { QStringLiteral("servername"), QStringLiteral("www.apple.com") },
                { QStringLiteral("reality-opts.public-key"),
                    QStringLiteral("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA") },
                { QStringLiteral("reality-opts.short-id"), QStringLiteral("6ba85179") } }),
        linkOf(NodeProtocol::hysteria2,
            { { QStringLiteral("name"), QStringLiteral("Hong Kong HY2") },
                { QStringLiteral("server"), QStringLiteral("hk.example.net") },
                { QStringLiteral("port"), QStringLiteral("8443") },
                { QStringLiteral("password"), QStringLiteral("correct-horse-battery") },
                { QStringLiteral("up"), QStringLiteral("100 Mbps") },
                { QStringLiteral("down"), QStringLiteral("300 Mbps") },
                { QStringLiteral("obfs"), QStringLiteral("salamander") },
                { QStringLiteral("obfs-password"), QStringLiteral("obfs-secret") },
                { QStringLiteral("sni"), QStringLiteral("hk.example.net") } }),
        linkOf(NodeProtocol::ssh,
            { { QStringLiteral("name"), QStringLiteral("Frankfurt SSH") },
                { QStringLiteral("server"), QStringLiteral("fra.example.net") },
                { QStringLiteral("port"), QStringLiteral("22") },
                { QStringLiteral("username"), QStringLiteral("root") },
                { QStringLiteral("private-key"),
                    QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n"
                                   "-----END OPENSSH PRIVATE KEY-----\n") } }),
    };
    for (const QString &link : links) {
        await(nodes->addNode(link, QString()));
    }

    QuorvelApp app(container);
    openAt(app, context, QStringLiteral("/nodes"));
    spin(100);

    const QStringList names { QStringLiteral("node-dialog-vless-reality"), QStringLiteral("node-dialog-hysteria2"),
        QStringLiteral("node-dialog-ssh") };
    const std::vector<Node> stored = nodes->nodes();
    for (std::size_t i = 0; i < stored.size() && i < std::size_t(names.size()); ++i) {
        auto dialog = showEditNodeDialog(*container, app.outlet(), stored[i]);
        spin(150);
        context.shooter.save(app, context.name(names[int(i)]));
        closeOverlays(app);
    }

    auto manual = showImportSubscriptionDialog(*container, app.outlet());
    spin(150);
    context.shooter.save(app, context.name(QStringLiteral("import-subscription-manual")));
    closeOverlays(app);
    auto free = showImportSubscriptionDialog(*container, app.outlet(), true);
    // The free tab asks the catalog on opening: a loaded machine answers later than any fixed pause.
    awaitFreeCatalog(context);
    spin(150);
    context.shooter.save(app, context.name(QStringLiteral("import-subscription-free")));
    closeOverlays(app);

    // The store is shared by every scene and language: leave it as empty as it was found.
    std::set<qint64> ids;
    for (const Node &node : nodes->nodes()) {
        ids.insert(node.id);
    }
    await(nodes->deleteNodes(ids));
}

const bool registered = registerScene(QStringLiteral("node-dialogs"), shootNodeDialogs);

} // namespace
} // namespace vesk::shots
