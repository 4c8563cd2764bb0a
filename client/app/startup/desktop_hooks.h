#pragma once

#include "client/app/startup/startup_flags.h"
#include "client/core/state/provider_container.h"

#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace vesk {

// The app's window-event listener and tray start; owns close-to-tray and the update shutdown.
class DesktopLifecycle {
public:
    virtual ~DesktopLifecycle() = default;
    // Starts the tray and its companions (power keeper, usage recorder, network sharing).
    virtual QCoro::Task<> init() = 0;
    // Records whether the core was connected, then runs the ordered shutdown.
    virtual QCoro::Task<> shutdownForUpdate() = 0;
};

// The lifecycle made by phase two; reading it before then is a StateError.
inline const Provider<DesktopLifecycle> desktopLifecycleProvider { "desktopLifecycle",
    [](ProviderContainer &) -> std::shared_ptr<DesktopLifecycle> {
        throw StateError(QStringLiteral("The app lifecycle has not been created yet"));
    } };

// The desktop services that start-up drives. Each has a default that does the least the start needs, so
// that the start runs before every service is there; `desktopHooks()` (client/app/lifecycle) gives the
// app's real ones.
struct DesktopHooks {
    // Sets the main window up (or the small error window when `startupFailure`), showing it when asked.
    std::function<QCoro::Task<>(bool showOnStart, bool startupFailure)> initWindow;
    std::function<QCoro::Task<>()> minimizeMainWindow;
    // Installs the "vesk/window_activation" handler and says "ready".
    std::function<QCoro::Task<>(std::function<QCoro::Task<>()> onUpdateShutdown)> initializeWindowActivation;
    // Creates the lifecycle of a container and registers it for window events.
    std::function<std::shared_ptr<DesktopLifecycle>(ProviderContainer &)> createLifecycle;
    // Removes the update downloads an earlier run left unfinished; runs before anything can start one.
    std::function<void(ProviderContainer &)> removeUnfinishedUpdates;
    // Tells the update feature that the installer could not install an update and started this version again
    // ("--update-failed"), with the installer's log (empty when it named none); runs before the window is set up.
    std::function<void(ProviderContainer &, QString log)> noteFailedUpdate;
    // Decides from the resume records and the flags whether to connect at start, and connects.
    std::function<QCoro::Task<>(ProviderContainer &, StartupFlags)> resumeConnection;
    // Reads the device-report scheduler's provider once, which starts it.
    std::function<void(ProviderContainer &)> startDeviceReport;
    // Runs once phase two has done its steps, for work the first frames can do without.
    std::function<void()> servicesStarted;
    // Builds the app's root view for a container (the routed pages inside the desktop shell).
    std::function<QWidget *(std::shared_ptr<ProviderContainer>)> createRootView;
};

} // namespace vesk
