// The home page's subscription picker with a few subscriptions (as high as its rows) and with more than its
// height holds (scrolling).
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/features/dashboard/ui/picker_dialogs.h"
#include "client/features/nodes/models/node_subscription.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "tools/screenshots/shot_support.h"

namespace vesk::shots {
namespace {

// Makes placeholder subscriptions and opens the picker over the home page once for each list
// length, saving one image per opening. Everything runs in one app window, so each picker is
// closed, and the event loop turned, before the next one opens. The picker gets its rows as an
// argument, so nothing is written to the shared store.
std::vector<NodeSubscription> fixtureSubscriptions(int count)
{
    const QStringList names { QStringLiteral("Work subscription"), QStringLiteral("Travel (Asia)"),
        QStringLiteral("Family plan"), QStringLiteral("Streaming"), QStringLiteral("Backup provider"),
        QStringLiteral("Conference Wi-Fi"), QStringLiteral("Lab servers"), QStringLiteral("Gaming low latency"),
        QStringLiteral("Europe relay"), QStringLiteral("Americas relay"), QStringLiteral("Spare"),
        QStringLiteral("Trial") };
    std::vector<NodeSubscription> subscriptions;
    for (int i = 0; i < count; ++i) {
        NodeSubscription subscription;
        subscription.id = 900 + i;
        subscription.name = names.value(i % names.size());
        subscription.url = QStringLiteral("http://127.0.0.1:9/sub-%1").arg(i);
        // Node counts cycle from 2 to 6, and the ids step by 10 per subscription so they never
        // overlap: i = 3 gives five nodes, 10030 to 10034.
        for (int node = 0; node < 2 + i % 5; ++node) {
            subscription.nodeIds.push_back(10000 + i * 10 + node);
        }
        subscriptions.push_back(subscription);
    }
    return subscriptions;
}

void shootSubscriptionPicker(SceneContext &context)
{
    auto container = context.container;
    await(container->read(nodesProvider)->loaded());
    QuorvelApp app(container);
    openAt(app, context, QStringLiteral("/home"));
    spin(100);
    const std::pair<int, QString> shots[] = {
        { 3, QStringLiteral("subscription-picker-three") },
        { 12, QStringLiteral("subscription-picker-many") },
    };
    for (const auto &[count, name] : shots) {
        // 901 is the id of the second fixture, so it exists in both lists. The callback ignores
        // the choice.
        dashboard::PickerDialog *dialog
            = dashboard::showSubscriptionPicker(app.outlet(), 901, fixtureSubscriptions(count), [](auto) {});
        spin(150);
        context.shooter.save(app, context.name(name));
        dialog->close();
        // Lets pending events and deferred deletions run before the next picker opens on the same
        // outlet.
        spin(100);
    }
}

const bool registered = registerScene(QStringLiteral("subscription-picker"), shootSubscriptionPicker);

} // namespace
} // namespace vesk::shots
