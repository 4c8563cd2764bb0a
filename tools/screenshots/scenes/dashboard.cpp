// The home page: empty, connected through a node and through a group, after a failed start, the speed test
// running and done, and each picker open.
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/local_store.h"
#include "client/features/connect/controller/connection_providers.h"
#include "client/features/connect/traffic_history/traffic_history.h"
#include "client/features/dashboard/ui/current_node_card.h"
#include "client/features/dashboard/ui/dashboard_screen.h"
#include "client/features/dashboard/ui/icon_button.h"
#include "client/features/dashboard/ui/picker_dialogs.h"
#include "client/features/dashboard/ui/speed_test_card.h"
#include "client/features/dashboard/ui/speed_test_runner.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "client/ui/components/snack_bar.h"
#include "tools/screenshots/shot_support.h"

#include <QCoro/QCoroTimer>

#include <chrono>
#include <cmath>
#include <set>

namespace vesk::shots {
namespace {

using namespace std::chrono_literals;

// A connections report whose counters grow as a browsing session's would: one direct and one proxied flow.
Json reportAt(int second)
{
    // Swings between 0 and 1 with a period of about 31 seconds (10 pi), starting at 0.5.
    const double wave = 0.5 + 0.5 * std::sin(second / 5.0);
    // A steady rate in bytes per second plus a wave of up to swing MiB. At second 10 the direct
    // download is 4'000'000 + 1.2 * 0.955 * 1048576, about 5.2 million. The wave falls by at most
    // about 0.1 * swing MiB a second, less than each base adds, so no counter ever goes backwards;
    // keep that when changing the numbers.
    const auto grown = [&](double base, double swing) { return Json(qint64(second * base + swing * wave * 1048576)); };
    Json direct = { { "id", "direct-1" }, { "chains", Json::array({ "DIRECT" }) }, { "upload", grown(90000, 0.2) },
        { "download", grown(400000, 1.2) } };
    Json proxied = { { "id", "proxy-1" }, { "chains", Json::array({ "Tokyo · Premium 01", "Proxy" }) },
        { "upload", grown(160000, 0.4) }, { "download", grown(1100000, 2.6) } };
    return { { "connections", Json::array({ direct, proxied }) } };
}

// The live history, filled with a minute of samples taken one second apart.
std::shared_ptr<TrafficHistoryNotifier> sampledHistory()
{
    // One counter drives both the report and the clock, so a sample's time and its byte counts
    // belong to the same second.
    auto second = std::make_shared<int>(0);
    // Sixty seconds back, so that the last sample, at second 60, falls at about the present.
    const QDateTime start = QDateTime::currentDateTime().addSecs(-60);
    auto history = std::make_shared<TrafficHistoryNotifier>(
        nullptr, [second]() -> QCoro::Task<Json> { co_return reportAt(*second); },
        [second, start] { return start.addSecs(*second); });
    // 61 samples, seconds 0 to 60, span sixty one-second steps.
    for (int i = 0; i < 61; ++i) {
        *second = i;
        history->sampleOnce();
        // Sampling is asynchronous. The counter may move on only when the sample is finished, or
        // its report and its time could come from different seconds.
        spinUntil([&] { return !history->isSampling(); }, 2000);
    }
    return history;
}

// Shared by the scene and the scripted runner: the scene sets release, and the runner waits for
// it.
struct SpeedGate {
    bool release = false;
};

// A speed test without a network: it ignores the size, credentials and endpoints, reports two
// fixed download steps and then holds until the gate opens. The "running" picture therefore shows
// the same figures however slow the machine is.
std::shared_ptr<dashboard::SpeedTestRunner> scriptedRunner(std::shared_ptr<SpeedGate> gate)
{
    auto runner = std::make_shared<dashboard::SpeedTestRunner>();
    runner->run = [gate](qint64, std::optional<ListenerCredentials>, std::vector<dashboard::SpeedTestEndpoint>,
                      dashboard::SpeedTestRunner::Progress progress) -> QCoro::Task<dashboard::SpeedTestResult> {
        progress({ dashboard::SpeedTestPhase::download, 0, 0 });
        progress({ dashboard::SpeedTestPhase::download, 38.6, 0 });
        // Awaiting a timer gives control back to the event loop between checks. A blocking wait
        // would stop the page from painting and the scene from ever opening the gate.
        while (!gate->release) {
            QTimer timer;
            timer.start(20ms);
            co_await timer;
        }
        // Fixed results, so that the finished card looks the same in each run.
        co_return dashboard::SpeedTestResult { 94.2, 41.8, 86 };
    };
    return runner;
}

// Walks one app from an empty library through a connected node, a speed test, the pickers, a
// connected group and two errors. Each part builds on the data and selection left by the one
// before, and the end removes what was added to the store.
void shootDashboard(SceneContext &context)
{
    auto container = context.container;
    auto gate = std::make_shared<SpeedGate>();
    // Replaced before the app is built, so that its speed card gets the scripted runner.
    container->overrideWith(dashboard::speedTestRunnerProvider, scriptedRunner(gate));
    std::shared_ptr<NodesNotifier> nodes = container->read(nodesProvider);
    // Loading is finished before the first picture and before the import, so neither depends on
    // its timing.
    await(nodes->loaded());

    QuorvelApp app(container);
    openAt(app, context, QStringLiteral("/home"));
    spin(100);
    context.shooter.save(app, context.name(QStringLiteral("dashboard-empty")));

    // A library of four nodes (two from a subscription), tested, and a group of three.
    await(nodes->importNodes(QStringLiteral("trojan://pw@203.0.113.7:443?sni=jp.example#Tokyo · Premium 01\n"
                                            "vless://6d8a1c6e-1111-4a51-9a4e-2f1b4c0f6a01@198.51.100.21:443?security=tls&sni=sg.example&type=tcp#Singapore 02\n"
                                            "trojan://pw@203.0.113.8:443?sni=us.example#Seattle 03\n"
                                            "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.44:8388#Frankfurt 04"),
        QString()));
    // A copy: the edits below reach the notifier only through setNodes.
    std::vector<Node> list = nodes->nodes();
    const char *countries[] = { "JP", "SG", "US", "DE" };
    const qint64 latencies[] = { 48, 92, 163, 221 };
    // Bounded by the list as well as by the four table entries, so an import that yields fewer
    // nodes does not read past its end here.
    for (std::size_t i = 0; i < list.size() && i < 4; ++i) {
        list[i].country = QString::fromLatin1(countries[i]);
        list[i].latencyMs = latencies[i];
        list[i].connectionTestedAt = QDateTime::currentDateTimeUtc();
    }
    nodes->setNodes(list);
    NodeSubscription subscription;
    subscription.id = 1734400000000000;
    subscription.name = QStringLiteral("Work subscription");
    subscription.url = QStringLiteral("https://sub.example/work");
    // Needs all four links above to have been imported. The third node is also in the group below,
    // so it belongs to both.
    subscription.nodeIds = { list[2].id, list[3].id };
    subscription.updatedAt = QDateTime::currentDateTimeUtc();
    // Written straight into the store, past the provider, which is why the provider has to be
    // reloaded afterwards.
    await(localStore().box(QStringLiteral("nodes_cache"))->put(QStringLiteral("subscriptions"), Json::array({ subscription.toJson() })));
    container->read(subscriptionsProvider)->reload();
    NodeGroup group;
    group.name = QStringLiteral("Asia fallback");
    group.strategy = NodeGroupStrategy::fallback;
    group.nodeIds = { list[0].id, list[1].id, list[2].id };
    std::shared_ptr<NodeGroupsNotifier> groups = container->read(nodeGroupsProvider);
    await(groups->loaded());
    NodeGroup saved;
    // The lambda captures nothing: the notifier and the group are parameters taken by value, which
    // the coroutine keeps in its own frame while suspended. The stored group comes back through
    // out, which refers to a local that outlives the await; its id is needed to select the group
    // and later to remove it.
    await([](std::shared_ptr<NodeGroupsNotifier> groups, NodeGroup group, NodeGroup &out) -> QCoro::Task<> {
        out = co_await groups->create(group);
    }(groups, group, saved));

    // Connected through the Tokyo node with the Singapore node in front, traffic flowing.
    container->overrideWith(trafficHistoryProvider, sampledHistory());
    MihomoBridge &bridge = *container->read(mihomoBridgeProvider);
    container->read(currentNodeIdProvider)->setValue(list[0].id);
    // The front proxy is held twice, as an id and as a node, so both are set here and both are
    // cleared later.
    container->read(currentFrontProxyNodeIdProvider)->setValue(list[1].id);
    container->read(currentFrontProxyNodeProvider)->setValue(list[1]);
    // Connected for 3900 seconds, so the page has a duration of one hour and five minutes to show.
    bridge.state().set(MihomoState().copyWith({ .status = MihomoStatus::connected,
        .connectedSince = QDateTime::currentDateTime().addSecs(-(3600 + 5 * 60)) }));
    // 431 KiB is 441'344 bytes, and 3.8 MiB is cut to 3'984'588 whole bytes.
    bridge.traffic().set(TrafficStats { 431 * 1024, qint64(3.8 * 1048576) });
    container->read(speedTestProxyPortProvider)->setValue(7894);
    // Rebuild the page so that it follows the sampled history.
    await(app.router()->go(QStringLiteral("/traffic")));
    app.outlet()->finishChange();
    await(app.router()->go(QStringLiteral("/home")));
    app.outlet()->finishChange();
    spin(250);
    context.shooter.save(app, context.name(QStringLiteral("dashboard-node-connected")));

    dashboard::DashboardScreen *page = nullptr;
    // After going away and back, more than one page of this name may exist under the app; the
    // visible one is the one in the pictures.
    for (auto *candidate : app.findChildren<dashboard::DashboardScreen *>(QStringLiteral("page-home"))) {
        if (candidate->isVisible()) {
            page = candidate;
        }
    }
    if (!page) {
        return;
    }
    // The speed test, running and done.
    page->speedCard()->run();
    // Time for the card to show the second progress step. The test cannot end meanwhile, as the
    // gate is still closed.
    spin(600);
    context.shooter.save(app, context.name(QStringLiteral("dashboard-speed-running")));
    // The runner sees this at its next check, about 20 ms later, and returns its result; the wait
    // below follows it to the end.
    gate->release = true;
    spinUntil([&] { return !page->speedCard()->isRunning(); });
    spin(600);
    context.shooter.save(app, context.name(QStringLiteral("dashboard-speed-done")));

    // Each picker.
    const auto shootPicker = [&](const QString &name, const std::function<void()> &open) {
        // The opener has to return while its dialog is still up, since the picture is taken after
        // it.
        open();
        spin(100);
        context.shooter.save(app, context.name(name));
        // Closes each picker found, so that none is left over the next picture.
        for (auto *dialog : app.findChildren<dashboard::PickerDialog *>()) {
            dialog->close();
        }
        spin(100);
    };
    shootPicker(QStringLiteral("dashboard-picker-node"), [&] { page->showNodePicker(); });
    shootPicker(QStringLiteral("dashboard-picker-front-proxy"), [&] { page->showFrontProxyPicker(); });
    shootPicker(QStringLiteral("dashboard-picker-group"), [&] { page->showGroupPicker(); });
    shootPicker(QStringLiteral("dashboard-picker-policy"), [&] { page->showPolicyPicker(); });
    shootPicker(QStringLiteral("dashboard-picker-subscription"), [&] { page->showSubscriptionPicker(); });

    // Connected through the group, with a policy.
    container->read(currentFrontProxyNodeIdProvider)->setValue(std::nullopt);
    container->read(currentFrontProxyNodeProvider)->setValue(std::nullopt);
    // The node is deselected before the group is chosen, so the two are not selected together. The
    // bridge still reports the connection set earlier; only the selection changes.
    container->read(currentNodeIdProvider)->setValue(std::nullopt);
    container->read(currentNodeGroupIdProvider)->setValue(saved.id);
    const auto policies = container->read(policyListProvider)->policies();
    // With no policies the picture is taken without one instead of reading the front of an empty
    // list.
    if (!policies.empty()) {
        container->read(activePolicyIdProvider)->setValue(policies.front().id);
    }
    spin(150);
    context.shooter.save(app, context.name(QStringLiteral("dashboard-group-connected")));

    // A start that failed, reported in a snack bar.
    bridge.traffic().set(TrafficStats {});
    // Built from a fresh MihomoState, so nothing of the connected state carries over. The text in
    // the snack bar is passed on its own and does not come from errorMessage.
    bridge.state().set(MihomoState().copyWith({ .status = MihomoStatus::error,
        .errorMessage = QStringLiteral("exit 1"), .clearConnectedSince = true }));
    showSnackBar(page, QStringLiteral("MihomoException: The proxy core exited before it was ready (cause=exit code 1)"),
        SnackBarWidth::FillWindow);
    spin(150);
    context.shooter.save(app, context.name(QStringLiteral("dashboard-error")));

    // A long error (a configuration that found the disk full): the bar grows to hold it, nothing is clipped.
    showSnackBar(page,
        QStringLiteral("Connect failed: The disk is full, so Vesk cannot save its data. Free some space and try again "
                       "(file \"/home/user/.local/share/vesk/mihomo/config.yaml\"): No space left on device. "
                       "The previous configuration was kept and no core was started."),
        SnackBarWidth::FillWindow);
    spin(150);
    context.shooter.save(app, context.name(QStringLiteral("dashboard-error-long")));

    // The store is shared by every scene and language: leave it as empty as it was found.
    bridge.state().set(MihomoState());
    // The selection is cleared before the group is removed, so it does not name a group that is
    // gone.
    container->read(currentNodeGroupIdProvider)->setValue(std::nullopt);
    await(groups->remove(*saved.id));
    await(localStore().box(QStringLiteral("nodes_cache"))->put(QStringLiteral("subscriptions"), Json::array()));
    // The ids are collected first and come from the notifier's present nodes, not from the earlier
    // copy.
    std::set<qint64> ids;
    for (const Node &node : nodes->nodes()) {
        ids.insert(node.id);
    }
    // Awaited, so that the deletion is done before the next scene starts on the same store.
    await(nodes->deleteNodes(ids));
}

// The name is what the program's second argument is compared with when one scene is asked for.
const bool registered = registerScene(QStringLiteral("dashboard"), shootDashboard);

} // namespace
} // namespace vesk::shots
