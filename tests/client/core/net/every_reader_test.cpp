// Every reader of an HTTP body in the app against a loopback server whose reply never ends: each ends with
// its own error within its own time limit, and the process grows by no more than that reader's byte limit
// (plus the network layer's and the test's own overhead) while it runs.

#include "client/core/api/api_client.h"
#include "client/core/async/clock.h"
#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/mihomo/geo_data_update_service.h"
#include "client/core/mihomo/mihomo_controller_api.h"
#include "client/features/connect/outlet_geo/outlet_geo_service.h"
#include "client/features/connect/speed_test/speed_test_service.h"
#include "client/features/nodes/store/subscription_download_client.h"
#include "client/features/nodes/testing/node_country_resolver.h"
#include "client/features/nodes/testing/probe_http.h"
#include "client/features/updates/update_download.h"
#include "client/packages/device_reporting/device_report_client.h"
#include "client/packages/free_subscriptions/free_transport.h"
#include "tests/client/core/net/streaming_origin.h"
#include "tests/support/run_task.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#ifdef _WIN32
#include <windows.h>

#include <psapi.h>
#else
#include <sys/resource.h>
#endif

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::StreamingOrigin;

constexpr qint64 kMiB = 1024 * 1024;
// What the network layer, TLS, the growth of a kept body and the test's own bookkeeping may add on top of a
// reader's byte limit (a loaded machine hands the reply over in other pieces; 24 MiB was passed by 2 MiB under
// six copies of this test at once). An unbounded reader of the endless reply grows by gigabytes.
constexpr qint64 kOverhead = 48 * kMiB;
// Generous room for a loaded machine beyond a reader's own time limit.
constexpr auto kLateness = 15s;

#ifdef _WIN32
// The working set of the process: its highest and its present size, in bytes.
PROCESS_MEMORY_COUNTERS memoryCounters()
{
    PROCESS_MEMORY_COUNTERS counters {};
    counters.cb = sizeof counters;
    return ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters) ? counters
                                                                                       : PROCESS_MEMORY_COUNTERS {};
}

qint64 peakResident()
{
    return qint64(memoryCounters().PeakWorkingSetSize);
}

qint64 currentResident()
{
    return qint64(memoryCounters().WorkingSetSize);
}
#else
// The highest resident size the process has had, in bytes.
qint64 peakResident()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

