#pragma once

#include "client/core/state/provider.h"
#include "client/features/connect/speed_test/speed_test_service.h"
#include "client/features/policy/config/yaml_builder.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <vector>

namespace vesk::dashboard {

// The records of a run are the connection engine's speed test's own.
using vesk::SpeedTestEndpoint;
using vesk::SpeedTestPhase;
using vesk::SpeedTestProgress;
using vesk::SpeedTestProxyUnavailableException;
using vesk::SpeedTestResult;

// The card's two services, tried in this order.
std::vector<SpeedTestEndpoint> dashboardSpeedTestEndpoints();

// How the card runs a measurement: given the loopback port of the core's speed-test listener with the
// per-run credentials it demands, the endpoints and a progress callback, it completes with the result or
// fails. The app's provider runs the connection engine's speed test; tests put a scripted runner in place.
struct SpeedTestRunner {
    using Progress = std::function<void(SpeedTestProgress)>;
    std::function<QCoro::Task<SpeedTestResult>(
        qint64 port, std::optional<ListenerCredentials>, std::vector<SpeedTestEndpoint>, Progress)>
        run;
};

extern const Provider<SpeedTestRunner> speedTestRunnerProvider;

} // namespace vesk::dashboard
