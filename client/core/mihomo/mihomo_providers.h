#pragma once

#include "client/core/mihomo/geo_data_update_service.h"
#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/mihomo/mihomo_controller_api.h"
#include "client/core/mihomo/state/mihomo_state.h"
#include "client/core/mihomo/state/traffic_stats.h"
#include "client/core/mihomo/value_feed.h"
#include "client/core/state/provider.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>

namespace vesk {

// 32 random bytes of the system's secure generator as URL-safe base64 with padding (44 characters).
QString generateControllerSecret();

// The controller secret of this app run: made once per container, kept in memory and written only into the
// core's configuration file.
extern const Provider<QString> mihomoControllerSecretProvider;
// The controller client for the stored controller port and the secret.
extern const Provider<MihomoControllerApi> mihomoControllerApiProvider;
// The one core bridge, wired to the system proxy, the kill-switch setting, the log and the runner link
// (runnerMessengerProvider). Its dispose leaves a running core to the shutdown's stop.
extern const Provider<MihomoBridge> mihomoBridgeProvider;
// The bridge's state and live traffic for watchers: the current value first, then every assignment.
extern const Provider<FeedMirror<MihomoState>> mihomoStateProvider;
extern const Provider<FeedMirror<TrafficStats>> mihomoTrafficProvider;
// The start-up step that stops a core left running by an earlier run of the app (stopLeftoverCore over the
// core's working folder), with its lines in the diagnostic log. Never fails.
using StartupCoreRecovery = std::function<QCoro::Task<>()>;
extern const Provider<StartupCoreRecovery> startupCoreRecoveryProvider;
// The rule-data updater for the stored mixed port.
extern const Provider<GeoDataUpdateService> geoDataUpdateServiceProvider;

} // namespace vesk
