// Start-up as a user meets it: the real runner started in a fresh home until its log says
// "[startup] window activation completed", with 0 and with 20,000 nodes stored, against a bare Qt Widgets
// window (1280×720) started the same way until its first paint. The counter "ratio" is the runner's time
// over the bare window's, timed pair by pair (goal: at most 2, whatever the node count).

#include "client/core/storage/box_store.h"
#include "client/shared/json.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

using namespace vesk;
using namespace Qt::Literals::StringLiterals;

constexpr qint64 kGiveUpMs = 60'000;

// A home as a first start finds it, with `count` nodes stored; with `stored`, a node list is stored even when
// empty (the start is then not a first launch, whose onboarding is work of its own).
void seedNodes(const QString &documents, int count, bool stored = false)
{
    if (count == 0 && !stored) {
        return;
    }
    BoxStore store(documents);
    Box *box = test::runTask(store.openBox(u"nodes_cache"_s));
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        Json node = Json::object();
        node["id"] = i + 1;
        node["name"] = "HK " + std::to_string(i % 100);
        node["protocol"] = "vless";
        node["server"] = "n" + std::to_string(i) + ".example.com";
        node["port"] = 443;
        node["link"] = "vless://b831381d-6324-4d53-ad4f-8cda48b3" + std::to_string(i) + "@n" + std::to_string(i)
            + ".example.com:443?encryption=none&security=reality&sni=www.apple.com&fp=chrome"
              "&pbk=Fa5m2yJXhC1MUkbGiE8ELWWTkCcv0jgGVBsQ7ZX8uhE&sid=6ba85179&type=tcp&flow=xtls-rprx-vision#HK";
        node["country"] = "HK";
        list.push_back(std::move(node));
    }
    test::runTask(box->put(u"nodes"_s, std::move(list)));
    test::runTask(store.close());
}

struct Home {
    QTemporaryDir dir;
    QTemporaryDir runtime;

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, dir.path());
        env.insert(u"XDG_DATA_HOME"_s, dir.filePath(u"data"_s));
        env.insert(u"XDG_CONFIG_HOME"_s, dir.filePath(u"config"_s));
        env.insert(u"XDG_DOCUMENTS_DIR"_s, documents());
        env.insert(u"XDG_RUNTIME_DIR"_s, runtime.path());
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        env.remove(u"QUORVEL_MIHOMO_PATH"_s);
        return env;
    }
    QString documents() const { return dir.filePath(u"Documents"_s); }
    QString log() const { return dir.filePath(u"data/Vesk/Vesk/logs/connection.log"_s); }
};

// Milliseconds from start until `arrived` holds, polled every millisecond; -1 when it never does.
template<typename Arrived> double timeUntil(QProcess &process, Arrived arrived)
{
    QElapsedTimer clock;
    clock.start();
    process.start();
    if (!process.waitForStarted(10'000)) {
        return -1;
    }
    while (clock.elapsed() < kGiveUpMs) {
        if (arrived()) {
            return static_cast<double>(clock.nsecsElapsed()) / 1e6;
        }
        QThread::msleep(1);
    }
    return -1;
}

void stop(QProcess &process)
{
    process.kill();
    process.waitForFinished(10'000);
}

double runnerStart(int nodes, bool stored = false)
{
    Home home;
    QDir().mkpath(home.documents());
    seedNodes(home.documents(), nodes, stored);
    QProcess runner;
    runner.setProcessEnvironment(home.environment());
    // VESK_BENCH_RUNNER measures another build's runner (a copy of an earlier one, for a before/after).
    runner.setProgram(qEnvironmentVariable("VESK_BENCH_RUNNER", QStringLiteral(VESK_RUNNER_PATH)));
    runner.setStandardOutputFile(QProcess::nullDevice());
    runner.setStandardErrorFile(QProcess::nullDevice());
    const QString logPath = home.log();
    const double ms = timeUntil(runner, [&logPath] {
        QFile log(logPath);
        return log.open(QIODevice::ReadOnly) && log.readAll().contains("[startup] window activation completed");
    });
    stop(runner);
    return ms;
}

double bareStart()
{
    Home home;
    QProcess bare;
    bare.setProcessEnvironment(home.environment());
    bare.setProgram(QStringLiteral(BARE_WINDOW_PATH));
    const double ms = timeUntil(bare, [&bare] {
        bare.waitForReadyRead(0);
        return bare.canReadLine();
    });
    stop(bare);
    return ms;
}

void BM_StartToWindowShown(benchmark::State &state)
{
    const int nodes = static_cast<int>(state.range(0));
    std::vector<double> runner;
    std::vector<double> bare;
    for (auto _ : state) {
        const double app = runnerStart(nodes);
        const double window = bareStart();
        if (app < 0 || window < 0) {
            state.SkipWithError("a program did not show its window in time");
            break;
        }
        state.SetIterationTime(app / 1000.0);
        runner.push_back(app);
        bare.push_back(window);
    }
    if (runner.empty()) {
        return;
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < runner.size(); ++i) {
        ratios.push_back(runner[i] / bare[i]);
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    state.counters["runner_ms"] = median(runner);
    state.counters["bare_ms"] = median(bare);
    state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_StartToWindowShown)->Arg(0)->Arg(20'000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The start with an empty library and with 20,000 stored nodes side by side: each iteration starts the runner
// once with each (the order alternating), so both meet the same load of the machine. Neither is a first launch:
// the empty library is a stored empty list. The counters are the
// medians and "with_nodes_over_empty", the median of the pairs' ratios (goal: at most 1.1). The time reported
// is the start with the nodes.
void BM_StartWithAndWithoutNodes(benchmark::State &state)
{
    std::vector<double> empty;
    std::vector<double> full;
    bool nodesFirst = false;
    for (auto _ : state) {
        double withNodes = 0;
        double without = 0;
        if (nodesFirst) {
            withNodes = runnerStart(20'000);
            without = runnerStart(0, true);
        } else {
            without = runnerStart(0, true);
            withNodes = runnerStart(20'000);
        }
        nodesFirst = !nodesFirst;
        if (withNodes < 0 || without < 0) {
            state.SkipWithError("the runner did not show its window in time");
            break;
        }
        state.SetIterationTime(withNodes / 1000.0);
        empty.push_back(without);
        full.push_back(withNodes);
    }
    if (full.empty()) {
        return;
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < full.size(); ++i) {
        ratios.push_back(full[i] / empty[i]);
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    state.counters["empty_ms"] = median(empty);
    state.counters["with_nodes_ms"] = median(full);
    state.counters["with_nodes_over_empty"] = median(ratios);
}
BENCHMARK(BM_StartWithAndWithoutNodes)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
