#pragma once

#include "client/core/api/api_exception.h"
#include "client/core/api/api_reply.h"
#include "client/shared/json.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QNetworkAccessManager;

namespace vesk {

struct ApiClientConfig {
    // The API's base address, e.g. "https://api.example.com/api", read at every request (it is a
    // setting; nothing is built in). Empty or not an http(s) address: every request fails.
    std::function<QString()> baseUrl;
    QString appVersion;
    // The platform's name and operating-system version text, for the User-Agent.
    QString platform;
    QString osVersion;
    // Until the request is on the wire (connecting, then sending a request that carries no body).
    std::chrono::milliseconds connectTimeout { 15'000 };
    // While the reply arrives: the longest wait for its next part.
    std::chrono::milliseconds receiveTimeout { 30'000 };
};

struct ApiRequestOptions {
    QList<std::pair<QByteArray, QByteArray>> headers;
};

using ApiQuery = QList<std::pair<QString, QString>>;

// The client of the makers' web API. Every request carries JSON Content-Type and Accept headers, the
// app's User-Agent and, unless its path is public, the bearer token when one is known. Replies below
// status 500 are read as the API's envelope {"code", "message", "data"}: code 0 yields "data", any other
// code fails. Every failure reaches the caller as an ApiException with a message ready to show; a reply
// with status 401 or code 1001 also calls the unauthorized handler. Several requests may run at once.
// Event-loop thread only.
class ApiClient : public QObject {
    Q_OBJECT
public:
    using UnauthorizedHandler = std::function<void()>;
    using TokenSource = std::function<std::optional<QString>()>;

    static std::shared_ptr<ApiClient> create(
        UnauthorizedHandler onUnauthorized, TokenSource tokenSource, ApiClientConfig config);
    ~ApiClient() override;

    // GET `path` (appended to the base address) with `query`; the envelope's payload when it is of the
    // `wanted` type, else ApiException.
    QCoro::Task<Json> get(
        QString path, ApiQuery query = {}, ApiPayloadType wanted = ApiPayloadType::map, ApiRequestOptions options = {});

    // Cancels every request in flight (they fail with code -3); later requests still run.
    void cancelAll();
    // Closes the client for the end of its scope: cancels what is in flight.
    void dispose() { cancelAll(); }

private:
    ApiClient(UnauthorizedHandler onUnauthorized, TokenSource tokenSource, ApiClientConfig config);

    UnauthorizedHandler m_onUnauthorized;
    TokenSource m_tokenSource;
    ApiClientConfig m_config;
    QString m_userAgent;
    QNetworkAccessManager *m_manager;
};

} // namespace vesk
