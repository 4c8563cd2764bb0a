/*
 * Measures latency, download and upload rate through the local HTTP proxy, one endpoint after
 * another until one completes. run() creates a network client per endpoint and passes it to
 * latencyStep, downloadStep and uploadStep in that order; the order matters because the download
 * rate sets the upload size. The steps wait on a ReplyGate and check their own clocks, then turn
 * the way the reply ended into exceptions. Those types steer run(): an I/O error or timeout is
 * noted and the next endpoint is tried, while a refused proxy ends the run.
 */
#include "client/features/connect/speed_test/speed_test_service.h"

#include "client/core/async/next_signal.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMimeDatabase>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>


#include <algorithm>
#include <cmath>
#include <memory>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {

namespace {

// Applies to each step separately, so one endpoint may take up to three times this long.
constexpr auto kStepLimit = 30s;
constexpr qint64 kDownloadBytes = 6'000'000;
// Much shorter than the step limit, so a slow link ends with a measured rate rather than a
// timeout.
constexpr qint64 kReadWindowMs = 8000;
constexpr qint64 kRateReportMs = 200;
constexpr qint64 kReadBufferBytes = 4 * 1024 * 1024;

// A failure of the exchange with an endpoint (refused, reset, HTTP status, unexpected body): the run goes
// on with the next endpoint.
class SpeedTestIoError : public AppException {
public:
    using AppException::AppException;
};

// The local listener refused the connection.
class ProxyRefused : public std::exception { };

// Wakes a waiting step when the reply has news: headers, body bytes, or its end.
class ReplyGate : public QObject {
    Q_OBJECT
public:
    // Joins three signals into one because a step waits for a single signal at a time. Create it
    // before testing the reply's state, so that news arriving during the wait is not missed.
    explicit ReplyGate(QNetworkReply *reply)
    {
        connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyGate::news);
        connect(reply, &QNetworkReply::readyRead, this, &ReplyGate::news);
        connect(reply, &QNetworkReply::finished, this, &ReplyGate::news);
    }
Q_SIGNALS:
    void news();
};

// Deletion goes through the event loop, so a handle may go out of scope while the reply still has
// queued calls.
struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};
using ReplyHandle = std::unique_ptr<QNetworkReply, DeleteLater>;

// Bits per microsecond equal megabits per second: 6,000,000 bytes in 2 s are 48,000,000 bits over
// 2,000,000 µs, which gives 24. No elapsed time gives 0 instead of a division by zero.
double rateMbps(qint64 bytes, qint64 elapsedNs)
{
    const double micros = double(elapsedNs) / 1000.0;
    return micros <= 0 ? 0 : double(bytes) * 8.0 / micros;
}

// Raises the error the reply ended with, unless it ended well.
void throwReplyError(QNetworkReply *reply, bool timedOut)
{
    // Must come first: the caller has aborted the reply by now, and its cancellation error would
    // otherwise be reported in place of the timeout.
    if (timedOut) {
        throw TimeoutError(u"Speed test step timed out"_s);
    }
    // Every connection of the client goes to the loopback listener, so a refusal is always the listener's.
    if (reply->error() == QNetworkReply::ProxyConnectionRefusedError
        || reply->error() == QNetworkReply::ConnectionRefusedError) {
        throw ProxyRefused();
    }
    // An error that comes with an HTTP status is left to ensureOk, so a 404 is reported as "HTTP
    // 404" and not as Qt's error text.
    if (reply->error() != QNetworkReply::NoError && !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        throw SpeedTestIoError(reply->errorString());
    }
}

// Accepts 200 to 299 only. Redirects are not followed, so a 302 fails here as well.
void ensureOk(QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        throw SpeedTestIoError(reply->errorString().isEmpty() ? u"No response"_s : reply->errorString());
    }
    const int code = status.toInt();
    if (code < 200 || code > 299) {
        throw SpeedTestIoError(u"HTTP "_s + QString::number(code));
    }
}

QNetworkRequest makeRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", "Vesk-SpeedTest/1.0");
    request.setRawHeader("cache-control", "no-store");
    // Keeps the body uncompressed, so the bytes counted are the bytes transferred. Setting this
    // header by hand also turns off Qt's own decompression.
    request.setRawHeader("accept-encoding", "identity");
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

