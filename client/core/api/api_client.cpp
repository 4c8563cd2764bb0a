#include "client/core/api/api_client.h"

#include "client/core/i18n/app_i18n.h"
#include "client/core/net/bounded_body.h"
#include "client/shared/json_text.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroSignal>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

namespace {

using api_detail::ApiTransportResult;

struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

// The request address, or an invalid URL when the base is not an http(s) address with a host.
// (Whether it is safe to use is settled separately: see isSecureOrLoopbackUrl.)
QUrl requestUrl(const QString &base, const QString &path, const ApiQuery &query)
{
    QString text = base.trimmed();
    while (text.endsWith(QLatin1Char('/'))) {
        text.chop(1);
    }
    QUrl url(text + path, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (text.isEmpty() || !url.isValid() || (scheme != u"http"_s && scheme != u"https"_s) || url.host().isEmpty()) {
        return {};
    }
    if (!query.isEmpty()) {
        QByteArray encoded;
        for (const auto &[key, value] : query) {
            if (!encoded.isEmpty()) {
                encoded += '&';
            }
            encoded += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
        }
        url.setQuery(QString::fromLatin1(encoded), QUrl::StrictMode);
    }
    return url;
}

bool isConnectionFailure(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

// Waits for the reply within the client's time-outs and sorts out what it gave.
QCoro::Task<ApiTransportResult> receive(
    QNetworkReply *reply, std::chrono::milliseconds connectTimeout, std::chrono::milliseconds receiveTimeout)
{
    // No API document is larger than the document limit; a longer reply is cut as it arrives.
    BodyLimits limits;
    limits.maxBytes = qint64(kDocumentJsonLimits.maxBytes);
    BoundedBody body(reply, limits);
    bool timedOut = false;
    QTimer phase;
    phase.setSingleShot(true);
    QObject::connect(&phase, &QTimer::timeout, reply, [reply, &timedOut] {
        timedOut = true;
        reply->abort();
    });
    // Once the request is out, the whole reply has the receive limit: bytes that keep trickling in do not
    // extend it.
    bool sent = false;
    const auto receiving = [&phase, &sent, receiveTimeout] {
        if (!sent) {
            sent = true;
            phase.start(receiveTimeout);
        }
    };
    QObject::connect(reply, &QNetworkReply::requestSent, &phase, receiving);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &phase, receiving);
    phase.start(connectTimeout);
    if (!reply->isFinished()) {
        co_await qCoro(reply, &QNetworkReply::finished);
    }
    phase.stop();
    body.finish();

    ApiTransportResult result;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        result.status = status.toInt();
    }
    const QNetworkReply::NetworkError error = reply->error();
    if (error != QNetworkReply::NoError) {
        result.transportMessage = reply->errorString();
    }
    using Failure = ApiTransportResult::Failure;
    if (body.stopped()) {
        result.failure = Failure::tooLarge;
        result.transportMessage = body.describe();
    } else if (timedOut) {
        result.failure = Failure::timedOut;
    } else if (error == QNetworkReply::OperationCanceledError) {
        result.failure = Failure::cancelled;
    } else if (result.status || error == QNetworkReply::NoError) {
        api_detail::decodeBody(
            result, reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(), body.takeBody());
        result.failure = result.status.value_or(0) >= 500 ? Failure::badStatus : Failure::none;
    } else if (error == QNetworkReply::SslHandshakeFailedError) {
        result.failure = Failure::certificateRejected;
    } else if (isConnectionFailure(error)) {
        result.failure = Failure::connectionFailed;
    } else {
        result.failure = Failure::other;
    }
    co_return result;
}

} // namespace

std::shared_ptr<ApiClient> ApiClient::create(
    UnauthorizedHandler onUnauthorized, TokenSource tokenSource, ApiClientConfig config)
{
    return std::shared_ptr<ApiClient>(
        new ApiClient(std::move(onUnauthorized), std::move(tokenSource), std::move(config)));
}

ApiClient::ApiClient(UnauthorizedHandler onUnauthorized, TokenSource tokenSource, ApiClientConfig config)
    : m_onUnauthorized(std::move(onUnauthorized))
    , m_tokenSource(std::move(tokenSource))
    , m_config(std::move(config))
    , m_userAgent(api_detail::userAgent(m_config.appVersion, m_config.platform, m_config.osVersion))
    , m_manager(new QNetworkAccessManager(this))
{ }

ApiClient::~ApiClient()
{
    // Waiting callers resume through queued calls on their replies: the replies (children of the
    // manager) must outlive those calls, so the manager goes later, after the cancellations.
    cancelAll();
    m_manager->setParent(nullptr);
    m_manager->deleteLater();
}

void ApiClient::cancelAll()
{
    const auto replies = m_manager->findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies) {
        if (!reply->isFinished()) {
            reply->abort();
        }
    }
}

QCoro::Task<Json> ApiClient::get(QString path, ApiQuery query, ApiPayloadType wanted, ApiRequestOptions options)
{
    // Copied first: nothing of the client is touched once the request is under way.
    const UnauthorizedHandler onUnauthorized = m_onUnauthorized;
    const QUrl url = requestUrl(m_config.baseUrl ? m_config.baseUrl() : QString(), path, query);
    if (!url.isValid()) {
        throw ApiException(ApiException::kTransport, u"未配置有效的 API 服务地址"_s);
    }
    // The update offer, its address and its digest come through here: never over an unprotected link,
    // except to a stand-in on this computer.
    if (!isSecureOrLoopbackUrl(url)) {
        throw ApiException(ApiException::kTransport,
            AppI18n::pickCurrent("The API address must use HTTPS (plain HTTP only for this computer)",
                "API 服务地址必须使用 HTTPS（仅本机地址可用 HTTP）"));
    }

    QNetworkRequest request(url);
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("User-Agent", m_userAgent.toUtf8());
    if (!api_detail::isPublicPath(path) && m_tokenSource) {
        const std::optional<QString> token = m_tokenSource();
        if (token && !token->isEmpty()) {
            request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
        }
    }
    for (const auto &[name, value] : options.headers) {
        request.setRawHeader(name, value);
    }

    const std::unique_ptr<QNetworkReply, DeleteLater> reply(m_manager->get(request));
    const auto connectTimeout = m_config.connectTimeout;
    const auto receiveTimeout = m_config.receiveTimeout;
    const ApiTransportResult result = co_await receive(reply.get(), connectTimeout, receiveTimeout);
    Json payload = api_detail::settle(result, onUnauthorized);
    co_return api_detail::checkPayloadType(std::move(payload), wanted);
}

} // namespace vesk
