#include "client/features/dashboard/ui/speed_test_runner.h"

#include "client/core/state/provider_container.h"

namespace vesk::dashboard {

std::vector<SpeedTestEndpoint> dashboardSpeedTestEndpoints()
{
    const QString first = QStringLiteral("https://speed.cloudflare.com");
    const QString second = QStringLiteral("https://lon.speedtest.clouvider.net");
    return {
        { QStringLiteral("Cloudflare"), first + QStringLiteral("/__down?bytes=0"), first + QStringLiteral("/__down"),
            first + QStringLiteral("/__up"), QStringLiteral("bytes"), 1 },
        { QStringLiteral("LibreSpeed (Clouvider)"), second + QStringLiteral("/backend/empty.php"),
            second + QStringLiteral("/backend/garbage.php"), second + QStringLiteral("/backend/empty.php"),
            QStringLiteral("ckSize"), 1048576 },
    };
}

SpeedTestProxyUnavailableException::SpeedTestProxyUnavailableException()
    : AppException(QStringLiteral("SpeedTestProxyUnavailableException"))
{ }

const Provider<SpeedTestRunner> speedTestRunnerProvider { "speedTestRunner", [](ProviderContainer &) {
    auto runner = std::make_shared<SpeedTestRunner>();
    runner->run = [](qint64, std::optional<ListenerCredentials>, std::vector<SpeedTestEndpoint>,
                      SpeedTestRunner::Progress) -> QCoro::Task<SpeedTestResult> {
        throw SpeedTestProxyUnavailableException();
        co_return SpeedTestResult {};
    };
    return runner;
} };

} // namespace vesk::dashboard
