#pragma once

#include "client/core/mihomo/health/connection_health_monitor.h"
#include "client/core/mihomo/health/proxy_egress_target.h"

#include <QMap>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>

namespace vesk {

class MihomoControllerApi;

// Receives the member delays (name to ms, 0 for no answer) of an automatic group and the URL they were measured
// with.
using GroupDelayResults = std::function<QCoro::Task<>(QMap<QString, int> delays, QString testUrl)>;

// Whether a delay probe through the target's probe group proves that the exit carries traffic. When it fails and
// the path has an automatic group, that group re-tests its members, `onGroupDelays` (when set) hears the results,
// and the probe is repeated once if any member answered. False once `isCurrent` turns false. The controller `api`
// must outlive the task. A failed group test is raised.
QCoro::Task<bool> checkProxyEgress(MihomoControllerApi &api, ProxyEgressTarget target,
    ConnectionHealthMonitor::IsCurrent isCurrent, GroupDelayResults onGroupDelays);

} // namespace vesk
