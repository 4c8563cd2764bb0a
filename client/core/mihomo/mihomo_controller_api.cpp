/*
 * Talks HTTP to the proxy core's controller on loopback and turns its replies into JSON, delays or
 * live traffic samples. sendRequest builds the requests; request() waits for one reply under time
 * and size limits and throws ControllerHttpError when it fails. Most operations go through
 * mapped(), which turns that error into MihomoApiException, while the two delay tests call
 * request() directly because they treat some failures as results. The traffic stream keeps its
 * reply open instead, cuts it into lines and reports through callbacks until finish() or cancel()
 * closes it.
 */
#include "client/core/mihomo/mihomo_controller_api.h"

#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/state/mihomo_errors.h"
#include "client/core/net/bounded_body.h"
#include "client/shared/json_text.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <QCoro/QCoroNetworkReply>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vesk {

namespace {

// A delay the core reports, in whole milliseconds; one beyond the range of int is held to its limit.
int delayOf(const Json &number)
{
    constexpr qint64 kLowest = std::numeric_limits<int>::min();
    constexpr qint64 kHighest = std::numeric_limits<int>::max();
    // Clamped while still 64 bits wide: 3000000000 becomes 2147483647, where a bare conversion
    // would wrap to a negative number.
    return int(std::clamp(jsonIntegerPart(number), kLowest, kHighest));
}

// Encodes everything but letters, digits and "-._~", so a name stays one path segment and a URL
// stays one query value: "A/B" becomes "A%2FB", and "&" becomes "%26" instead of starting another
// parameter.
QString encodedSegment(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// Adds the controller's own explanation when the body is an object with a string "message": status
// 404 with "not found" gives "The controller answered HTTP 404: not found". Other bodies are left
// out.
QString statusMessage(int status, const Json &body)
{
    QString message = QStringLiteral("The controller answered HTTP %1").arg(status);
    if (body.is_object() && body.contains("message") && body["message"].is_string()) {
        message += QStringLiteral(": ") + fromUtf8(body["message"].get<std::string>());
    }
    return message;
}

// Does not treat malformed JSON as an error: a blank body becomes null and unparsable text becomes
// a JSON string. Callers therefore test the type before they look up keys.
Json decodeBody(const QByteArray &bytes)
{
    if (bytes.trimmed().isEmpty()) {
        return nullptr;
    }
    if (std::optional<Json> decoded = tryParseJsonText(std::string_view(bytes.constData(), std::size_t(bytes.size())))) {
        return std::move(*decoded);
    }
    return Json(bytes.toStdString());
}

// Empty when no HTTP status arrived, as with a refused connection; a plain toInt() would give a
// misleading 0.
std::optional<int> statusOf(QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? std::optional<int>(status.toInt()) : std::nullopt;
}

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

// Limits the wait for the reply and the silence between its chunks; aborting ends the reply with
// OperationCanceledError and `timedOut` says why. (The connection to the loopback controller is made or
// refused at once, and this Qt reports no "connected" moment, so the connect limit is part of this one.)
struct Watchdog {
    // Empty until the timer fires, so the text also serves as the flag that a time-out happened.
    QString timedOut;
};

// The timer is a child of the reply and goes with it. The returned record is shared with the
// timer's callback, so it can still be read if the reply is gone.
std::shared_ptr<Watchdog> guard(QNetworkReply *reply, std::chrono::milliseconds receiveTimeout)
{
    auto watchdog = std::make_shared<Watchdog>();
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [reply, watchdog, receiveTimeout] {
        // Must be set before abort(), which can emit finished at once; whoever waits then reads
        // this text to tell a time-out from another abort.
        watchdog->timedOut = QStringLiteral("The controller did not answer within %1 ms").arg(receiveTimeout.count());
        reply->abort();
    });
    // Starting a running timer begins the count again: with 5000 ms, a chunk arriving at 4 s moves
    // the limit to 9 s.
    auto restart = [timer, receiveTimeout] { timer->start(receiveTimeout); };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, timer, restart);
    QObject::connect(reply, &QNetworkReply::readyRead, timer, restart);
    // Without this the timer could still fire on a finished reply and record a time-out that did
    // not happen.
    QObject::connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
    timer->start(receiveTimeout);
    return watchdog;
}

} // namespace

