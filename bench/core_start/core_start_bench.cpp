// BM_StartToConnected: MihomoBridge::start with the stand-in core until the state is connected (launch, output
// watching, hand-over to a runner that answers at once, readiness through the controller, guard), stop outside
// the timing. Ten repetitions give the median and the spread (min, max, stddev). The readiness checks run 250 ms
// apart as in the product, so the result is dominated by how many checks the core needs.
// BM_IdleBridgeMemory: heap bytes one bridge (with its runtime, TUN guard client and controller client) holds
// before any start.

#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/mihomo/mihomo_controller_api.h"
#include "engine/in_memory_messenger.h"
#include "engine/method_channel.h"

#include "tests/support/run_task.h"

#include <QTcpServer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <memory>

namespace {

using namespace vesk;

int freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// The runner's side: accepts every call at once.
struct Runner {
    InMemoryMessenger messenger;
    MethodChannel tunGuard { "vesk/tun_guard", messenger.hostEnd() };
    MethodChannel sharing { "vesk/network_sharing", messenger.hostEnd() };
    Runner()
    {
        auto accept = [](const MethodCall &, MethodReply reply) { reply.success(); };
        tunGuard.setMethodCallHandler(accept);
        sharing.setMethodCallHandler(accept);
    }
};

QString configText(int mixedPort, int apiPort)
{
    const Json config {
        { "mixed-port", mixedPort },
        { "allow-lan", false },
        { "bind-address", "127.0.0.1" },
        { "mode", "rule" },
        { "external-controller", "127.0.0.1:" + std::to_string(apiPort) },
        { "secret", "bench-secret" },
        { "proxies",
            Json::array({ { { "name", "HK" }, { "type", "ss" }, { "server", "hk.invalid" }, { "port", 8388 } } }) },
        { "proxy-groups", Json::array({ { { "name", "Proxy" }, { "type", "select" }, { "proxies", { "HK" } } } }) },
        { "rules", Json::array({ "MATCH,Proxy" }) },
    };
    return QString::fromStdString(config.dump(2));
}

std::unique_ptr<MihomoBridge> makeBridge(Runner &runner, const QString &folder, int apiPort)
{
    MihomoBridge::Options options;
    options.api = std::make_shared<MihomoControllerApi>(apiPort, QStringLiteral("bench-secret"));
    options.messenger = &runner.messenger.appEnd();
    options.disableSystemProxy = []() -> QCoro::Task<> { co_return; };
    options.killSwitchEnabled = [] { return false; };
    options.findExecutable = [] { return std::optional<QString>(QStringLiteral(STANDIN_CORE_PATH)); };
    options.workingFolder = folder;
    options.prepareFolder = [](QString) -> QCoro::Task<> { co_return; };
    return std::make_unique<MihomoBridge>(std::move(options));
}

void BM_StartToConnected(benchmark::State &state)
{
    Runner runner;
    QTemporaryDir dir;
    const int apiPort = freePort();
    auto bridge = makeBridge(runner, dir.filePath(QStringLiteral("mihomo")), apiPort);
    const QString config = configText(freePort(), apiPort);
    for (auto _ : state) {
        test::runTask(bridge->start(config));
        if (bridge->state().value().status() != MihomoStatus::connected) {
            state.SkipWithError("the core did not connect");
            break;
        }
        state.PauseTiming();
        test::runTask(bridge->stop());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartToConnected)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); })
    ->UseRealTime();

void BM_IdleBridgeMemory(benchmark::State &state)
{
    Runner runner;
    constexpr int kBridges = 100;
    double bytesPerBridge = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<MihomoBridge>> bridges;
        bridges.reserve(kBridges);
        const std::size_t before = mallinfo2().uordblks;
        for (int i = 0; i < kBridges; ++i) {
            bridges.push_back(makeBridge(runner, QStringLiteral("/nonexistent"), 9090));
        }
        const std::size_t after = mallinfo2().uordblks;
        bytesPerBridge = static_cast<double>(after - before) / kBridges;
        benchmark::DoNotOptimize(bridges.data());
    }
    state.counters["bytes_per_bridge"] = bytesPerBridge;
}
BENCHMARK(BM_IdleBridgeMemory)->Iterations(5);

} // namespace
