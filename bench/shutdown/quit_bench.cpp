// A quit as a user meets it while connected: the real runner in a fresh home that holds one node on a loopback
// origin and "connect on start", connected through the stand-in core, is asked to quit (SIGTERM, which runs the
// same ordered shutdown as the tray's "Quit"), and timed until its process has ended. The counters are the
// medians of the quit ("quit_ms", goal: under 500 ms) and, from the app's own log, of the request to the core's
// stop ("to_stop_ms": "SIGTERM received" to "connected -> disconnecting") and of the stop itself ("stop_ms":
// "disconnecting -> disconnected"). Runs offscreen unless QT_QPA_PLATFORM says otherwise (under Xvfb with a tray
// host, set it to xcb and DISPLAY); VESK_BENCH_SHOW_LOG=1 prints the log of each quit.

#include "tests/support/free_port.h"
#include "tests/support/origin_server.h"
#include "tests/support/seeded_user_store.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <vector>

namespace {

using namespace vesk;
using namespace Qt::Literals::StringLiterals;

struct Quit {
    double quitMs = -1;
    std::optional<double> toStopMs;
    std::optional<double> stopMs;
};

QString readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The time of the first line of `log` that holds `text`, read from the line's own time stamp.
std::optional<QDateTime> lineTime(const QString &log, const QString &text)
{
    for (const QString &line : log.split(u'\n')) {
        if (line.contains(text)) {
            const QDateTime time = QDateTime::fromString(line.section(u' ', 0, 0), Qt::ISODateWithMs);
            if (time.isValid()) {
                return time;
            }
        }
    }
    return std::nullopt;
}

std::optional<double> between(const QString &log, const QString &from, const QString &to)
{
    const auto start = lineTime(log, from);
    const auto end = lineTime(log, to);
    if (!start || !end) {
        return std::nullopt;
    }
    return double(start->msecsTo(*end));
}

Quit quitWhileConnected()
{
    QTemporaryDir home;
    QTemporaryDir runtime;
    test::OriginServer origin("relayed by the stand-in core");
    const int mixedPort = test::freePort();
    int apiPort = test::freePort();
    while (apiPort == mixedPort) {
        apiPort = test::freePort();
    }
    const QString documents = home.filePath(u"Documents"_s);
    if (test::seedUserStore(documents, { mixedPort, apiPort, origin.port(), true, std::nullopt }) != 1) {
        return {};
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &name : env.keys()) {
        if (name.startsWith(u"STANDIN_"_s)) {
            env.remove(name);
        }
    }
    env.insert(u"HOME"_s, home.path());
    env.insert(u"XDG_DATA_HOME"_s, home.filePath(u"data"_s));
    env.insert(u"XDG_CONFIG_HOME"_s, home.filePath(u"config"_s));
    env.insert(u"XDG_DOCUMENTS_DIR"_s, documents);
    env.insert(u"XDG_RUNTIME_DIR"_s, runtime.path());
    if (!env.contains(u"QT_QPA_PLATFORM"_s)) {
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    }
    env.insert(u"QUORVEL_MIHOMO_PATH"_s, QStringLiteral(STANDIN_CORE_PATH));
    const QString logPath = home.filePath(u"data/Vesk/Vesk/logs/connection.log"_s);

    QProcess runner;
    runner.setProcessEnvironment(env);
    runner.setProgram(qEnvironmentVariable("VESK_BENCH_RUNNER", QStringLiteral(VESK_RUNNER_PATH)));
    runner.setStandardOutputFile(QProcess::nullDevice());
    runner.setStandardErrorFile(QProcess::nullDevice());
    runner.start();
    if (!runner.waitForStarted(10'000)) {
        return {};
    }
    QElapsedTimer waited;
    waited.start();
    while (!readFile(logPath).contains(u"[connection] connecting -> connected"_s)) {
        if (waited.elapsed() > 60'000 || runner.state() == QProcess::NotRunning) {
            runner.kill();
            runner.waitForFinished(10'000);
            return {};
        }
        QThread::msleep(5);
    }
    QThread::msleep(500); // the connection settles: its follow-ups (exit lookup, traffic stream) have begun
    Quit quit;
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(runner.processId()), SIGTERM);
    if (!runner.waitForFinished(30'000)) {
        runner.kill();
        runner.waitForFinished(10'000);
        return {};
    }
    quit.quitMs = double(clock.nsecsElapsed()) / 1e6;
    const QString log = readFile(logPath);
    quit.toStopMs = between(log, u"SIGTERM received"_s, u"connected -> disconnecting"_s);
    quit.stopMs = between(log, u"connected -> disconnecting"_s, u"disconnecting -> disconnected"_s);
    if (qEnvironmentVariableIsSet("VESK_BENCH_SHOW_LOG")) {
        // The app's own lines of the quit, each with its time.
        const qsizetype connected = log.lastIndexOf(u"[connection] connecting -> connected"_s);
        fprintf(stderr, "%s\n", qPrintable(log.mid(log.lastIndexOf(u'\n', std::max<qsizetype>(0, connected)) + 1)));
    }
    return quit;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

void BM_QuitWhileConnected(benchmark::State &state)
{
    std::vector<double> quits;
    std::vector<double> toStops;
    std::vector<double> stops;
    for (auto _ : state) {
        const Quit quit = quitWhileConnected();
        if (quit.quitMs < 0) {
            state.SkipWithError("the runner did not connect, or did not end after its quit");
            break;
        }
        state.SetIterationTime(quit.quitMs / 1000.0);
        quits.push_back(quit.quitMs);
        if (quit.toStopMs) {
            toStops.push_back(*quit.toStopMs);
        }
        if (quit.stopMs) {
            stops.push_back(*quit.stopMs);
        }
    }
    state.counters["quit_ms"] = median(quits);
    state.counters["to_stop_ms"] = median(toStops);
    state.counters["stop_ms"] = median(stops);
}
BENCHMARK(BM_QuitWhileConnected)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
