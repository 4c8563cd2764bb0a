// The import-subscription dialog opened on its manual tab and then switched to its free tab, the same dialog in
// both shots: it keeps its size and place.
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/import_subscription_dialog.h"
#include "client/ui/components/overlay_layer.h"
#include "tools/screenshots/shot_support.h"

#include <QAbstractButton>

namespace vesk::shots {
namespace {

void shootImportSubscription(SceneContext &context)
{
    auto container = context.container;
    await(container->read(nodesProvider)->loaded());
    QuorvelApp app(container);
    openAt(app, context, QStringLiteral("/nodes"));
    spin(100);

    auto dialog = showImportSubscriptionDialog(*container, app.outlet());
    spin(150);
    context.shooter.save(app, context.name(QStringLiteral("import-subscription-tabs-manual")));
    if (auto *free = app.findChild<QAbstractButton *>(QStringLiteral("import-subscription-tab-free"))) {
        free->click();
    }
    awaitFreeCatalog(context);
    spin(300);
    context.shooter.save(app, context.name(QStringLiteral("import-subscription-tabs-free")));
    for (OverlayLayer *layer : app.findChildren<OverlayLayer *>()) {
        layer->dismiss();
    }
    spin(100);
}

const bool registered = registerScene(QStringLiteral("import-subscription"), shootImportSubscription);

} // namespace
} // namespace vesk::shots