qint64 currentResident()
{
    QFile statm(u"/proc/self/statm"_s);
    if (!statm.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * 4096 : 0;
}
#endif

// The text of whatever the task failed with; empty when it completed.
template<typename T> QCoro::Task<QString> errorOf(QCoro::Task<T> task)
{
    try {
        co_await std::move(task);
    } catch (const AppException &error) {
        co_return error.message().isEmpty() ? u"<empty>"_s : error.message();
    } catch (const std::exception &error) {
        co_return QString::fromUtf8(error.what());
    }
    co_return QString();
}

QCoro::Task<std::optional<QList<QHostAddress>>> noLookup(QString, std::chrono::milliseconds)
{
    co_return std::nullopt;
}

struct ReaderRow {
    const char *name;
    StreamingOrigin::Pace pace;
    bool tls;
    // Runs the reader against the origin; gives the text it ended with ("" for readers that never fail).
    std::function<QCoro::Task<QString>(const StreamingOrigin &origin, const QTemporaryDir &dir)> run;
    // What that text contains.
    QString expected;
    // The reader's own limit on the time of the whole reply.
    std::chrono::milliseconds limit;
    // The reader's own byte limit where the body is kept in memory (0 when it goes to disk or is dropped);
    // none for a request that uploads a body: Qt 6.4 applies no read buffer to its reply, so what the
    // network layer queues before the reader's limit cuts it is not the reader's to bound.
    std::optional<qint64> inMemory;
    // With a parameter the loopback server sends it uncompressed: a compressed run of one letter would be
    // a trickle, not a flood.
    const char *contentType = "application/json; charset=utf-8";
    // For a request that uploads a body, the other text it may end with: with no read buffer, a loaded machine
    // can keep the flood in the network layer until the reader's whole-reply limit (or its caller's) ends it first.
    QStringList orWhenQueued = {};
    // For a reader whose byte limit is large beside its time limit, its time-limit error, taken only when the
    // origin had not even handed over that many bytes when the reader ended (a loaded machine's loopback is slow).
    QString orWhenSlow = {};
};

QCoro::Task<QString> apiCheck(QString base, std::chrono::milliseconds receive)
{
    ApiClientConfig config;
    config.baseUrl = [base] { return base + u"/api"_s; };
    config.receiveTimeout = receive;
    const std::shared_ptr<ApiClient> api = ApiClient::create({}, {}, std::move(config));
    co_return co_await errorOf(api->get(u"/client/check-update"_s));
}

QCoro::Task<QString> packageDownload(QString url, QString path, UpdateDownloadTimeouts timeouts)
{
    UpdateDownloadClient client(std::nullopt, timeouts);
    QString error = co_await errorOf(client.download(QUrl(url), path, 2 * kMiB, nullptr, {}));
    // Nothing past the limit reached the disk.
    if (QFileInfo(path).size() > 2 * kMiB) {
        error += u" (file of %1 bytes)"_s.arg(QFileInfo(path).size());
    }
    co_return error;
}

QCoro::Task<QString> ruleDataCheck(const StreamingOrigin &origin, const QTemporaryDir &dir, bool install)
{
    GeoDataUpdateService::Options options;
    options.sources = { { u"GeoIP.dat"_s, { origin.base() + u"/geoip.dat"_s } } };
    options.dataFolder = dir.filePath(u"mihomo"_s);
    options.assetFolders = QStringList { dir.filePath(u"no-assets"_s) };
    options.extraCertificates = origin.certificates;
    options.maximumFileSize = 16 * kMiB;
    options.checksumTimeout = 3s;
    options.minimumRate = { 64 * 1024, 2s };
    GeoDataUpdateService service(options);
    if (!install) {
        co_return co_await errorOf(service.checkForUpdates());
    }
    GeoDataUpdateCheck check;
    check.files.append({ u"GeoIP.dat"_s, 0, std::nullopt, QString(64, u'a'), origin.base() + u"/geoip.dat"_s });
    const GeoDataUpdateStatus status = co_await service.installUpdates(check);
    co_return status.error.value_or(QString());
}

std::vector<ReaderRow> readerRows()
{
    using Pace = StreamingOrigin::Pace;
    const QString tooLarge = u"Reply too large"_s;
    return {
        { "makers' API (update check, promotions)", Pace::flood, false,
            [](const StreamingOrigin &origin, const QTemporaryDir &) { return apiCheck(origin.base(), 30s); },
            AppI18n::pickCurrent("Reply too large", "响应数据过大"), 45s, 64 * kMiB, "application/json; charset=utf-8", {},
            u"网络超时，请检查连接"_s },
        { "makers' API, trickling", Pace::trickle, false,
            [](const StreamingOrigin &origin, const QTemporaryDir &) { return apiCheck(origin.base(), 2s); },
            u"网络超时，请检查连接"_s, 2s + 15s, 0 },
        { "update package", Pace::flood, false,
            [](const StreamingOrigin &origin, const QTemporaryDir &dir) {
                return packageDownload(origin.base() + u"/vesk.exe"_s, dir.filePath(u"p.part"_s), {});
            },
            u"Download too large: more than 2097152 bytes"_s, 15s, 0 },
        { "update package, trickling", Pace::trickle, false,
            [](const StreamingOrigin &origin, const QTemporaryDir &dir) {
                UpdateDownloadTimeouts timeouts;
                timeouts.minimumRate = { 64 * 1024, 2s };
                return packageDownload(origin.base() + u"/vesk.exe"_s, dir.filePath(u"p.part"_s), timeouts);
            },
            u"Reply too slow"_s, 2s + 1s, 0 },
        { "subscription download", Pace::flood, false,
            [](const StreamingOrigin &origin, const QTemporaryDir &) -> QCoro::Task<QString> {
                nodes_store_detail::SubscriptionDownloadClient client(std::nullopt);
                co_return co_await errorOf(client.send("GET", QUrl(origin.base() + u"/sub"_s), {}, {}, true));
            },
            tooLarge, 60s, nodes_store_detail::SubscriptionDownloadClient::kMaxBody },
        { "rule-data checksum", Pace::flood, true,
            [](const StreamingOrigin &origin, const QTemporaryDir &dir) { return ruleDataCheck(origin, dir, false); },
            u"The checksum file is too large"_s, 3s, kMiB },
        { "rule-data checksum, trickling", Pace::trickle, true,
            [](const StreamingOrigin &origin, const QTemporaryDir &dir) { return ruleDataCheck(origin, dir, false); },
            u"Reply took longer than 3 s"_s, 3s, 0 },
        { "rule-data file", Pace::flood, true,
            [](const StreamingOrigin &origin, const QTemporaryDir &dir) { return ruleDataCheck(origin, dir, true); },
            u"GeoIP.dat is larger than 16777216 bytes"_s, 30s, 0 },
        { "rule-data file, trickling", Pace::trickle, true,
            [](const StreamingOrigin &origin, const QTemporaryDir &dir) { return ruleDataCheck(origin, dir, true); },
            u"GeoIP.dat: Reply too slow"_s, 2s + 1s, 0 },
        { "country lookup (never fails)", Pace::flood, false,
            [](const StreamingOrigin &origin, const QTemporaryDir &) -> QCoro::Task<QString> {
                NodeCountryResolver resolver({ origin.base() + u"/country/"_s, origin.base() + u"/geo/"_s }, noLookup);
                const QString code = co_await resolver.resolve(u"node"_s, u"1.1.1.1"_s);
                co_return code;
            },
            QString(), 2 * NodeCountryResolver::kStepTimeout, kMiB },
        { "exit location (never fails)", Pace::flood, false,
            [](const StreamingOrigin &origin, const QTemporaryDir &) -> QCoro::Task<QString> {
                ManualClock clock;
                const QUrl base(origin.base());
                OutletGeoService service({ base, base, base, base }, clock, noLookup);
                const std::optional<OutletGeoPoint> point = co_await service.resolve(u"1.1.1.1"_s);
                co_return point ? u"a point"_s : QString();
            },
            QString(), 5s, kMiB },
        { "probe core controller", Pace::flood, false,
            [](const StreamingOrigin &origin, const QTemporaryDir &) -> QCoro::Task<QString> {
                node_testing_detail::ProbeHttpClient client(u"secret"_s, 1, 5s);
                const HttpResult result = co_await client.get(QUrl(origin.base() + u"/version"_s), { 5s, 5s, 5s, 5s });
                co_return result.error;
            },
            tooLarge, 5s, kMiB },
        { "speed test (its own window)", Pace::flood, false,
            [](const StreamingOrigin &origin, const QTemporaryDir &) -> QCoro::Task<QString> {
                const QUrl base(origin.base());
                SpeedTestEndpoint endpoint { u"loopback"_s, base.resolved(QUrl(u"/latency"_s)),
                    base.resolved(QUrl(u"/down"_s)), base.resolved(QUrl(u"/up"_s)), u"bytes"_s, 1 };
                SpeedTestService service(origin.port(), std::nullopt, { endpoint });
                QString error = co_await errorOf(service.run([](const SpeedTestProgress &) {}));
                co_return error;
            },
            QString(), 8s + 30s, 0, "application/octet-stream" },
        { "free-subscription transport", Pace::flood, false,
            [](const StreamingOrigin &origin, const QTemporaryDir &) {
                return errorOf(VeskFreeTransport::send(u"POST"_s, origin.base() + u"/session"_s, {}, u"{}"_s));
            },
            u"Free subscription response too large"_s, 25s, std::nullopt, "application/json; charset=utf-8",
            { u"Free subscription request timed out"_s, u"Timed out after 25000 ms"_s } },
        { "controller client", Pace::flood, false,
            [](const StreamingOrigin &origin, const QTemporaryDir &) -> QCoro::Task<QString> {
                MihomoControllerApi api(origin.port(), u"secret"_s);
                co_return co_await errorOf(api.getVersion());
            },
            tooLarge, 2 * MihomoControllerApi::kReceiveTimeout, 64 * kMiB, "application/json; charset=utf-8", {},
            u"Reply took longer than 10 s"_s },
        { "controller client, trickling", Pace::trickle, false,
            [](const StreamingOrigin &origin, const QTemporaryDir &) -> QCoro::Task<QString> {
                MihomoControllerApi api(origin.port(), u"secret"_s);
                co_return co_await errorOf(api.getVersion());
            },
            u"Reply took longer than 10 s"_s, 2 * MihomoControllerApi::kReceiveTimeout, 0 },
        { "device report", Pace::flood, false,
            [](const StreamingOrigin &origin, const QTemporaryDir &) {
                return errorOf(postDeviceReport(QUrl(origin.base() + u"/api/client/devices/report"_s),
                    Json { { "install_id", "id-1" }, { "platform", "windows" } }));
            },
            u"Invalid device response"_s, 45s, std::nullopt, "application/json; charset=utf-8",
            { u"Device activity request timed out"_s } },
        { "device report, trickling", Pace::trickle, false,
            [](const StreamingOrigin &origin, const QTemporaryDir &) {
                DeviceReportLimits limits;
                limits.whole = 2s;
                return errorOf(postDeviceReport(QUrl(origin.base() + u"/api/client/devices/report"_s),
                    Json { { "install_id", "id-1" }, { "platform", "windows" } }, limits));
            },
            u"Device activity request timed out"_s, 2s, std::nullopt },
    };
}

TEST(EveryHttpReader, EndsWithItsOwnErrorWithinItsLimitsAgainstAnEndlessReply)
{
    for (const ReaderRow &row : readerRows()) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        StreamingOrigin origin(
            row.pace, row.tls, R"({"code":0,"data":{"has_update":true,"release_notes":")", row.contentType);
        const qint64 peakBefore = peakResident();
        const qint64 before = currentResident();
        QElapsedTimer clock;
        clock.start();
        const QString ended = test::runTask(row.run(origin, dir));
        const auto took = std::chrono::milliseconds(clock.elapsed());

        // A trickling reader's own rate or time limit can end it before a loaded machine has even handed its
        // request to the origin: that ending is still its own error. Every other ending needs the reply.
        if (origin.requests() == 0) {
            EXPECT_TRUE(row.pace == StreamingOrigin::Pace::trickle && !row.expected.isEmpty()
                && ended.contains(row.expected))
                << "the reader never reached the origin: " << ended.toStdString();
        }
        if (row.expected.isEmpty()) {
            EXPECT_TRUE(ended.isEmpty()) << ended.toStdString();
        } else if (!row.orWhenSlow.isEmpty() && ended.contains(row.orWhenSlow)) {
            // What the connection's buffers may still hold beside what the reader took.
            EXPECT_LT(origin.floodBytes(), *row.inMemory + 8 * kMiB)
                << "the time limit ended a reply already well past its byte limit";
        } else {
            EXPECT_TRUE(ended.contains(row.expected)
                || std::any_of(row.orWhenQueued.begin(), row.orWhenQueued.end(),
                    [&ended](const QString &text) { return ended.contains(text); }))
                << ended.toStdString();
        }
        EXPECT_LE(took, row.limit + kLateness);
        // The highest point of this row stayed within its reader's limit (a row whose high point lies below
        // an earlier one leaves the peak unchanged).
        if (row.inMemory) {
            const qint64 allowed = std::max(peakBefore, before + *row.inMemory + kOverhead);
            EXPECT_LE(peakResident(), allowed) << "grew to " << (peakResident() - before) / kMiB << " MiB";
        }
    }
}

} // namespace
} // namespace vesk
