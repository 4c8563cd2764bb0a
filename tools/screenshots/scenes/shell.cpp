// The desktop shell with every page, the sidebar card in its states and the import dialog.
#include "client/app/placeholders/import_subscription_dialog.h"
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/app/sidebar/sidebar_sources.h"
#include "client/core/storage/app_storage.h"
#include "tools/screenshots/shot_support.h"

namespace vesk::shots {
namespace {

void shootShell(SceneContext &context)
{
    auto container = context.container;
    // Fixture data: the free-import entry of a fresh installation, and a connection on the home page shot.
    container->read(sidebarLibraryProvider)->setValue(SidebarLibrary { 0, 0 });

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
    container->read(sidebarLibraryProvider)->setValue(SidebarLibrary { 12, 1 });
    container->read(sidebarStatusProvider)
        ->setValue({ SidebarConnectionStatus::connected, std::chrono::seconds(2 * 3600 + 14 * 60 + 9),
            QStringLiteral("Tokyo · Premium 01"), QStringLiteral("jp"), false });
    context.shooter.save(app, context.name(QStringLiteral("shell-home-connected")));

    container->read(sidebarStatusProvider)
        ->setValue({ SidebarConnectionStatus::error, std::chrono::milliseconds(0), QString(), QString(), false });
    context.shooter.save(app, context.name(QStringLiteral("shell-home-error")));

    auto dialog = showImportSubscriptionDialog(app.outlet(), true, true);
    context.shooter.save(app, context.name(QStringLiteral("import-dialog")));
}


const bool registered = registerScene(QStringLiteral("shell"), shootShell);

} // namespace
} // namespace vesk::shots
