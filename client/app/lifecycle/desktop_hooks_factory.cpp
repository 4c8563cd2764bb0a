/*
 * Builds the set of callbacks through which the desktop start-up reaches the window, the
 * lifecycle, the updater and the connection. The lifecycle's own seams are completed first:
 * withConnectionHooks fills the ones the caller left empty, and createLifecycle captures the
 * finished set and passes it to AppLifecycle. Callbacks that need a service read it from the
 * container given at call time, so building the set creates no service, only the window-activation
 * channel. When createLifecycle runs, it also takes termination requests over from
 * early_termination, which has listened until then.
 */
#include "client/app/lifecycle/desktop_hooks_factory.h"

#include "client/app/lifecycle/early_termination.h"

#include "client/app/lifecycle/app_lifecycle.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/window/window_activation.h"
#include "client/app/window/window_setup.h"
#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"
#include "client/features/auth/device_report_providers.h"
#include "client/features/connect/controller/desktop_connection_controller.h"
#include "client/features/connect/resume/connection_resume_store.h"
#include "client/features/connect/resume/startup_connection.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/features/updates/app_updater.h"
#include "client/features/updates/update_providers.h"
#include "client/features/usage/traffic_providers.h"
#include "client/platform/power/network_power_keeper.h"
#include "client/ui/window/desktop_window_visibility.h"
#include "engine/channel_names.h"
#include "engine/engine_host.h"
#include "engine/method_channel.h"

