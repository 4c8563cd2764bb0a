#pragma once

#include "client/app/lifecycle/lifecycle_hooks.h"
#include "client/app/startup/desktop_hooks.h"

namespace vesk {

class EngineHost;

// The app's desktop services over the runner's host: the installed main window's set-up and minimise, the
// window-activation exchange on "vesk/window_activation", the lifecycle (listening to the main window's close
// requests), the device-report scheduler and the root view. The main window must be installed first
// (installMainWindow). `lifecycleHooks` wires the lifecycle to the services of later features; seams it leaves
// empty that the proxy core and the connection controller serve (the power keeper, core state and stop, tray
// selections, connect, disconnect, the system-proxy switch) are wired to them. The automatic connection has no hook yet
// and does not run.
DesktopHooks desktopHooks(EngineHost &host, LifecycleHooks lifecycleHooks = {});

} // namespace vesk
