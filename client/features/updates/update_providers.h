#pragma once

#include "client/core/state/provider.h"
#include "client/features/updates/app_updater.h"
#include "client/features/updates/update_manager.h"
#include "client/features/updates/update_platform.h"

namespace vesk {

// The system facilities of the update (SystemUpdatePlatform); tests put in their own.
extern const Provider<UpdatePlatform> updatePlatformProvider;
// The updater over the scope's API client; its downloads go through the core's mixed port while the core
// is connected or recovering, directly otherwise.
extern const Provider<AppUpdater> appUpdaterProvider;
// The app's one update task, with the hooks that tie an installation to the connection: before the
// installer the resume record is written and the core stopped; after a failed installation the record is
// withdrawn and a previous connection re-established.
extern const Provider<UpdateManager> updateManagerProvider;

} // namespace vesk