ControllerHttpError::ControllerHttpError(const QString &message, std::optional<int> status)
    : std::runtime_error(message.toStdString())
    , m_message(message)
    , m_status(status)
{ }

MihomoControllerApi::MihomoControllerApi(int port, QString secret, QObject *parent)
    : QObject(parent)
    , m_port(port)
    , m_secret(std::move(secret))
    , m_network(new QNetworkAccessManager(this))
{
    // The controller is on loopback; nothing (least of all the system proxy pointing at this very core) may
    // stand between.
    m_network->setProxy(QNetworkProxy::NoProxy);
    // Redirects are not followed, so a 3xx status comes back as it is and isSuccess counts it as a
    // failure.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

MihomoControllerApi::~MihomoControllerApi() = default;

QNetworkReply *MihomoControllerApi::sendRequest(
    const QByteArray &verb, const QString &path, const QString &query, const QByteArray &body)
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(m_port);
    // Callers encode the segments themselves. Tolerant mode accepts "%2F" as already encoded,
    // where decoded mode would turn it into "%252F".
    url.setPath(path, QUrl::TolerantMode);
    if (!query.isEmpty()) {
        url.setQuery(query, QUrl::TolerantMode);
    }
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // N.B. a compressed reply arrives in compressor-sized bursts, which stalls the live traffic lines.
    request.setRawHeader("Accept-Encoding", "identity");
    if (!m_secret.isEmpty()) {
        request.setRawHeader("Authorization", QByteArrayLiteral("Bearer ") + m_secret.toUtf8());
    }
    // Without a body the request carries no upload: only then does the network layer (Qt 6.4) keep to the
    // reply's read buffer, which bounds what a reply can pile up before it is read.
    if (body.isEmpty()) {
        return m_network->sendCustomRequest(request, verb);
    }
    return m_network->sendCustomRequest(request, verb, body);
}

// Touches no member of the client after the wait, since the client may be gone by then; keep it
// that way when adding steps.
QCoro::Task<MihomoControllerApi::Reply> MihomoControllerApi::request(
    QByteArray verb, QString path, QString query, QByteArray body, std::chrono::milliseconds receiveTimeout)
{
    // A QPointer because the reply belongs to the network manager and can be destroyed while this
    // coroutine is suspended.
    QPointer<QNetworkReply> reply = sendRequest(verb, path, query, body);
    const std::shared_ptr<Watchdog> watchdog = guard(reply, receiveTimeout);
    // The silence limit alone would let a reply trickle for ever: the whole reply gets twice as long.
    BodyLimits limits;
    limits.maxBytes = qint64(kDocumentJsonLimits.maxBytes);
    // This makes 10 s for ordinary calls and 18 s for the delay tests.
    limits.whole = 2 * receiveTimeout;
    BoundedBody bounded(reply.data(), limits);
    auto waiter = qCoro(reply.data());
    co_await waiter.waitForFinished();
    if (!reply) {
        throw ControllerHttpError(QStringLiteral("The controller request was dropped"), std::nullopt);
    }
    // Deletion waits for the event loop, so the reply can still be read below as long as nothing
    // there suspends.
    reply->deleteLater();
    bounded.finish();
    // Comes before the status is judged, because a body cut off by its limits may belong to a
    // reply that began with 200.
    if (bounded.stopped()) {
        throw ControllerHttpError(bounded.describe(), statusOf(reply));
    }
    const std::optional<int> status = statusOf(reply);
    const Json decoded = decodeBody(bounded.takeBody());
    // The status alone is not enough: a reply can begin with 200 and then break off or time out,
    // which leaves an error on it. Such a reply falls through to the time-out text or the network
    // error below, while a status outside 200-299 is reported with the controller's message.
    if (status && isSuccess(*status) && reply->error() == QNetworkReply::NoError) {
        co_return Reply { *status, decoded };
    }
    if (status && !isSuccess(*status)) {
        throw ControllerHttpError(statusMessage(*status, decoded), status);
    }
    if (!watchdog->timedOut.isEmpty()) {
        throw ControllerHttpError(watchdog->timedOut, std::nullopt);
    }
    throw ControllerHttpError(reply->errorString(), status);
}

