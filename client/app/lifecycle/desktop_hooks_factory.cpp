#include "client/app/lifecycle/desktop_hooks_factory.h"

#include "client/app/lifecycle/app_lifecycle.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/window/desktop_window_visibility.h"
#include "client/app/window/window_activation.h"
#include "client/app/window/window_setup.h"
#include "client/features/auth/device_report_providers.h"
#include "engine/channel_names.h"
#include "engine/engine_host.h"
#include "engine/method_channel.h"

namespace vesk {

DesktopHooks desktopHooks(EngineHost &host, LifecycleHooks lifecycleHooks)
{
    // One channel end for the process; every later set-up replaces its handler.
    auto activation = std::make_shared<MethodChannel>(channels::kWindowActivation, host.messenger());

    DesktopHooks hooks;
    hooks.initWindow
        = [](bool showOnStart, bool startupFailure) { return initMainWindow(showOnStart, startupFailure); };
    hooks.minimizeMainWindow = [] { return minimizeMainWindow(); };
    hooks.initializeWindowActivation = [activation](std::function<QCoro::Task<>()> onUpdateShutdown) {
        return initializeWindowActivation(*activation, std::move(onUpdateShutdown));
    };
    hooks.createLifecycle = [lifecycleHooks](ProviderContainer &container) -> std::shared_ptr<DesktopLifecycle> {
        auto lifecycle = std::make_shared<AppLifecycle>(container, lifecycleHooks);
        lifecycle->attachToWindow(mainWindowManager().get());
        return lifecycle;
    };
    hooks.startDeviceReport = [](ProviderContainer &container) { container.read(deviceReportSchedulerProvider); };
    hooks.createRootView = [](std::shared_ptr<ProviderContainer> container) -> QWidget * {
        return new QuorvelApp(std::move(container));
    };
    return hooks;
}

} // namespace vesk
