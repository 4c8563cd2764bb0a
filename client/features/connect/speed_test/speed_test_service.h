#pragma once

#include "client/core/errors/app_exception.h"
#include "client/features/policy/config/yaml_builder.h"

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class QNetworkAccessManager;

namespace vesk {

// One public speed-test service: where to time a round trip, fetch a body of a requested size, and post one.
struct SpeedTestEndpoint {
    QString name; // shown, and used in failure texts
    QUrl latencyUrl;
    QUrl downloadUrl;
    QUrl uploadUrl;
    QString sizeParam; // query key of the requested download size
    qint64 sizeUnit = 1; // bytes per unit of that value
};

// The two services the dashboard measures against, in order, on the given hosts (base addresses).
std::vector<SpeedTestEndpoint> defaultSpeedTestEndpoints(const QUrl &cloudflareBase, const QUrl &libreSpeedBase);

enum class SpeedTestPhase { latency, download, upload, done };
// "latency", "download", "upload", "done".
QString speedTestPhaseName(SpeedTestPhase phase);

struct SpeedTestProgress {
    SpeedTestPhase phase = SpeedTestPhase::latency;
    double downloadMbps = 0;
    double uploadMbps = 0;
};

struct SpeedTestResult {
    double downloadMbps = 0;
    double uploadMbps = 0;
    qint64 latencyMs = 0;
};

// What one endpoint's attempt ended with: "<endpoint>/<phase>: <error>".
struct SpeedTestFailure {
    QString endpoint;
    SpeedTestPhase phase = SpeedTestPhase::latency;
    QString error;

    QString text() const;
};

// Every endpoint failed; the failures in endpoint order, joined by "; ".
class SpeedTestFailedException : public AppException {
public:
    explicit SpeedTestFailedException(std::vector<SpeedTestFailure> failures);
    const std::vector<SpeedTestFailure> &failures() const { return m_failures; }

private:
    std::vector<SpeedTestFailure> m_failures;
};

// The core's local speed-test listener is not there (not connected, or it refused the connection).
class SpeedTestProxyUnavailableException : public AppException {
public:
    SpeedTestProxyUnavailableException();
};

// Measures the current exit: the latency of one small request, the download and the upload rate, through
// the core's loopback listener "vesk-speed-test" only (never directly). Endpoints are tried in order until
// one completes all three phases. One run per service. Event-loop thread only.
class SpeedTestService {
public:
    SpeedTestService(int proxyPort, std::optional<ListenerCredentials> login, std::vector<SpeedTestEndpoint> endpoints);

    // Fails with SpeedTestProxyUnavailableException, SpeedTestFailedException, or an unexpected error.
    QCoro::Task<SpeedTestResult> run(std::function<void(const SpeedTestProgress &)> onProgress);

    // Bytes of the upload for a download rate: two seconds of it, limited to 4096 .. 1,500,000.
    static qint64 uploadSize(double downloadMbps);
    // The URL with its own query, then `extra`, then "vesk_test" = now in microseconds since the epoch.
    static QUrl withTestQuery(const QUrl &url, const std::vector<std::pair<QString, QString>> &extra = {});

private:
    int m_proxyPort;
    std::optional<ListenerCredentials> m_login;
    std::vector<SpeedTestEndpoint> m_endpoints;
};

} // namespace vesk