// Translates ControllerHttpError alone, keeping its status; other exceptions pass through
// unchanged.
QCoro::Task<MihomoControllerApi::Reply> MihomoControllerApi::mapped(
    QByteArray verb, QString path, QString query, QByteArray body)
{
    try {
        co_return co_await request(verb, path, query, body, kReceiveTimeout);
    } catch (const ControllerHttpError &error) {
        throw MihomoApiException(
            error.message().isEmpty() ? QStringLiteral("mihomo controller 请求失败") : error.message(), error.status());
    }
}

QCoro::Task<MihomoControllerApi::Reply> MihomoControllerApi::mapped(QByteArray verb, QString path)
{
    const QString query;
    const QByteArray body;
    co_return co_await mapped(verb, path, query, body);
}

QCoro::Task<QString> MihomoControllerApi::getVersion()
{
    // N.B. GCC 12 destroys temporaries of a co_await expression twice: arguments are named first.
    const QByteArray verb("GET");
    const QString path = QStringLiteral("/version");
    const Reply reply = co_await mapped(verb, path);
    // A null "version" is treated like a missing one.
    if (reply.body.is_object() && reply.body.contains("version") && !reply.body["version"].is_null()) {
        co_return jsonText(reply.body["version"]);
    }
    co_return QStringLiteral("unknown");
}

QCoro::Task<Json> MihomoControllerApi::getConfigs()
{
    const QByteArray verb("GET");
    const QString path = QStringLiteral("/configs");
    const Reply reply = co_await mapped(verb, path);
    // Also refuses a successful reply with an empty body, which decodes to null. This exception is
    // given no HTTP status.
    if (!reply.body.is_object()) {
        throw MihomoApiException(QStringLiteral("Invalid Mihomo runtime configuration"));
    }
    co_return reply.body;
}

QCoro::Task<> MihomoControllerApi::reloadConfig(QString path)
{
    // The doubled braces build an object with one key, not an array. Only the path is sent, so the
    // core must be able to open the file itself.
    const Json json { { "path", path.toStdString() } };
    const QByteArray verb("PUT");
    const QString target = QStringLiteral("/configs");
    const QString query = QStringLiteral("force=true");
    const QByteArray body = QByteArray::fromStdString(json.dump());
    co_await mapped(verb, target, query, body);
}

QCoro::Task<Json> MihomoControllerApi::getProxies()
{
    const QByteArray verb("GET");
    const QString path = QStringLiteral("/proxies");
    const Reply reply = co_await mapped(verb, path);
    // checkHealth sees an empty result as a mismatch for any group it has a selection for, not as
    // a failed request.
    if (!reply.body.is_object() || !reply.body.contains("proxies") || reply.body["proxies"].is_null()) {
        co_return Json::object();
    }
    const Json &proxies = reply.body["proxies"];
    if (!proxies.is_object()) {
        throw TypeError(QStringLiteral("\"proxies\" is %1, not a map").arg(jsonTypeWithArticle(proxies)));
    }
    co_return proxies;
}

// The group goes into the path and the member into the JSON body, so only the group needs
// percent-encoding: group "A/B" is addressed as "/proxies/A%2FB".
QCoro::Task<> MihomoControllerApi::selectProxy(QString group, QString name)
{
    const Json json { { "name", name.toStdString() } };
    const QByteArray verb("PUT");
    const QString path = QStringLiteral("/proxies/") + encodedSegment(group);
    const QString query;
    const QByteArray body = QByteArray::fromStdString(json.dump());
    co_await mapped(verb, path, query, body);
}

