#pragma once

#include "client/shared/json.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace vesk {

// The payload type a caller of ApiClient::get wants.
enum class ApiPayloadType { map, mapOrNull, list, text, any };

QString apiPayloadTypeName(ApiPayloadType type);

namespace api_detail {

// What the network gave for one request, before the reply stages ran.
struct ApiTransportResult {
    enum class Failure {
        none, // a reply below status 500
        badStatus, // a reply of status 500 or more
        timedOut,
        certificateRejected,
        cancelled,
        connectionFailed,
        tooLarge, // the body passed the document limit while it arrived
        other,
    };

    Failure failure = Failure::none;
    std::optional<int> status;
    // The body decoded as JSON when the reply is marked as JSON (empty: null), else its text as a JSON
    // string; null without a reply.
    Json body = nullptr;
    // The reply was marked as JSON but its body is not valid JSON.
    std::optional<QString> decodeError;
    // The transport's own description of the failure (may be empty).
    QString transportMessage;
};

// "application/json", "text/json" or any "…+json" type, parameters ignored.
bool isJsonContentType(const QByteArray &contentType);
// Decodes `bytes` into result.body (or result.decodeError) by the content type.
void decodeBody(ApiTransportResult &result, const QByteArray &contentType, const QByteArray &bytes);

// Paths sent without a bearer token even when one is known.
bool isPublicPath(const QString &path);

// "Vesk/<version> (<platform>; <first word of the OS version>)"
QString userAgent(const QString &appVersion, const QString &platform, const QString &osVersion);

// The reply and failure stages: calls `onUnauthorized` once when the reply says the login is gone
// (status 401 or envelope code 1001), unwraps the envelope and returns its payload, or throws the
// ApiException of the failure rules.
Json settle(const ApiTransportResult &result, const std::function<void()> &onUnauthorized);

// The payload when it is of the wanted type; ApiException (code -2) otherwise.
Json checkPayloadType(Json payload, ApiPayloadType wanted);

} // namespace api_detail

} // namespace vesk
