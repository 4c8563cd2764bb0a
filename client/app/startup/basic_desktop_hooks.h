#pragma once

#include "client/app/startup/desktop_hooks.h"

#include <memory>

namespace vesk {

class EngineHost;
class MethodChannel;

// The least form of the desktop services the start drives, over the runner's host window and channels:
// plain sizing and showing of the window, start minimized, the window-activation exchange and a root
// view without pages. The shell, the tray and the connection come with their own services.
DesktopHooks basicDesktopHooks(EngineHost &host);

} // namespace vesk
