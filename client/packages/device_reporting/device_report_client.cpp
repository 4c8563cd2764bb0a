/*
 * Reduces a payload to the installation identity and platform, posts it as JSON and judges the
 * answer. The identity and then the address are checked before a connection is made. During the
 * exchange separate limits watch for silence, late headers, total time and body size. Afterwards
 * the outcome is sorted in a fixed order, from a limit that was passed, through a missing reply
 * and an unreadable body, to a refusal by the server; returning without an exception means the
 * report was accepted.
 */
#include "client/packages/device_reporting/device_report_client.h"
#include "client/core/net/bounded_body.h"
#include "client/shared/json_text.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <QCoro/QCoroSignal>

#include <memory>

namespace vesk {

namespace {

constexpr qint64 kBodyLimit = 32768;

// An absent key, a null and a value that is not text all read as empty, which the caller turns
// into one error.
QString textField(const Json &payload, const char *key)
{
    const auto found = payload.find(key);
    if (found == payload.end() || !found->is_string()) {
        return {};
    }
    return fromUtf8(found->get<std::string>());
}

bool present(const Json &payload, const char *key)
{
    const auto found = payload.find(key);
    return found != payload.end() && !found->is_null();
}

} // namespace

Json minimalDeviceReport(const Json &payload)
{
    if (!payload.is_object()) {
        throw FormatError(QStringLiteral("Missing installation identity"));
    }
    // Presence decides the fallback, not usefulness: an "install_id" that is empty or a number
    // still hides a good "device_id", and the report fails.
    const QString id
        = present(payload, "install_id") ? textField(payload, "install_id") : textField(payload, "device_id");
    const QString platform = textField(payload, "platform");
    if (id.isEmpty() || platform.isEmpty()) {
        throw FormatError(QStringLiteral("Missing installation identity"));
    }
    Json body = Json::object();
    body["install_id"] = toUtf8(id);
    body["platform"] = toUtf8(platform);
    return body;
}

// The parameters are taken by value because the coroutine still needs them after its first
// suspension, when the caller's own objects may be gone.
QCoro::Task<> postDeviceReport(QUrl address, Json payload, DeviceReportLimits limits)
{
    const Json body = minimalDeviceReport(payload);
    // The installation identity never travels unprotected, except to a stand-in on this computer.
    if (!isSecureOrLoopbackUrl(address)) {
        throw AppException(QStringLiteral("The device report address must use HTTPS"));
    }

    // A client of its own: destroying it at the end drops any open connection, on every path.
    auto manager = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(address);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json; charset=utf-8"));
    request.setRawHeader("accept", "application/json");
    // This limit restarts whenever bytes move, so a reply that trickles can outlast it; the limit
    // on the whole exchange covers that case.
    request.setTransferTimeout(int(limits.idle.count()));
    // A redirect is not followed, so the identity goes to no address other than the one checked
    // above.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    QNetworkReply *reply = manager->post(request, QByteArray::fromStdString(body.dump()));
    BodyLimits bodyLimits;
    bodyLimits.maxBytes = kBodyLimit;
    bodyLimits.whole = limits.whole;
    BoundedBody received(reply, bodyLimits);
    bool replyLate = false;

    QTimer headers;
    headers.setSingleShot(true);
    // Aborting makes the reply emit finished, which resumes the wait below. The flag records that
    // the cause was lateness.
    QObject::connect(&headers, &QTimer::timeout, reply, [&replyLate, reply] {
        replyLate = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &headers, [&headers] { headers.stop(); });
    headers.start(limits.reply);
    // Bounded: the transfer timeout ends a silent reply, the header timer a late one, the reader a long one.
    co_await qCoro(reply, &QNetworkReply::finished);
    headers.stop();
    received.finish();
    const bool tooLarge = received.stop() == BodyStop::tooLarge;
    replyLate = replyLate || received.stop() == BodyStop::tooLong;
    const QByteArray bytes = received.takeBody();

    // Everything needed from the reply is copied out before it is handed over for deletion.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    const QString errorString = reply->errorString();
    reply->deleteLater();

    // Size comes first because an aborted reply reports a cancelled operation, and one cut off for
    // its length could otherwise pass for a timeout.
    if (tooLarge) {
        throw FormatError(QStringLiteral("Invalid device response"));
    }
    if (replyLate || error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError) {
        throw TimeoutError(QStringLiteral("Device activity request timed out"));
    }
    // No status means no HTTP answer came. A 404 also sets a network error but has a status, so it
    // goes on to the checks below.
    if (!status.isValid()) {
        throw AppException(errorString);
    }

    Json decoded;
    // The body is decoded before the status is judged, so a 500 with an HTML page fails as a
    // FormatError, while a 500 with a JSON object ends as DeviceReportHttpError.
    try {
        decoded = parseJsonText(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    } catch (const FormatError &e) {
        throw FormatError(QStringLiteral("Invalid device response: %1").arg(e.message()));
    }
    if (!decoded.is_object()) {
        throw TypeError(QStringLiteral("Invalid device response: expected a map, got %1").arg(jsonTypeName(decoded)));
    }
    const int code = status.toInt();
    const auto replyCode = decoded.find("code");
    // Both 0 and 0.0 pass; a missing code or the text "0" does not.
    const bool codeZero = replyCode != decoded.end() && replyCode->is_number() && replyCode->get<double>() == 0;
    if (code < 200 || code > 299 || !codeZero) {
        throw DeviceReportHttpError(QStringLiteral("Device activity request failed"));
    }
}

} // namespace vesk
