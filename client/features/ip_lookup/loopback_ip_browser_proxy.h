#pragma once

#include "client/features/nodes/testing/node_ip_browser.h"

#include <QObject>
#include <QString>

#include <memory>
#include <set>

class QTcpServer;

namespace vesk::ip_lookup {

// A loopback HTTP proxy for one headless-browser lookup: it opens tunnels (CONNECT, port 443) only to the
// allowed IP-information hosts and forwards each through the probe core's authenticated HTTP listener on
// 127.0.0.1. It asks the browser for its own per-lookup credentials (407 with a Basic challenge), so other
// local programs cannot ride on the node. Event-loop thread only; the object owns its connections.
class LoopbackIPBrowserProxy final : public QObject, public NodeIPBrowserRelay {
    Q_OBJECT
public:
    static constexpr int kMaxHeadBytes = 8192;
    static constexpr int kUpstreamConnectTimeoutMs = 3000;
    static inline const QString kBrowserUser = QStringLiteral("vesk-browser");

    // Listens on a free 127.0.0.1 port; `password` is the probe core's for the user "vesk". AppException
    // when no port can be bound.
    static std::unique_ptr<LoopbackIPBrowserProxy> start(const QString &password, quint16 upstreamPort);
    ~LoopbackIPBrowserProxy() override;

    quint16 port() const;
    // True once a tunnel to `host` (any case) went through the upstream.
    bool wasProxied(const QString &host) const;

    NodeIPBrowserProxy browserProxy() const override;
    void close() override;

private:
    struct Shared {
        std::set<QString> proxied;
    };
    class Session;

    LoopbackIPBrowserProxy(QString password, quint16 upstreamPort);
    void accept();

    QTcpServer *m_server = nullptr;
    QByteArray m_upstreamCredentials;
    QByteArray m_browserAuthorization;
    QString m_browserPassword;
    quint16 m_upstreamPort = 0;
    quint16 m_port = 0;
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

} // namespace vesk::ip_lookup
