#pragma once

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

// The client of the makers' free-subscription service. This build has no signed transport yet: it
// recognises the managed subscription addresses, so that the subscription download routes them here
// instead of fetching them like any other address, and every fetch fails with a clear StateError.
// Event-loop thread only.
class VeskFreeTransport {
public:
    static VeskFreeTransport &instance();

    // The host names of the makers' API (deployment settings; none are built in). Until some are set,
    // no address counts as managed.
    void setApiHosts(const QStringList &hosts);
    QStringList apiHosts() const { return m_apiHosts; }

    // Whether `url` is a managed subscription address: after trimming, https on the default port (an
    // explicit 443 counts as none), no user information, query or fragment, one of the API hosts
    // (any case), and the path "/api/client/free-subscriptions/verified" or
    // "/api/client/free-subscriptions/secure/verified" exactly.
    bool isManagedUrl(const QString &url) const;
    static bool isManagedUrl(const QString &url, const QStringList &apiHosts);

    // Fetches the document `name` ("catalog" or "verified") through `send`. Fails with StateError in
    // this build, before any request is made.
    QCoro::Task<QString> fetch(QString name, FreeSecureSend send);

private:
    VeskFreeTransport() = default;

    QStringList m_apiHosts;
};

} // namespace vesk
