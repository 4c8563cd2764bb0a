#pragma once

#include "client/shared/json.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <utility>
#include <vector>

namespace vesk {

// The answer to one request of the free-subscription transport: the HTTP status (0 when there was
// none) and the body as text (empty when there was none).
struct FreeSecureResponse {
    int status = 0;
    QString body;

    bool operator==(const FreeSecureResponse &) const = default;
};

// Request headers in the order they are sent.
using FreeSecureHeaders = std::vector<std::pair<QString, QString>>;

// Performs one HTTP request for the transport: method, absolute address, headers, body (empty: no
// body). Network failures are the sender's own errors and reach the transport's caller unchanged.
using FreeSecureSend = std::function<QCoro::Task<FreeSecureResponse>(
    QString method, QString url, FreeSecureHeaders headers, QString body)>;

// What the app shares with the makers' service. Every value comes from the build (CMake cache
// variables VESK_FREE_*); none is a real secret in the repository. For development and tests the
// environment variables of the same names override them when the transport is first used.
struct FreeTransportSettings {
    QString keyId; // sent in clear with every request
    QString clientKey; // 32 bytes as base64url; empty in builds without free subscriptions
    QByteArray requestTag; // 11 ASCII characters, first line of every canonical request
    QByteArray sessionLabel; // 20 ASCII characters ending in a line feed
    QByteArray responseLabel; // 20 ASCII characters
    // The API host names (any case); the first receives every request. A "host:port" form is only for
    // development and tests: such an entry never makes an address count as managed.
    QStringList hosts;

    static FreeTransportSettings fromBuild();
};

// The client of the makers' free-subscription service. Every fetch opens a fresh session signed with
// the client key, signs the document request with a key derived from the session, and opens the
// AES-256-GCM envelope of the answer, which is bound to the exact request that asked for it. Holds no
// state between calls besides its settings. Event-loop thread only; every failure is thrown.
class VeskFreeTransport {
public:
    static VeskFreeTransport &instance();

    const FreeTransportSettings &settings() const { return m_settings; }
    void setSettings(FreeTransportSettings settings) { m_settings = std::move(settings); }
    // Replaces only the host names (trimmed, lower case, each once).
    void setApiHosts(const QStringList &hosts);
    QStringList apiHosts() const { return m_settings.hosts; }
    // Whether the build (or the development override) holds a usable client key.
    bool isAvailable() const;
    // The clock of request times and session expiry, in whole seconds since the epoch.
    void setClock(std::function<qint64()> nowSeconds);

    // Whether `url` is a managed subscription address: after trimming, https on the default port (an
    // explicit 443 counts as none), no user information, query or fragment, one of the API hosts
    // (any case), and the path "/api/client/free-subscriptions/verified" or
    // "/api/client/free-subscriptions/secure/verified" exactly.
    bool isManagedUrl(const QString &url) const;
    static bool isManagedUrl(const QString &url, const QStringList &apiHosts);

    // The raw list under "subscriptions" of the catalog ("Invalid free catalog" otherwise).
    QCoro::Task<Json> catalog(FreeSecureSend send = {});
    // The node list of a managed subscription; "Invalid free subscription URL" for any other address.
    QCoro::Task<QString> fetchManagedSubscription(QString url, FreeSecureSend send = {});
    // One complete exchange (session, then the document `name`): the decrypted text.
    QCoro::Task<QString> fetch(QString name, FreeSecureSend send = {});

    // Opens an envelope sealed under the response key derived from `sessionKey`, with the canonical
    // request string as additional data.
    QString decryptResponse(const QString &body, const QByteArray &sessionKey, const QByteArray &canonical) const;
    // The session token of a session answer, which must expire after `nowSeconds`.
    static QString sessionToken(const QString &body, qint64 nowSeconds);

    // The default sender: no redirects, 15 s to connect, 25 s for the whole exchange, at most
    // 12,582,912 bytes of body.
    static QCoro::Task<FreeSecureResponse> send(QString method, QString url, FreeSecureHeaders headers, QString body);

    static QByteArray mac(const QByteArray &key, const QByteArray &text);
    static QString encode(const QByteArray &bytes); // base64url without "="
    static QByteArray decode(const QString &text); // padded or not; FormatError when not base64url
    static QString nonce(); // 32 lowercase hexadecimal digits from the secure random source

private:
    VeskFreeTransport();

    struct Exchange {
        QString body;
        QByteArray canonical;
    };
    QCoro::Task<Exchange> request(QString name, QString token, QByteArray signingKey, QString body, FreeSecureSend send);

    FreeTransportSettings m_settings;
    std::function<qint64()> m_now;
};

} // namespace vesk