namespace vesk {

namespace {

// The lifecycle's seams that the proxy core and the connection controller serve; seams given by the
// caller stay as they are.
LifecycleHooks withConnectionHooks(LifecycleHooks hooks)
{
    if (!hooks.startNetworkPower) {
        // Reading the provider creates the keeper, which follows the core and sharing from then on; the
        // container's disposal releases the power request.
        // The network-sharing service comes later, in its own start-up task; the keeper follows it from then on.
        hooks.startNetworkPower = [](ProviderContainer &container) { container.read(networkPowerProvider); };
    }
    if (!hooks.startTrafficRecorder) {
        // Reading the provider starts the recorder; the container's disposal stops it.
        hooks.startTrafficRecorder = [](ProviderContainer &container) { container.read(trafficRecorderProvider); };
    }
    if (!hooks.coreConnected) {
        hooks.coreConnected = [](ProviderContainer &container) {
            // Checked before the read, because reading a provider creates its service: a mere
            // status query would otherwise bring up a bridge.
            if (!container.contains(&mihomoBridgeProvider)) {
                return false; // no core was ever started in this run
            }
            return mihomoRuns(container.read(mihomoBridgeProvider)->state().value().status());
        };
    }
    if (!hooks.stopProxyCore) {
        // Like the other coroutine lambdas here it captures nothing. A coroutine's captures stay
        // in the closure object, so they would dangle if the hook were replaced while the task is
        // suspended. The container comes by reference and must outlive the task.
        hooks.stopProxyCore = [](ProviderContainer &container) -> QCoro::Task<> {
            if (container.contains(&desktopConnectionControllerProvider)) {
                // After a start under way, never beside it.
                const auto controller = container.read(desktopConnectionControllerProvider);
                co_await controller->stopBeforeExit();
            } else if (container.contains(&mihomoBridgeProvider)) {
                // Without a controller nothing else starts the core.
                const std::shared_ptr<MihomoBridge> bridge = container.read(mihomoBridgeProvider);
                // The local shared_ptr lives in the coroutine frame and keeps the bridge alive
                // until its stop has ended, whatever the container does meanwhile.
                co_await bridge->stop();
            }
        };
    }
    if (!hooks.preserveConnectionForUpdate) {
        hooks.preserveConnectionForUpdate = [](ProviderContainer &container, bool connected) -> QCoro::Task<> {
            // Read without a contains() check, unlike in pendingConnectionWrite: the connected
            // value must be recorded even if nothing has used the store in this run.
            const std::shared_ptr<ConnectionResumeStore> store = container.read(connectionResumeStoreProvider);
            co_await store->preserveForInstallerShutdown(connected);
        };
    }
    if (!hooks.pendingConnectionWrite) {
        hooks.pendingConnectionWrite = [](ProviderContainer &container) -> QCoro::Task<> {
            // A store that was never created has no queued write, so the task then completes at
            // once instead of creating one during the exit.
            if (container.contains(&connectionResumeStoreProvider)) {
                const std::shared_ptr<ConnectionResumeStore> store = container.read(connectionResumeStoreProvider);
                co_await store->pendingWrites();
            }
        };
    }
    if (!hooks.selectNode) {
        // The controller is read only after a match, so an unknown id leaves it uncreated. With
        // loaded ids 4, 7, 7, a request for 7 selects the second entry and returns before the
        // third; a request for 9 runs off the end and changes nothing.
        hooks.selectNode = [](ProviderContainer &container, qint64 id) -> QCoro::Task<> {
            const std::shared_ptr<NodesNotifier> nodes = container.read(nodesProvider);
            // The list is held by value in the coroutine frame, so the loop's references stay
            // valid across the co_await below even if the notifier's list changes.
            const std::vector<Node> list = co_await nodes->loaded();
            for (const Node &node : list) {
                if (node.id == id) {
                    const auto controller = container.read(desktopConnectionControllerProvider);
                    // Copied because the list is const, and named because GCC 12 destroys a
                    // temporary made inside a co_await expression twice.
                    Node chosen = node;
                    co_await controller->selectNode(std::move(chosen));
                    co_return;
                }
            }
        };
    }
    if (!hooks.selectNodeGroup) {
        // Ids are matched among groups only: a node with the same number is never picked here.
        hooks.selectNodeGroup = [](ProviderContainer &container, qint64 id) -> QCoro::Task<> {
            const std::shared_ptr<NodeGroupsNotifier> groups = container.read(nodeGroupsProvider);
            const std::vector<NodeGroup> list = co_await groups->loaded();
            for (const NodeGroup &group : list) {
                if (group.id == id) {
                    const auto controller = container.read(desktopConnectionControllerProvider);
                    NodeGroup chosen = group;
                    co_await controller->selectNodeGroup(std::move(chosen));
                    co_return;
                }
            }
        };
    }
    if (!hooks.selectPolicy) {
        hooks.selectPolicy = [](ProviderContainer &container, qint64 id) -> QCoro::Task<> {
            // Right after the start the list may still be loading: the click waits for it.
            const std::shared_ptr<PolicyListNotifier> policies = container.read(policyListProvider);
            const std::vector<Policy> list = co_await policies->loaded();
            for (const Policy &policy : list) {
                if (policy.id == id) {
                    const auto controller = container.read(desktopConnectionControllerProvider);
                    Policy chosen = policy;
                    co_await controller->selectPolicy(std::move(chosen));
                    co_return;
                }
            }
        };
    }
    if (!hooks.connect) {
        // The controller is created here if nothing has read it before. A failure in it passes
        // through the awaited task to whoever awaits the hook.
        hooks.connect = [](ProviderContainer &container) -> QCoro::Task<> {
            const auto controller = container.read(desktopConnectionControllerProvider);
            co_await controller->connect();
        };
    }
    if (!hooks.disconnect) {
        hooks.disconnect = [](ProviderContainer &container) -> QCoro::Task<> {
            const auto controller = container.read(desktopConnectionControllerProvider);
            co_await controller->disconnect();
        };
    }
    if (!hooks.setSystemProxyEnabled) {
        hooks.setSystemProxyEnabled = [](ProviderContainer &container, bool enabled) -> QCoro::Task<> {
            const auto controller = container.read(desktopConnectionControllerProvider);
            co_await controller->setSystemProxyEnabled(enabled);
        };
    }
    return hooks;
}

} // namespace

DesktopHooks desktopHooks(EngineHost &host, LifecycleHooks lifecycleHooks)
{
    // Must come before createLifecycle below, whose lambda copies the hooks as they are at that
    // point. If the caller sets only `connect`, that one is kept and stopProxyCore, for example,
    // comes from here.
    lifecycleHooks = withConnectionHooks(std::move(lifecycleHooks));
    // One channel end for the process; every later set-up replaces its handler.
    auto activation = std::make_shared<MethodChannel>(channels::kWindowActivation, host.messenger());

    DesktopHooks hooks;
    hooks.initWindow
        = [](bool showOnStart, bool startupFailure) { return initMainWindow(showOnStart, startupFailure); };
    hooks.minimizeMainWindow = [] { return minimizeMainWindow(); };
    // The captured shared_ptr keeps the channel alive after this function returns, for as long as
    // a copy of the hook exists.
    hooks.initializeWindowActivation = [activation](std::function<QCoro::Task<>()> onUpdateShutdown) {
        return initializeWindowActivation(*activation, std::move(onUpdateShutdown));
    };
    // The order matters: window first, then the listener, then the held request, so that a
    // replayed request meets a lifecycle that is already attached and listening.
    hooks.createLifecycle = [lifecycleHooks](ProviderContainer &container) -> std::shared_ptr<DesktopLifecycle> {
        auto lifecycle = std::make_shared<AppLifecycle>(container, lifecycleHooks);
        lifecycle->attachToWindow(mainWindowManager().get());
        // Taken over from the app's first listener, with a request it held.
        const early_termination::HandOver early = early_termination::handOver();
        // handOver() has cut the listener's earlier connections, so signals reach no one until
        // this call. Nothing may return to the event loop in between. The listener is null when
        // early listening never started.
        lifecycle->listenForTermination(early.listener);
        // Only the first reason is kept: after SIGTERM and then SIGINT during the start, `held` is
        // "SIGTERM" and one request is replayed.
        if (early.held) {
            lifecycle->onTerminationRequested(*early.held);
        }
        return lifecycle;
    };
    hooks.removeUnfinishedUpdates = [](ProviderContainer &container) {
        removeUnfinishedUpdateDownloads(container.read(updatePlatformProvider)->applicationSupportDir());
    };
    hooks.noteFailedUpdate = [](ProviderContainer &container, QString log) {
        container.read(updateManagerProvider)->noteFailedInstallation(std::move(log));
    };
    // The flags are unpacked by position, so their order must match the parameters of
    // resumeConnectionAfterFirstFrame.
    hooks.resumeConnection = [](ProviderContainer &container, StartupFlags flags) {
        return resumeConnectionAfterFirstFrame(
            container, flags.connectAfterElevation, flags.resumeLegacyConnection, flags.updated, flags.updateFailed);
    };
    // Read for its effect alone: creating the scheduler is the point, and the value is dropped.
    hooks.startDeviceReport = [](ProviderContainer &container) { container.read(deviceReportSchedulerProvider); };
    // The view is created without a parent and returned as a raw pointer, so the caller has to own
    // it. It receives its own share of the container.
    hooks.createRootView = [](std::shared_ptr<ProviderContainer> container) -> QWidget * {
        return new QuorvelApp(std::move(container));
    };
    return hooks;
}

} // namespace vesk
