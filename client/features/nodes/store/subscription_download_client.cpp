/*
 * Sends one HTTP request at a time per call and turns its outcome into either a status with a body
 * or a typed error. The constructor fixes the route, optionally through a local proxy port, and
 * every send on the object shares that one network manager and the closed flag. A send starts the
 * reply, lets two timers and a body limiter watch it, waits for it to finish, then sorts out why
 * it ended. Closing is final: it aborts the unfinished replies, and later sends throw at once.
 */
#include "client/features/nodes/store/subscription_download_client.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <QCoro/QCoroSignal>

using namespace Qt::Literals::StringLiterals;

namespace vesk::nodes_store_detail {

namespace {

// Errors that come with a complete HTTP answer: the status tells what happened.
bool isStatusError(QNetworkReply::NetworkError error)
{
    // For example, a 404 falls in the content range and a 503 in the server range, so both count
    // as answers; a refused connection or a time-out falls in neither.
    return error == QNetworkReply::NoError
        || (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
        || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

QString errorKind(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::OperationCanceledError:
        return u"cancel"_s;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return u"connectionTimeout"_s;
    default:
        return u"connectionError"_s;
    }
}

} // namespace

// The base is initialised first, so it reads both strings before the members move them away. An
// empty cause makes the kind the message.
HttpClientError::HttpClientError(QString kind, QString cause)
    : AppException(cause.isEmpty() ? kind : cause)
    , m_kind(std::move(kind))
    , m_cause(std::move(cause))
{ }

SubscriptionDownloadClient::SubscriptionDownloadClient(std::optional<quint16> proxyPort)
    : m_manager(new QNetworkAccessManager)
{
    if (proxyPort) {
        m_manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, *proxyPort));
    }
}

SubscriptionDownloadClient::~SubscriptionDownloadClient()
{
    close();
}

void SubscriptionDownloadClient::close()
{
    // Set before aborting, so a send that wakes up because of the abort already sees the client as
    // closed.
    m_closed = true;
    const auto replies = m_manager->findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies) {
        if (!reply->isFinished()) {
            reply->abort();
        }
    }
}

QCoro::Task<DownloadResponse> SubscriptionDownloadClient::send(
    QByteArray method, QUrl url, RequestHeaders headers, QByteArray body, bool followRedirects)
{
    if (m_closed) {
        throw StateError(u"The subscription download client is closed"_s);
    }
    // With redirects off, a 302 comes back to the caller as an ordinary response; with them on, a
    // hop from https to http is refused.
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
        followRedirects ? QNetworkRequest::NoLessSafeRedirectPolicy : QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("User-Agent", "Vesk Desktop");
    request.setRawHeader("Accept", "*/*");
    // Applied after the defaults, so a caller's User-Agent or Accept replaces the one set above.
    for (const auto &[name, value] : headers) {
        request.setRawHeader(name, value);
    }

    QNetworkReply *raw = nullptr;
    if (method == "GET" && body.isEmpty()) {
        raw = m_manager->get(request);
    } else if (body.isEmpty()) {
        raw = m_manager->sendCustomRequest(request, method);
    } else {
        raw = m_manager->sendCustomRequest(request, method, body);
    }
    // Declared before the limiter and the timers, so it is released after them and they never
    // outlive the reply they watch.
    const std::unique_ptr<QNetworkReply, DeleteLater> reply(raw);
    BodyLimits limits;
    limits.maxBytes = kMaxBody;
    limits.minimumRate = kMinimumRate;
    BoundedBody received(raw, limits);

    // The connection time-out ends once the request is on the wire; from then on the reply may stay
    // silent for at most the receive time-out at a time.
    QString timedOut;
    QTimer connecting;
    connecting.setSingleShot(true);
    QTimer receiving;
    receiving.setSingleShot(true);
    QObject::connect(&connecting, &QTimer::timeout, raw, [raw, &timedOut] {
        timedOut = u"connectionTimeout"_s;
        raw->abort();
    });
    QObject::connect(&receiving, &QTimer::timeout, raw, [raw, &timedOut] {
        timedOut = u"receiveTimeout"_s;
        raw->abort();
    });
    // Each sign of progress restarts the receive timer, so it limits silence rather than the total
    // duration of a download.
    const auto progressed = [&connecting, &receiving] {
        connecting.stop();
        receiving.start(kReceiveTimeout);
    };
    QObject::connect(raw, &QNetworkReply::requestSent, &receiving, progressed);
    QObject::connect(raw, &QNetworkReply::metaDataChanged, &receiving, progressed);
    QObject::connect(raw, &QNetworkReply::readyRead, &receiving, progressed);
    connecting.start(kConnectTimeout);
    // Bounded by the two timers above and by close().
    if (!raw->isFinished()) {
        co_await qCoro(raw, &QNetworkReply::finished);
    }
    connecting.stop();
    receiving.stop();
    received.finish();

    // The limiter's verdict is read before the timers and the reply's own error, so the more
    // specific reason wins.
    if (received.stop() == BodyStop::tooLarge) {
        throw HttpClientError(u"badResponse"_s, received.describe());
    }
    if (received.stopped()) {
        throw HttpClientError(u"receiveTimeout"_s, received.describe());
    }
    if (timedOut == u"connectionTimeout"_s) {
        throw HttpClientError(
            timedOut, u"The connection was not established within %1 s"_s.arg(kConnectTimeout.count() / 1000));
    }
    if (!timedOut.isEmpty()) {
        throw HttpClientError(timedOut, u"No data was received for %1 s"_s.arg(kReceiveTimeout.count() / 1000));
    }
    // Timer aborts also end as a cancelled operation, but they have thrown above, so a
    // cancellation on a closed client is reported as the closing.
    if (m_closed && raw->error() == QNetworkReply::OperationCanceledError) {
        throw StateError(u"The subscription download client is closed"_s);
    }
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Both conditions are needed: a connection that drops midway through a 200 has a status but
    // also a network error, and must throw instead of passing off a partial body as complete.
    if (status.isValid() && isStatusError(raw->error())) {
        co_return DownloadResponse { status.toInt(), received.takeBody() };
    }
    throw HttpClientError(errorKind(raw->error()), raw->errorString());
}

} // namespace vesk::nodes_store_detail