// Waits until the reply has headers or has ended; false when `deadline` passed first.
QCoro::Task<bool> waitForHeaders(QNetworkReply *reply, const QElapsedTimer &clock, qint64 deadlineMs)
{
    ReplyGate gate(reply);
    // News may be a body signal or a timeout, so the result of the wait is not used; the state and
    // the clock are tested again on each turn.
    while (!reply->isFinished() && !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        const qint64 left = deadlineMs - clock.elapsed();
        if (left <= 0) {
            co_return false;
        }
        const std::chrono::milliseconds wait(left);
        auto news = nextSignal(&gate, &ReplyGate::news, wait);
        co_await std::move(news);
    }
    co_return true;
}

// Reads the reply to its end (its body dropped); false when `deadline` passed first.
QCoro::Task<bool> drain(QNetworkReply *reply, const QElapsedTimer &clock, qint64 deadlineMs)
{
    ReplyGate gate(reply);
    while (!reply->isFinished()) {
        // Reading on each turn is needed for more than dropping the data: with a limited read
        // buffer, unread bytes would stall the transfer and the reply would not finish.
        reply->readAll();
        const qint64 left = deadlineMs - clock.elapsed();
        if (left <= 0) {
            co_return false;
        }
        const std::chrono::milliseconds wait(left);
        auto news = nextSignal(&gate, &ReplyGate::news, wait);
        co_await std::move(news);
    }
    reply->readAll();
    co_return true;
}

// Only succeeds or throws; run() does the timing, which therefore covers the whole exchange up to
// the end of the body. The endpoint is taken by value to stay valid across the waits, and the
// client must outlive the step.
QCoro::Task<> latencyStep(QNetworkAccessManager *client, SpeedTestEndpoint endpoint)
{
    QElapsedTimer clock;
    clock.start();
    const qint64 deadline = std::chrono::milliseconds(kStepLimit).count();
    ReplyHandle reply(client->get(makeRequest(SpeedTestService::withTestQuery(endpoint.latencyUrl))));
    reply->setReadBufferSize(kReadBufferBytes);
    auto draining = drain(reply.get(), clock, deadline);
    const bool done = co_await std::move(draining);
    if (!done) {
        reply->abort();
    }
    throwReplyError(reply.get(), !done);
    ensureOk(reply.get());
}

QCoro::Task<double> downloadStep(QNetworkAccessManager *client, SpeedTestEndpoint endpoint,
    std::function<void(double)> onRate)
{
    // Rounds up to whole units: with a unit of 1 this asks for 6,000,000, and with 1,048,576 for 6
    // units, or 6,291,456 bytes. The max keeps a unit of 0 from dividing by zero.
    const qint64 units = (kDownloadBytes + endpoint.sizeUnit - 1) / std::max<qint64>(1, endpoint.sizeUnit);
    const QUrl url = SpeedTestService::withTestQuery(endpoint.downloadUrl, { { endpoint.sizeParam, QString::number(units) } });
    QElapsedTimer total; // T: includes the request's round trip
    total.start();
    const qint64 deadline = std::chrono::milliseconds(kStepLimit).count();
    ReplyHandle reply(client->get(makeRequest(url)));
    // The body is dropped as it is read; this bounds what waits unread between two reads, so a link faster
    // than the reading holds the transfer back instead of piling it up in memory.
    reply->setReadBufferSize(kReadBufferBytes);
    // Status and content type are checked before any body byte is counted.
    auto opening = waitForHeaders(reply.get(), total, deadline);
    const bool opened = co_await std::move(opening);
    if (!opened) {
        reply->abort();
    }
    throwReplyError(reply.get(), !opened);
    ensureOk(reply.get());
    // Cuts off parameters, so "text/html; charset=utf-8" compares as "text/html". Such a page sent
    // with status 200 would otherwise be measured as test data.
    const QString mime = reply->header(QNetworkRequest::ContentTypeHeader).toString().section(u';', 0, 0).trimmed().toLower();
    if (mime == u"text/html"_s || mime == u"application/json"_s) {
        reply->abort();
        throw SpeedTestIoError(u"Unexpected speed test response"_s);
    }

    QElapsedTimer reading; // R: bounds only the reading
    reading.start();
    qint64 bytes = 0;
    qint64 lastReport = 0;
    ReplyGate gate(reply.get());
    // Counts and drops what has arrived. The reported rate is the average since the request began,
    // not that of the last chunk, and reports are at least 200 ms apart.
    const auto take = [&] {
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty()) {
            return;
        }
        bytes += chunk.size();
        const qint64 now = total.elapsed();
        if (now - lastReport >= kRateReportMs) {
            onRate(rateMbps(bytes, total.nsecsElapsed()));
            lastReport = now;
        }
    };
    // Body bytes may have arrived along with the headers, before this gate existed; no signal
    // would announce them again.
    take();
    while (reading.elapsed() < kReadWindowMs && !reply->isFinished() && total.elapsed() < deadline) {
        // Waits for whichever limit comes first. Time passes between the loop test and this line,
        // so the rest may have dropped to 0 or below; the wait is then 1 ms.
        const qint64 left = std::min(kReadWindowMs - reading.elapsed(), deadline - total.elapsed());
        const std::chrono::milliseconds wait(std::max<qint64>(1, left));
        auto news = nextSignal(&gate, &ReplyGate::news, wait);
        co_await std::move(news);
        take();
    }
    take();
    // Taken before the abort so that ending the transfer does not count as transfer time.
    const qint64 elapsedNs = total.nsecsElapsed();
    const bool endedWithError = reply->isFinished() && reply->error() != QNetworkReply::NoError;
    // The window closed before the body ended, which is a normal result: at 4 Mbps about 4 MB
    // arrive in 8 s, and the rate is computed from those.
    if (!reply->isFinished()) {
        reply->abort(); // enough read
    } else if (endedWithError) {
        throwReplyError(reply.get(), false);
    }
    // Without this, an empty body would pass as a rate of 0 and the run would go on to the upload.
    if (bytes == 0) {
        throw SpeedTestIoError(u"Empty speed test response"_s);
    }
    co_return rateMbps(bytes, elapsedNs);
}

