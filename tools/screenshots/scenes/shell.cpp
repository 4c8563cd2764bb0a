// The desktop shell with every page, the sidebar card in its states and the import dialog.
#include "client/features/nodes/ui/import_subscription_dialog.h"
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/core/storage/app_storage.h"
#include "tools/screenshots/shot_support.h"

#include <set>

namespace vesk::shots {
namespace {

void shootShell(SceneContext &context)
{
    auto container = context.container;
    // Fixture data: the free-import entry of a fresh installation (an empty, loaded library), and a
    // connection on the home page shot.
    std::shared_ptr<NodesNotifier> nodes = container->read(nodesProvider);
    await(nodes->loaded());

    QuorvelApp app(container);
    app.resize(context.size);
    app.show();
    spin(100);

    const QStringList routes { QStringLiteral("/home"), QStringLiteral("/nodes"), QStringLiteral("/policy"),
        QStringLiteral("/node-groups"), QStringLiteral("/process-rules"), QStringLiteral("/connections"),
        QStringLiteral("/traffic"), QStringLiteral("/logs"), QStringLiteral("/deployment"),
        QStringLiteral("/promotion"), QStringLiteral("/settings") };
    for (const QString &route : routes) {
        await(app.router()->go(route));
        app.outlet()->finishChange();
        context.shooter.save(app, context.name(QStringLiteral("shell-") + route.mid(1)));
    }

    await(app.router()->go(QStringLiteral("/home")));
    app.outlet()->finishChange();
    await(nodes->importNodes(QStringLiteral("trojan://pw@203.0.113.7:443?sni=jp.example#Tokyo · Premium 01\n"
                                            "trojan://pw@203.0.113.8:443?sni=us.example#Seattle 02"),
        QString()));
    container->read(currentNodeIdProvider)->setValue(nodes->nodes().front().id);
    // The core's state as the bridge publishes it: connected for 2 h 14 min 9 s.
    ValueFeed<MihomoState> &state = container->read(mihomoBridgeProvider)->state();
    state.set(MihomoState().copyWith({ .status = MihomoStatus::connected,
        .connectedSince = QDateTime::currentDateTime().addSecs(-(2 * 3600 + 14 * 60 + 9)) }));
    spin(50);
    context.shooter.save(app, context.name(QStringLiteral("shell-home-connected")));

    state.set(MihomoState().copyWith({ .status = MihomoStatus::error, .errorMessage = QStringLiteral("exit 1"),
        .clearConnectedSince = true }));
    spin(50);
    context.shooter.save(app, context.name(QStringLiteral("shell-home-error")));

    auto dialog = showImportSubscriptionDialog(*container, app.outlet(), true, true);
    awaitFreeCatalog(context);
    context.shooter.save(app, context.name(QStringLiteral("import-dialog")));

    // The store is shared by every scene and language: leave it as empty as it was found.
    std::set<qint64> ids;
    for (const Node &node : nodes->nodes()) {
        ids.insert(node.id);
    }
    await(nodes->deleteNodes(ids));
    state.set(MihomoState());
}


const bool registered = registerScene(QStringLiteral("shell"), shootShell);

} // namespace
} // namespace vesk::shots
