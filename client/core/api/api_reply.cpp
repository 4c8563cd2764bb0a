/*
 * Turns the outcome of one request into a payload or an ApiException. ApiClient first has
 * decodeBody fill the transport result, then settle reports a lost login and unwraps the envelope
 * or throws, and checkPayloadType compares what is left with the caller's wish. The functions
 * share no changing state: everything travels in the result and the arguments. The path and
 * User-Agent helpers serve the request before it is sent.
 */
#include "client/core/api/api_reply.h"

#include "client/core/api/api_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/shared/json_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

QString apiPayloadTypeName(ApiPayloadType type)
{
    switch (type) {
    case ApiPayloadType::map:
        return u"map"_s;
    case ApiPayloadType::mapOrNull:
        return u"map or null"_s;
    case ApiPayloadType::list:
        return u"list"_s;
    case ApiPayloadType::text:
        return u"text"_s;
    case ApiPayloadType::any:
        return u"any"_s;
    }
    // Reached only by a value outside the enum; the switch has a case for each member.
    return u"any"_s;
}

namespace api_detail {

namespace {

// "code" of an envelope as an integer; none when absent (or null) or not a number.
std::optional<qint64> envelopeCode(const Json &body)
{
    const auto found = body.find("code");
    if (found == body.end() || found->is_null()) {
        return std::nullopt;
    }
    // A code sent as text, such as "0", also gives none, and settle then treats the reply as
    // failed. NaN and infinity are turned away because they have no integer part.
    if (!found->is_number() || (found->is_number_float() && !std::isfinite(found->get<double>()))) {
        return std::nullopt;
    }
    // Held to the integer range: a server's absurd code is still a failure code, never a wrapped one.
    return jsonIntegerPart(*found);
}

// "message" of an envelope as text; none when absent (or null).
std::optional<QString> envelopeMessage(const Json &body)
{
    const auto found = body.find("message");
    if (found == body.end() || found->is_null()) {
        return std::nullopt;
    }
    return jsonText(*found);
}

// A missing "data" and an explicit null look the same to the caller.
Json envelopeData(const Json &body)
{
    const auto found = body.find("data");
    return found == body.end() ? Json(nullptr) : *found;
}

// The exception's code of an envelope's code; one beyond the range keeps its sign instead of wrapping.
int exceptionCode(qint64 code)
{
    // For example, 3000000000 becomes 2147483647.
    return int(std::clamp<qint64>(code, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Takes the code before clamping, so the text can show 3000000000 while the exception carries
// 2147483647.
QString requestFailedText(qint64 code)
{
    return u"请求失败 ("_s + QString::number(code) + u")"_s;
}

// Status 401 is enough whatever the body holds. Code 1001 counts under other statuses too, for
// example 200; an absent code never equals it.
bool saysUnauthorized(const ApiTransportResult &result)
{
    if (result.status == 401) {
        return true;
    }
    return result.body.is_object() && envelopeCode(result.body) == 1001;
}

// An empty message is replaced by the generic text here, unlike in failFromFailure.
[[noreturn]] void failFromReplyEnvelope(const ApiTransportResult &result, qint64 code)
{
    const QString message = envelopeMessage(result.body).value_or(QString());
    throw ApiException(exceptionCode(code), message.isEmpty() ? requestFailedText(code) : message, result.status,
        envelopeData(result.body));
}

[[noreturn]] void failFromFailure(const ApiTransportResult &result)
{
    using Failure = ApiTransportResult::Failure;
    // A non-zero envelope code outranks the transport's verdict: status 500 with code 1002 throws
    // 1002 and keeps 500 as the status. Code 0 or no code falls through to the switch.
    if (result.body.is_object()) {
        const auto code = envelopeCode(result.body);
        if (code && *code != 0) {
            // Absent message: the generic text; an empty one stays empty.
            throw ApiException(exceptionCode(*code), envelopeMessage(result.body).value_or(requestFailedText(*code)),
                result.status, envelopeData(result.body));
        }
    }
    switch (result.failure) {
    case Failure::timedOut:
        throw ApiException(ApiException::kTimedOut, u"网络超时，请检查连接"_s, result.status);
    case Failure::certificateRejected:
        throw ApiException(ApiException::kTransport, u"证书校验失败"_s, result.status);
    case Failure::badStatus:
        if (result.status) {
            // Status 503 gives code 503 and the text "HTTP 503".
            throw ApiException(*result.status, u"HTTP "_s + QString::number(*result.status), result.status);
        }
        throw ApiException(ApiException::kFailedReplyWithoutStatus, u"HTTP ?"_s);
    case Failure::cancelled:
        throw ApiException(ApiException::kCancelled, u"请求已取消"_s);
    case Failure::connectionFailed:
        throw ApiException(ApiException::kTransport, u"网络连接失败"_s, result.status);
    case Failure::tooLarge:
        throw ApiException(
            ApiException::kTransport, AppI18n::pickCurrent("Reply too large", "响应数据过大"), result.status);
    // `none` gets here when the reply arrived but its JSON could not be decoded.
    case Failure::none:
    case Failure::other:
        break;
    }
    // The decoding error comes before the transport's text, and the fixed text stands in when the
    // chosen one is empty.
    const QString message = result.decodeError.value_or(result.transportMessage);
    throw ApiException(ApiException::kTransport, message.isEmpty() ? u"未知错误"_s : message, result.status);
}

} // namespace

bool isJsonContentType(const QByteArray &contentType)
{
    const qsizetype parameters = contentType.indexOf(';');
    // "Application/JSON; charset=utf-8" is compared as "application/json".
    const QByteArray mime = (parameters < 0 ? contentType : contentType.left(parameters)).trimmed().toLower();
    return mime == "application/json" || mime == "text/json" || (mime.contains('/') && mime.endsWith("+json"));
}

void decodeBody(ApiTransportResult &result, const QByteArray &contentType, const QByteArray &bytes)
{
    if (!isJsonContentType(contentType)) {
        // Going through QString replaces invalid UTF-8 bytes, so the stored JSON string is valid
        // UTF-8.
        result.body = toUtf8(QString::fromUtf8(bytes));
        return;
    }
    // An empty JSON body is not a decoding error: it becomes null, which settle returns as the
    // payload.
    if (bytes.trimmed().isEmpty()) {
        result.body = nullptr;
        return;
    }
    std::optional<Json> decoded = tryParseJsonText(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    // Both ways a parse can fail, no value or a discarded one, are brought to the same form, so
    // the check below handles them together.
    result.body = decoded ? std::move(*decoded) : Json(Json::value_t::discarded);
    if (result.body.is_discarded()) {
        result.body = nullptr;
        result.decodeError = u"The reply is marked as JSON but is not valid JSON"_s;
    }
}

bool isPublicPath(const QString &path)
{
    static const std::array<QString, 8> publicPaths {
        u"/client/check-update"_s,
        u"/auth/send-code"_s,
        u"/auth/verify-code"_s,
        u"/auth/login"_s,
        u"/auth/register"_s,
        u"/auth/qr/create"_s,
        u"/auth/qr/status"_s,
        u"/auth/qr/exchange"_s,
    };
    for (const QString &publicPath : publicPaths) {
        // Only the end of the path is compared, so a prefix such as "/v1" does not matter, but a
        // trailing slash would prevent the match. ApiClient passes the path without its query.
        if (path.endsWith(publicPath)) {
            return true;
        }
    }
    return false;
}

QString userAgent(const QString &appVersion, const QString &platform, const QString &osVersion)
{
    // "6.8.0 custom" gives "6.8.0"; an empty version leaves nothing after the semicolon.
    const QString firstWord = osVersion.trimmed().section(QLatin1Char(' '), 0, 0);
    return u"Vesk/"_s + appVersion + u" ("_s + platform + u"; "_s + firstWord + u")"_s;
}

Json settle(const ApiTransportResult &result, const std::function<void()> &onUnauthorized)
{
    const bool isReply = result.failure == ApiTransportResult::Failure::none && !result.decodeError;
    // The handler runs before anything is thrown, so the login is already reset when the caller
    // sees the exception. Failed replies with a status are checked too, and an empty handler is
    // skipped.
    if ((isReply || result.status) && saysUnauthorized(result) && onUnauthorized) {
        onUnauthorized();
    }
    if (!isReply) {
        failFromFailure(result);
    }
    // Only objects are envelopes; text, lists and null pass through as they are for
    // checkPayloadType to judge.
    if (!result.body.is_object()) {
        return result.body;
    }
    // An object without a usable code counts as -1, so {"data": {}} fails instead of passing as a
    // success.
    const qint64 code = envelopeCode(result.body).value_or(-1);
    if (code != 0) {
        failFromReplyEnvelope(result, code);
    }
    return envelopeData(result.body);
}

Json checkPayloadType(Json payload, ApiPayloadType wanted)
{
    bool matches = false;
    switch (wanted) {
    case ApiPayloadType::map:
        matches = payload.is_object();
        break;
    case ApiPayloadType::mapOrNull:
        matches = payload.is_object() || payload.is_null();
        break;
    case ApiPayloadType::list:
        matches = payload.is_array();
        break;
    case ApiPayloadType::text:
        matches = payload.is_string();
        break;
    case ApiPayloadType::any:
        matches = true;
        break;
    }
    if (matches) {
        return payload;
    }
    // The text must be built before the payload is moved into the exception, since it names the
    // payload's type.
    const QString message
        = u"响应数据类型不匹配：期望 "_s + apiPayloadTypeName(wanted) + u"，实际 "_s + jsonTypeName(payload);
    throw ApiException(ApiException::kWrongPayloadType, message, std::nullopt, std::move(payload));
}

} // namespace api_detail

} // namespace vesk
