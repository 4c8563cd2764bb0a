#pragma once

#include "client/core/mihomo/state/traffic_stats.h"
#include "client/shared/json.h"

#include <QByteArray>
#include <QMap>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;
class QTimer;

namespace vesk {

// A failure of the controller's HTTP client itself: no connection, a time-out, or a status outside 200-299.
// `status` is the reply's status when one arrived. The operations below turn it into MihomoApiException.
class ControllerHttpError : public std::runtime_error {
public:
    ControllerHttpError(const QString &message, std::optional<int> status);
    const QString &message() const { return m_message; }
    const std::optional<int> &status() const { return m_status; }

private:
    QString m_message;
    std::optional<int> m_status;
};

// The core's live traffic reply, one JSON line a second, as samples. Callbacks run on the event loop and
// must not throw; after cancel() or the first error or end none is called again.
class TrafficStream : public QObject {
    Q_OBJECT
public:
    std::function<void(TrafficStats)> onSample;
    // The HTTP client's failure (ControllerHttpError) or a line that is not a traffic sample (TypeError).
    std::function<void(std::exception_ptr)> onError;
    std::function<void()> onDone;

    ~TrafficStream() override;
    // Ends the stream and aborts the reply.
    void cancel();
    bool isOpen() const { return m_reply != nullptr; }

private:
    friend class MihomoControllerApi;
    TrafficStream(QNetworkReply *reply, std::chrono::milliseconds receiveTimeout);
    void readLines();
    void finish(std::exception_ptr error);

    QPointer<QNetworkReply> m_reply;
    QTimer *m_timer;
    std::chrono::milliseconds m_receiveTimeout;
    static constexpr qsizetype kMaxLine = 1024 * 1024;
    QByteArray m_partial;
};

// The app's client of the proxy core's REST controller on 127.0.0.1:<port>, with the per-run secret as a
// bearer token (none when the secret is empty). Time-outs: 5 s to receive (9 s for the two delay tests),
// counted from the request and again after every chunk; the loopback connection itself is made or refused at
// once. Requests may overlap; the client keeps nothing between them. Event-loop thread.
class MihomoControllerApi : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kReceiveTimeout { 5000 };
    static constexpr std::chrono::milliseconds kDelayReceiveTimeout { 9000 };

    MihomoControllerApi(int port, QString secret, QObject *parent = nullptr);
    ~MihomoControllerApi() override;

    int port() const { return m_port; }

    // Operations marked "mapped" fail with MihomoApiException carrying the client's message (or
    // "mihomo controller 请求失败") and the reply's status.

    // "version" of GET /version; "unknown" when the reply is not an object or has none. Mapped.
    QCoro::Task<QString> getVersion();
    // The running configuration; a reply that is not an object is MihomoApiException
    // "Invalid Mihomo runtime configuration". Mapped.
    QCoro::Task<Json> getConfigs();
    // Makes the core read the configuration file `path` again (PUT /configs?force=true). Mapped.
    QCoro::Task<> reloadConfig(QString path);
    // The "proxies" object; empty when absent. A "proxies" that is not an object is a TypeError. Mapped.
    QCoro::Task<Json> getProxies();
    // Switches the selector `group` to member `name`. Mapped.
    QCoro::Task<> selectProxy(QString group, QString name);
    // The core's own delay test of `name` (8000 ms limit in the core): milliseconds, -1 without a usable
    // answer; every HTTP-client failure gives -1.
    QCoro::Task<int> testNodeDelay(QString name, QString testUrl);
    // The group's member delays; a 504 (no member answered) gives an empty map. A reply that is not an object
    // is "Invalid group connection test result"; other failures "Group connection test failed: <message>".
    QCoro::Task<QMap<QString, int>> testGroupDelay(QString group, QString testUrl);
    // The whole connections report; an empty object when the reply is not one. Mapped.
    QCoro::Task<Json> getConnections();
    // DELETE /connections/<id>, the id as given. Mapped.
    QCoro::Task<> closeConnection(QString id);
    QCoro::Task<> closeAllConnections();
    // Opens the live traffic stream; its failures arrive through the stream's onError unmapped.
    std::unique_ptr<TrafficStream> streamTraffic();

private:
    struct Reply {
        int status = 0;
        Json body;
    };

    QNetworkReply *sendRequest(
        const QByteArray &verb, const QString &path, const QString &query, const QByteArray &body);
    QCoro::Task<Reply> request(
        QByteArray verb, QString path, QString query, QByteArray body, std::chrono::milliseconds receiveTimeout);
    // Arguments without defaults: GCC 12 mishandles temporaries made inside a co_await expression.
    QCoro::Task<Reply> mapped(QByteArray verb, QString path, QString query, QByteArray body);
    QCoro::Task<Reply> mapped(QByteArray verb, QString path);

    int m_port;
    QString m_secret;
    QNetworkAccessManager *m_network;
};

} // namespace vesk