QCoro::Task<int> MihomoControllerApi::testNodeDelay(QString name, QString testUrl)
{
    const QByteArray verb("GET");
    const QString path = QStringLiteral("/proxies/") + encodedSegment(name) + QStringLiteral("/delay");
    // The core's limit of 8000 ms lies below the client's 9000 ms, which leaves the core a second
    // to report its own time-out before the client gives up.
    const QString query = QStringLiteral("url=") + encodedSegment(testUrl) + QStringLiteral("&timeout=8000");
    const QByteArray body;
    Reply reply;
    // Calls request() instead of mapped() so that the plain client error can be caught here and
    // become -1; exceptions of other types still reach the caller.
    try {
        reply = co_await request(verb, path, query, body, kDelayReceiveTimeout);
    } catch (const ControllerHttpError &) {
        co_return -1;
    }
    if (reply.body.is_object() && reply.body.contains("delay") && reply.body["delay"].is_number()) {
        co_return delayOf(reply.body["delay"]);
    }
    co_return -1;
}

QCoro::Task<QMap<QString, int>> MihomoControllerApi::testGroupDelay(QString group, QString testUrl)
{
    const QByteArray verb("GET");
    const QString path = QStringLiteral("/group/") + encodedSegment(group) + QStringLiteral("/delay");
    const QString query = QStringLiteral("url=") + encodedSegment(testUrl) + QStringLiteral("&timeout=8000");
    const QByteArray body;
    Reply reply;
    try {
        reply = co_await request(verb, path, query, body, kDelayReceiveTimeout);
    } catch (const ControllerHttpError &error) {
        // An error without a status compares unequal to 504, so a client-side time-out goes on to
        // the exception below instead of looking like a group with no answers.
        if (error.status() == 504) {
            co_return QMap<QString, int>();
        }
        throw MihomoApiException(QStringLiteral("Group connection test failed: ") + error.message(), error.status());
    }
    if (!reply.body.is_object()) {
        throw MihomoApiException(QStringLiteral("Invalid group connection test result"));
    }
    QMap<QString, int> delays;
    for (const auto &[member, delay] : reply.body.items()) {
        // A member whose value is not a number is left out of the map; it does not appear as -1.
        if (delay.is_number()) {
            delays.insert(fromUtf8(member), delayOf(delay));
        }
    }
    co_return delays;
}

// A reply of another type becomes an empty object, so to the caller it looks like a report without
// connections.
QCoro::Task<Json> MihomoControllerApi::getConnections()
{
    const QByteArray verb("GET");
    const QString path = QStringLiteral("/connections");
    const Reply reply = co_await mapped(verb, path);
    co_return reply.body.is_object() ? reply.body : Json::object();
}

QCoro::Task<> MihomoControllerApi::closeConnection(QString id)
{
    const QByteArray verb("DELETE");
    // The id is inserted without encoding, unlike group and node names, so it must already be fit
    // to be a single path segment.
    const QString path = QStringLiteral("/connections/") + id;
    co_await mapped(verb, path);
}

QCoro::Task<> MihomoControllerApi::closeAllConnections()
{
    const QByteArray verb("DELETE");
    // The same path without an id addresses the whole set of connections.
    const QString path = QStringLiteral("/connections");
    co_await mapped(verb, path);
}

// Uses neither guard() nor a limit on the whole reply, since the stream is meant to stay open. The
// caller should set the callbacks before control returns to the event loop; samples that arrive
// while onSample is unset are dropped.
std::unique_ptr<TrafficStream> MihomoControllerApi::streamTraffic()
{
    QNetworkReply *reply = sendRequest("GET", QStringLiteral("/traffic"), QString(), QByteArray());
    return std::unique_ptr<TrafficStream>(new TrafficStream(reply, kReceiveTimeout));
}

