#pragma once

#include "client/core/errors/app_exception.h"
#include "client/core/state/provider.h"
#include "client/features/policy/config/yaml_builder.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <vector>

namespace vesk::dashboard {

// The records of a speed-test run, as the connection engine's speed-test service gives them.
enum class SpeedTestPhase { latency, download, upload, done };

struct SpeedTestProgress {
    SpeedTestPhase phase = SpeedTestPhase::latency;
    double downloadMbps = 0;
    double uploadMbps = 0;
    bool operator==(const SpeedTestProgress &) const = default;
};

struct SpeedTestResult {
    double downloadMbps = 0;
    double uploadMbps = 0;
    qint64 latencyMs = 0;
    bool operator==(const SpeedTestResult &) const = default;
};

// One public speed-test service: display name (used in failure texts), the three URLs, and the query key
// and unit of the requested download size.
struct SpeedTestEndpoint {
    QString name;
    QString latencyUrl;
    QString downloadUrl;
    QString uploadUrl;
    QString sizeParam;
    qint64 sizeUnit = 1;
};

// The card's two services, tried in this order.
std::vector<SpeedTestEndpoint> dashboardSpeedTestEndpoints();

// The core's speed-test listener is not there (no port, or it refused the connection).
class SpeedTestProxyUnavailableException : public AppException {
public:
    SpeedTestProxyUnavailableException();
};

// The seam through which the card runs a measurement: given the loopback port of the core's speed-test
// listener with the per-run credentials it demands, the endpoints and a progress callback, it completes with the result or fails. The connection
// engine's speed-test service fills it; until it does, a run fails with the listener-unavailable error,
// which the card shows as its one error text.
struct SpeedTestRunner {
    using Progress = std::function<void(SpeedTestProgress)>;
    std::function<QCoro::Task<SpeedTestResult>(
        qint64 port, std::optional<ListenerCredentials>, std::vector<SpeedTestEndpoint>, Progress)>
        run;
};

extern const Provider<SpeedTestRunner> speedTestRunnerProvider;

} // namespace vesk::dashboard
