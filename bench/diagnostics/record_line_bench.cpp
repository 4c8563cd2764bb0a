#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

// About 300 characters with a web address and a bearer credential, like a failed API call.
QString sampleMessage()
{
    QString message = QStringLiteral(
        "Request GET https://api.example.com:8443/client/check-update?platform=windows&channel=stable failed "
        "after 3 attempts; headers: Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.sig, "
        "status 502, upstream reset the connection while the proxy core was restarting on port 7890");
    message = message.leftJustified(300, QLatin1Char('.'));
    return message;
}

// About 300 characters with a share link and a bearer credential, like a failed import.
QString sampleLinkMessage()
{
    QString message = QStringLiteral(
        "Import of vless://0b7f1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d@203.0.113.7:443?security=reality&sni=a.example#Tokyo "
        "failed after 3 attempts; headers: Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.sig, "
        "status 502, upstream reset the connection while the proxy core was restarting");
    return message.leftJustified(300, QLatin1Char('.'));
}

// The synchronous part of record(): redaction, cutting, formatting and the memory lines. The log's
// folder source fails, so no file work is queued.
void BM_RecordLine(benchmark::State &state)
{
    auto log = vesk::ConnectionLog::createForTesting(
        []() -> QString { throw vesk::StateError(QStringLiteral("no folder in this benchmark")); });
    const QString level = QStringLiteral("WARNING");
    const QString category = QStringLiteral("connection");
    const QString message = sampleMessage();
    log->record(level, category, message);
    for (auto _ : state) {
        log->record(level, category, message);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(log->entries().last().right(120).toStdString());
}
BENCHMARK(BM_RecordLine);

void BM_RecordLineWithShareLink(benchmark::State &state)
{
    auto log = vesk::ConnectionLog::createForTesting(
        []() -> QString { throw vesk::StateError(QStringLiteral("no folder in this benchmark")); });
    const QString level = QStringLiteral("WARNING");
    const QString category = QStringLiteral("connection");
    const QString message = sampleLinkMessage();
    for (auto _ : state) {
        log->record(level, category, message);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(log->entries().last().right(120).toStdString());
}
BENCHMARK(BM_RecordLineWithShareLink);

void BM_Redact(benchmark::State &state)
{
    const QString message = sampleMessage();
    for (auto _ : state) {
        benchmark::DoNotOptimize(vesk::ConnectionLog::redact(message));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Redact);

// The time of each line, a new moment every call as lines come, crossing a second every thousand calls.
void BM_FormatTime(benchmark::State &state)
{
    using namespace std::chrono;
    system_clock::time_point time { microseconds(1'772'352'309'120'000) };
    for (auto _ : state) {
        time += microseconds(1000);
        benchmark::DoNotOptimize(vesk::ConnectionLog::formatTime(time));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatTime);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