QCoro::Task<double> uploadStep(QNetworkAccessManager *client, SpeedTestEndpoint endpoint, qint64 size)
{
    QByteArray body(size, Qt::Uninitialized);
    // The buffer starts uninitialised, so every byte has to be written before it is sent; the
    // values repeat from 0 to 250.
    for (qint64 i = 0; i < size; ++i) {
        body[i] = char(i % 251);
    }
    QElapsedTimer total;
    total.start();
    const qint64 deadline = std::chrono::milliseconds(kStepLimit).count();
    QNetworkRequest request = makeRequest(SpeedTestService::withTestQuery(endpoint.uploadUrl));
    request.setHeader(QNetworkRequest::ContentTypeHeader, u"application/octet-stream"_s);
    request.setHeader(QNetworkRequest::ContentLengthHeader, size);
    ReplyHandle reply(client->post(request, body));
    auto draining = drain(reply.get(), total, deadline);
    const bool done = co_await std::move(draining);
    // The clock stops when the reply has ended, so the rate includes the wait for the server's
    // answer.
    const qint64 elapsedNs = total.nsecsElapsed();
    if (!done) {
        reply->abort();
    }
    throwReplyError(reply.get(), !done);
    ensureOk(reply.get());
    co_return rateMbps(size, elapsedNs);
}

} // namespace

std::vector<SpeedTestEndpoint> defaultSpeedTestEndpoints(const QUrl &cloudflareBase, const QUrl &libreSpeedBase)
{
    // Works on a copy of the base. Its path and query are replaced, not extended, so only the
    // scheme, host and port of the given address matter.
    const auto at = [](QUrl base, const QString &path, const QString &query = QString()) {
        base.setPath(path);
        base.setQuery(query);
        return base;
    };
    return {
        { u"Cloudflare"_s, at(cloudflareBase, u"/__down"_s, u"bytes=0"_s), at(cloudflareBase, u"/__down"_s),
            at(cloudflareBase, u"/__up"_s), u"bytes"_s, 1 },
        { u"LibreSpeed (Clouvider)"_s, at(libreSpeedBase, u"/backend/empty.php"_s),
            at(libreSpeedBase, u"/backend/garbage.php"_s), at(libreSpeedBase, u"/backend/empty.php"_s), u"ckSize"_s,
            1048576 },
    };
}

QString speedTestPhaseName(SpeedTestPhase phase)
{
    switch (phase) {
    case SpeedTestPhase::latency:
        return u"latency"_s;
    case SpeedTestPhase::download:
        return u"download"_s;
    case SpeedTestPhase::upload:
        return u"upload"_s;
    case SpeedTestPhase::done:
        return u"done"_s;
    }
    // Reached only by a value outside the enum.
    return {};
}

QString SpeedTestFailure::text() const
{
    return endpoint + u'/' + speedTestPhaseName(phase) + u": "_s + error;
}

namespace {

QString joinFailures(const std::vector<SpeedTestFailure> &failures)
{
    QStringList texts;
    for (const SpeedTestFailure &failure : failures) {
        texts.append(failure.text());
    }
    return texts.join(u"; "_s);
}

} // namespace

