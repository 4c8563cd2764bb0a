#pragma once

#include "client/core/errors/app_exception.h"
#include "client/core/net/bounded_body.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace vesk::nodes_store_detail {

// A request that ended without a usable answer: no connection, a time-out, a status outside 200 to
// 299 or a cancelled request. `kind` names the case ("connectionTimeout", "receiveTimeout",
// "badResponse", "cancel", "connectionError"); the message may be empty.
class HttpClientError : public AppException {
public:
    HttpClientError(QString kind, QString cause);
    const QString &kind() const { return m_kind; }
    const QString &cause() const { return m_cause; }

private:
    QString m_kind;
    QString m_cause;
};

struct DownloadResponse {
    int status = 0;
    QByteArray body;
};

using RequestHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

// One HTTP client of the subscription download. Every request carries "User-Agent: Vesk Desktop" and
// "Accept: */*" unless the request sets its own; a connection that is not up within 15 s, or a reply
// that stays silent for 60 s, is abandoned. A body past kMaxBody is cut as it arrives ("badResponse"),
// and one that averages below kMinimumRate after its grace ("receiveTimeout"). Event-loop thread only; it
// must outlive its requests.
class SubscriptionDownloadClient {
public:
    static constexpr std::chrono::milliseconds kConnectTimeout { 15000 };
    static constexpr std::chrono::milliseconds kReceiveTimeout { 60000 };
    // The largest real subscriptions are a few megabytes of links.
    static constexpr qint64 kMaxBody = qint64(32) * 1024 * 1024;
    static constexpr BodyLimits::MinimumRate kMinimumRate { 1024, std::chrono::milliseconds(60000) };

    // With `proxyPort`, every request goes through the HTTP proxy on 127.0.0.1 at that port, with no
    // direct fallback. Without, the client sets no proxy of its own and keeps Qt's default choice.
    explicit SubscriptionDownloadClient(std::optional<quint16> proxyPort);
    ~SubscriptionDownloadClient();
    SubscriptionDownloadClient(const SubscriptionDownloadClient &) = delete;
    SubscriptionDownloadClient &operator=(const SubscriptionDownloadClient &) = delete;

    // One request; `headers` replace the defaults of the same name. Answers every HTTP status (the
    // caller judges it); throws HttpClientError when no answer arrived, StateError once closed.
    QCoro::Task<DownloadResponse> send(
        QByteArray method, QUrl url, RequestHeaders headers, QByteArray body, bool followRedirects);

    // Abandons every request in flight (they fail with StateError); later requests fail at once.
    void close();
    bool isClosed() const { return m_closed; }

private:
    struct DeleteLater {
        void operator()(QObject *object) const { object->deleteLater(); }
    };

    // N.B. deleted later: requests abandoned by close() resume from the manager's replies.
    std::unique_ptr<QNetworkAccessManager, DeleteLater> m_manager;
    bool m_closed = false;
};

} // namespace vesk::nodes_store_detail