TrafficStream::TrafficStream(QNetworkReply *reply, std::chrono::milliseconds receiveTimeout)
    : m_reply(reply)
    , m_timer(new QTimer(this))
    , m_receiveTimeout(receiveTimeout)
{
    // The silence limit also applies between lines: the core writes one every second, so a stalled
    // stream ends and the health check opens a new one.
    m_timer->setSingleShot(true);
    // The stream never ends by design: at most this much waits unread at a time.
    reply->setReadBufferSize(BodyLimits::kDefaultReadBuffer);
    connect(m_timer, &QTimer::timeout, this, [this] {
        finish(std::make_exception_ptr(ControllerHttpError(
            QStringLiteral("The traffic stream was silent for %1 ms").arg(m_receiveTimeout.count()), std::nullopt)));
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] { m_timer->start(m_receiveTimeout); });
    connect(reply, &QNetworkReply::readyRead, this, [this] {
        m_timer->start(m_receiveTimeout);
        readLines();
    });
    // Sorts out how the reply ended: a bad status first, with the body that readLines left unread,
    // then a network error, and otherwise a normal end after the remaining lines are delivered.
    connect(reply, &QNetworkReply::finished, this, [this] {
        QNetworkReply *done = m_reply;
        if (!done) {
            return;
        }
        const std::optional<int> status = statusOf(done);
        if (status && !isSuccess(*status)) {
            finish(std::make_exception_ptr(
                ControllerHttpError(statusMessage(*status, decodeBody(done->readAll())), status)));
            return;
        }
        if (done->error() != QNetworkReply::NoError) {
            finish(std::make_exception_ptr(ControllerHttpError(done->errorString(), status)));
            return;
        }
        readLines();
        // The last line may lack its newline; adding one lets readLines deliver it. m_reply is
        // tested again because the call before may have closed the stream on a bad line or through
        // a callback.
        if (m_reply && !m_partial.trimmed().isEmpty()) {
            m_partial.append('\n');
            readLines();
        }
        finish(nullptr);
    });
    // Runs from the start, so a reply whose headers do not arrive is ended as well.
    m_timer->start(m_receiveTimeout);
}

TrafficStream::~TrafficStream()
{
    cancel();
}

// Makes no callback. The pointer is cleared and the signals are disconnected before abort(),
// because aborting emits finished, which would otherwise come back here as an error. A second call
// finds no reply and only stops the timer.
void TrafficStream::cancel()
{
    m_timer->stop();
    if (QNetworkReply *reply = m_reply) {
        m_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void TrafficStream::readLines()
{
    QNetworkReply *reply = m_reply;
    if (!reply) {
        return;
    }
    if (const std::optional<int> status = statusOf(reply); status && !isSuccess(*status)) {
        return; // the error body is reported when the reply ends
    }
    // Chunks need not end at a line break, so the unfinished tail waits here for the next one:
    // "ab\ncd" delivers "ab" and keeps "cd". The size limit below applies only while the buffer
    // holds no newline, so a large burst of complete lines passes.
    m_partial += reply->readAll();
    // One sample line is some hundred bytes; a line that never ends is not a sample.
    if (m_partial.size() > kMaxLine && m_partial.indexOf('\n') < 0) {
        m_partial.clear();
        finish(std::make_exception_ptr(ControllerHttpError(
            QStringLiteral("Reply too large (a traffic line of more than %1 bytes)").arg(kMaxLine), std::nullopt)));
        return;
    }
    qsizetype end;
    // m_reply is tested on each round because onSample may call cancel(), after which the buffered
    // lines must not be delivered.
    while (m_reply && (end = m_partial.indexOf('\n')) >= 0) {
        const QByteArray line = m_partial.left(end).trimmed();
        // The line is a copy and leaves the buffer before it is handled, so a skipped line is not
        // met again.
        m_partial.remove(0, end + 1);
        if (line.isEmpty()) {
            continue;
        }
        std::optional<Json> parsed = tryParseJsonText(std::string_view(line.constData(), std::size_t(line.size())));
        // Unparsable text and values that are not objects are skipped, and the stream goes on. An
        // object that TrafficStats rejects is different: it ends the stream with that exception.
        if (!parsed) {
            continue;
        }
        Json value = std::move(*parsed);
        if (!value.is_object()) {
            continue;
        }
        TrafficStats sample;
        try {
            sample = TrafficStats::fromJson(value);
        } catch (...) {
            finish(std::current_exception());
            return;
        }
        if (onSample) {
            onSample(sample);
        }
    }
}

// The first call wins: cancel() clears m_reply, so a later call returns at once and at most one of
// onError and onDone runs. Closing comes before the callback, which therefore finds isOpen()
// false.
void TrafficStream::finish(std::exception_ptr error)
{
    if (!m_reply) {
        return;
    }
    cancel();
    if (error) {
        if (onError) {
            onError(error);
        }
    } else if (onDone) {
        onDone();
    }
}

} // namespace vesk