// The base class is initialised before the member, so the text is built while `failures` is still
// intact; the move comes after.
SpeedTestFailedException::SpeedTestFailedException(std::vector<SpeedTestFailure> failures)
    : AppException(joinFailures(failures))
    , m_failures(std::move(failures))
{ }

SpeedTestProxyUnavailableException::SpeedTestProxyUnavailableException()
    : AppException(u"The local speed test listener is unavailable"_s)
{ }

SpeedTestService::SpeedTestService(
    int proxyPort, std::optional<ListenerCredentials> login, std::vector<SpeedTestEndpoint> endpoints)
    : m_proxyPort(proxyPort)
    , m_login(std::move(login))
    , m_endpoints(std::move(endpoints))
{ }

// 4 Mbps gives 1,000,000 bytes; from 6 Mbps on the upper limit applies, and a rate of 0 still
// gives 4096.
qint64 SpeedTestService::uploadSize(double downloadMbps)
{
    const double bytes = std::round(downloadMbps * 1'000'000.0 / 8.0 * 2.0);
    return qint64(std::clamp(bytes, 4096.0, 1'500'000.0));
}

// Items are appended, so a key already in the URL stays and appears twice. The time has
// millisecond resolution, so its last three digits are 0 and two calls within one millisecond get
// the same value.
QUrl SpeedTestService::withTestQuery(const QUrl &url, const std::vector<std::pair<QString, QString>> &extra)
{
    QUrl result = url;
    QUrlQuery query(url);
    for (const auto &[key, value] : extra) {
        query.addQueryItem(key, value);
    }
    query.addQueryItem(u"vesk_test"_s, QString::number(QDateTime::currentMSecsSinceEpoch() * 1000));
    result.setQuery(query);
    return result;
}

QCoro::Task<SpeedTestResult> SpeedTestService::run(std::function<void(const SpeedTestProgress &)> onProgress)
{
    std::vector<SpeedTestFailure> failures;
    for (const SpeedTestEndpoint &endpoint : m_endpoints) {
        // N.B. deleted later: aborted replies finish through queued calls on the client.
        std::unique_ptr<QNetworkAccessManager, DeleteLater> client(new QNetworkAccessManager);
        client->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, quint16(m_proxyPort),
            m_login ? m_login->username : QString(), m_login ? m_login->password : QString()));
        // The steps own their replies through ReplyHandle. With automatic deletion a finished
        // reply could vanish while a step still reads its status.
        client->setAutoDeleteReplies(false);
        // Shared with the rate callback, so a report arriving after the attempt has ended is
        // dropped.
        auto active = std::make_shared<bool>(true);
        SpeedTestPhase phase = SpeedTestPhase::latency;
        try {
            onProgress({ SpeedTestPhase::latency, 0, 0 });
            QElapsedTimer stopwatch;
            stopwatch.start();
            auto latency = latencyStep(client.get(), endpoint);
            co_await std::move(latency);
            const qint64 latencyMs = stopwatch.elapsed();

            // Set before the step starts, because the handlers below use it to name the phase that
            // failed.
            phase = SpeedTestPhase::download;
            onProgress({ SpeedTestPhase::download, 0, 0 });
            std::function<void(double)> onRate = [active, onProgress](double rate) {
                if (*active) {
                    onProgress({ SpeedTestPhase::download, rate, 0 });
                }
            };
            auto download = downloadStep(client.get(), endpoint, onRate);
            const double downloadMbps = co_await std::move(download);

            phase = SpeedTestPhase::upload;
            onProgress({ SpeedTestPhase::upload, downloadMbps, 0 });
            auto upload = uploadStep(client.get(), endpoint, uploadSize(downloadMbps));
            const double uploadMbps = co_await std::move(upload);

            const SpeedTestResult result { downloadMbps, uploadMbps, latencyMs };
            onProgress({ SpeedTestPhase::done, downloadMbps, uploadMbps });
            *active = false;
            co_return result;
        } catch (const ProxyRefused &) {
            *active = false;
            // Every endpoint goes through the same listener, so trying the next one would be
            // pointless.
            throw SpeedTestProxyUnavailableException();
        } catch (const SpeedTestIoError &error) {
            *active = false;
            failures.push_back({ endpoint.name, phase, error.message() });
        } catch (const TimeoutError &error) {
            *active = false;
            failures.push_back({ endpoint.name, phase, error.message() });
        }
    }
    // Also reached with an empty endpoint list; the exception then carries no failures.
    throw SpeedTestFailedException(std::move(failures));
}

} // namespace vesk

#include "speed_test_service.moc"
