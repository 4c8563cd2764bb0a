/*
 * Connects the dashboard's speed-test card to the connection engine's speed test. The provider
 * hands out a runner whose call builds a new service from the port, login and endpoints, then
 * forwards its progress and result.
 */
#include "client/features/dashboard/ui/speed_test_runner.h"

#include "client/core/state/provider_container.h"

#include <QUrl>

namespace vesk::dashboard {

std::vector<SpeedTestEndpoint> dashboardSpeedTestEndpoints()
{
    return defaultSpeedTestEndpoints(
        QUrl(QStringLiteral("https://speed.cloudflare.com")), QUrl(QStringLiteral("https://lon.speedtest.clouvider.net")));
}

namespace {

QCoro::Task<SpeedTestResult> runSpeedTest(qint64 port, std::optional<ListenerCredentials> login,
    std::vector<SpeedTestEndpoint> endpoints, SpeedTestRunner::Progress progress)
{
    // A service is made for one run.
    SpeedTestService service(int(port), std::move(login), std::move(endpoints));
    std::function<void(const SpeedTestProgress &)> onProgress
        = [progress](const SpeedTestProgress &value) { progress(value); };
    // The service is a local of this coroutine, so awaiting here keeps it alive until its run
    // ends; handing the task back unawaited would destroy the service first.
    auto running = service.run(onProgress);
    co_return co_await std::move(running);
}

} // namespace

const Provider<SpeedTestRunner> speedTestRunnerProvider { "speedTestRunner", [](ProviderContainer &) {
    auto runner = std::make_shared<SpeedTestRunner>();
    runner->run = &runSpeedTest;
    return runner;
} };

} // namespace vesk::dashboard
