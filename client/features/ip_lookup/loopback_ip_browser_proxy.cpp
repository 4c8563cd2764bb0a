/*
 * Relays a headless browser's HTTPS connections into the probe core's HTTP proxy on 127.0.0.1.
 * accept() wraps each incoming socket in a Session, which reads the browser's CONNECT head, checks
 * its credentials and host, repeats the CONNECT upstream with the core's credentials, and after a
 * 200 answer copies bytes both ways. The Stage value decides what arriving bytes mean and keeps
 * late signals from acting on a closed session. A host is noted in the Shared set once its tunnel
 * stands, and wasProxied() and the wasRelayed callback read that set.
 */
#include "client/features/ip_lookup/loopback_ip_browser_proxy.h"

#include "client/core/errors/app_exception.h"
#include "client/features/ip_lookup/ip_lookup_sites.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <openssl/crypto.h>
#include <openssl/rand.h>

using namespace Qt::StringLiterals;

namespace vesk::ip_lookup {

namespace {

// RequestHead collects the browser's CONNECT, Connecting waits for the TCP connection upstream,
// UpstreamHead waits for the core's answer, and Tunnel copies bytes. A session moves forward
// through these and can go to Closed from any of them.
enum class Stage { RequestHead, Connecting, UpstreamHead, Tunnel, Closed };

const QByteArray kHeadEnd = QByteArrayLiteral("\r\n\r\n");

QByteArray forbidden()
{
    return QByteArrayLiteral("HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");
}

QByteArray authenticationRequired()
{
    return QByteArrayLiteral("HTTP/1.1 407 Proxy Authentication Required\r\n"
                             "Proxy-Authenticate: Basic realm=\"vesk\"\r\n"
                             "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

// 24 random bytes give 32 Base64 characters with no padding. The URL alphabet has no colon, so the
// password cannot blur the user:password split.
QString randomSecret()
{
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw AppException(u"No secure random source for the browser proxy"_s);
    }
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The name must be given in lower case, since only the header's side is lowered. The loop starts
// at 1 to skip the request line. A missing header gives an empty value, which never equals the
// expected credentials.
QByteArray headerValue(const QByteArray &head, const QByteArray &name)
{
    const QList<QByteArray> lines = head.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name) {
            return line.mid(colon + 1).trimmed();
        }
    }
    return QByteArray();
}

// The comparison of the bytes takes the same time wherever the first difference lies. Sizes are
// checked first because CRYPTO_memcmp reads given.size() bytes from both sides.
bool sameSecret(const QByteArray &given, const QByteArray &expected)
{
    return given.size() == expected.size() && CRYPTO_memcmp(given.constData(), expected.constData(), given.size()) == 0;
}

} // namespace

// One browser connection and, once allowed, its tunnel through the upstream.
class LoopbackIPBrowserProxy::Session final : public QObject {
public:
    Session(LoopbackIPBrowserProxy *owner, QTcpSocket *browser)
        : QObject(owner)
        , m_owner(owner)
        , m_browser(browser)
        , m_shared(owner->m_shared)
    {
        m_browser->setParent(this);
        connect(m_browser, &QTcpSocket::readyRead, this, [this] { browserBytes(); });
        connect(m_browser, &QTcpSocket::disconnected, this, [this] { end(); });
        connect(m_browser, &QTcpSocket::errorOccurred, this, [this] { end(); });
        // The socket may already hold bytes that arrived before readyRead was connected above, so
        // they are read at once.
        browserBytes();
    }

private:
    void browserBytes()
    {
        if (m_stage == Stage::Closed) {
            return;
        }
        const QByteArray bytes = m_browser->readAll();
        if (m_stage == Stage::Tunnel || m_stage == Stage::UpstreamHead) {
            m_upstream->write(bytes);
            return;
        }
        // While the upstream is still connecting, early browser bytes gather here;
        // upstreamConnected() sends them on.
        m_buffer += bytes;
        if (m_stage != Stage::RequestHead) {
            return;
        }
        const qsizetype end = m_buffer.indexOf(kHeadEnd);
        if (end < 0) {
            if (m_buffer.size() > kMaxHeadBytes) {
                drop();
            }
            return;
        }
        const QByteArray head = m_buffer.left(end);
        // What followed the head, such as the start of a TLS handshake, stays buffered for the
        // upstream.
        m_buffer.remove(0, end + kHeadEnd.size());
        request(head);
    }

    void request(const QByteArray &head)
    {
        // The browser's own credentials first: a stranger learns nothing, not even which hosts are allowed.
        if (!sameSecret(headerValue(head, QByteArrayLiteral("proxy-authorization")), m_owner->m_browserAuthorization)) {
            refuse(authenticationRequired());
            return;
        }
        // The host's character set has no spaces or line breaks, so upstreamConnected() can put
        // the name into its own request as it is.
        static const QRegularExpression connectLine(u"^CONNECT ([A-Za-z0-9.-]+):443 HTTP/1\\.[01]$"_s);
        const qsizetype lineEnd = head.indexOf("\r\n");
        const QString firstLine = QString::fromLatin1(lineEnd < 0 ? head : head.left(lineEnd));
        const QRegularExpressionMatch match = connectLine.match(firstLine);
        m_host = match.hasMatch() ? match.captured(1).toLower() : QString();
        if (m_host.isEmpty() || !allowedTunnelHosts().contains(m_host)) {
            refuse(forbidden());
            return;
        }
        m_stage = Stage::Connecting;
        m_upstream = new QTcpSocket(this);
        connect(m_upstream, &QTcpSocket::connected, this, [this] { upstreamConnected(); });
        connect(m_upstream, &QTcpSocket::readyRead, this, [this] { upstreamBytes(); });
        connect(m_upstream, &QTcpSocket::disconnected, this, [this] { upstreamEnded(); });
        connect(m_upstream, &QTcpSocket::errorOccurred, this, [this] { upstreamEnded(); });
        auto *timer = new QTimer(this);
        timer->setSingleShot(true);
        // The timer is not stopped on success; by then the stage has moved on and it does nothing.
        connect(timer, &QTimer::timeout, this, [this] {
            if (m_stage == Stage::Connecting) {
                upstreamEnded();
            }
        });
        timer->start(kUpstreamConnectTimeoutMs);
        m_upstream->connectToHost(QHostAddress::LocalHost, m_owner->m_upstreamPort);
    }

    void upstreamConnected()
    {
        if (m_stage != Stage::Connecting) {
            return;
        }
        m_stage = Stage::UpstreamHead;
        const QByteArray host = m_host.toLatin1();
        QByteArray request = "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host
            + ":443\r\nProxy-Authorization: Basic " + m_owner->m_upstreamCredentials + "\r\n\r\n";
        request += m_buffer;
        m_buffer.clear();
        m_upstream->write(request);
    }

    void upstreamBytes()
    {
        if (m_stage == Stage::Tunnel) {
            m_browser->write(m_upstream->readAll());
            return;
        }
        if (m_stage != Stage::UpstreamHead) {
            return;
        }
        m_upstreamBuffer += m_upstream->readAll();
        const qsizetype end = m_upstreamBuffer.indexOf(kHeadEnd);
        if (end < 0) {
            if (m_upstreamBuffer.size() > kMaxHeadBytes) {
                upstreamEnded();
            }
            return;
        }
        static const QRegularExpression ok(u"^HTTP/1\\.[01] 200\\b"_s);
        if (!ok.match(QString::fromLatin1(m_upstreamBuffer.left(end))).hasMatch()) {
            upstreamEnded();
            return;
        }
        m_stage = Stage::Tunnel;
        // Noted only after the upstream's 200, so a refused or failed tunnel does not count as
        // relayed.
        m_shared->proxied.insert(m_host);
        // The core's own 200 head goes to the browser as its answer, along with any tunnel bytes
        // that came with it.
        m_browser->write(m_upstreamBuffer);
        m_upstreamBuffer.clear();
    }

    // The upstream failed, refused or ended: the browser's connection closes (after what it was sent).
    void upstreamEnded()
    {
        if (m_stage == Stage::Closed) {
            return;
        }
        // Closed is set before abort(), which can emit disconnected() at once and would otherwise
        // run this method again from inside.
        m_stage = Stage::Closed;
        if (m_upstream) {
            m_upstream->abort();
        }
        m_browser->disconnectFromHost();
        finishLater();
    }

    // No upstream socket exists yet at this point. disconnectFromHost() sends the pending answer
    // before closing, where abort() would discard it.
    void refuse(const QByteArray &answer)
    {
        m_stage = Stage::Closed;
        m_browser->write(answer);
        m_browser->disconnectFromHost();
        finishLater();
    }

    void drop()
    {
        m_stage = Stage::Closed;
        if (m_upstream) {
            m_upstream->abort();
        }
        m_browser->abort();
        deleteLater();
    }

    // The browser ended: both sides close.
    void end()
    {
        if (m_upstream) {
            m_upstream->abort();
        }
        m_stage = Stage::Closed;
        // This runs inside a socket's own signal, so the session is deleted later from the event
        // loop, not here.
        deleteLater();
    }

    // A closing browser socket still has to flush; it reports disconnected() then, or we give up after a while.
    void finishLater()
    {
        if (m_browser->state() == QAbstractSocket::UnconnectedState) {
            deleteLater();
            return;
        }
        // The timer is bound to this session, so it is void if the session is deleted earlier.
        QTimer::singleShot(5000, this, [this] { drop(); });
    }

    LoopbackIPBrowserProxy *m_owner;
    QTcpSocket *m_browser;
    QTcpSocket *m_upstream = nullptr;
    // A shared pointer of its own, because the owner's QObject destructor deletes remaining
    // sessions after the owner's members are gone.
    std::shared_ptr<Shared> m_shared;
    Stage m_stage = Stage::RequestHead;
    QByteArray m_buffer;
    QByteArray m_upstreamBuffer;
    QString m_host;
};

LoopbackIPBrowserProxy::LoopbackIPBrowserProxy(QString password, quint16 upstreamPort)
    : m_upstreamCredentials((u"vesk:"_s + password).toUtf8().toBase64())
    , m_browserPassword(randomSecret())
    , m_upstreamPort(upstreamPort)
{
    m_browserAuthorization = "Basic " + (kBrowserUser + u':' + m_browserPassword).toUtf8().toBase64();
}

std::unique_ptr<LoopbackIPBrowserProxy> LoopbackIPBrowserProxy::start(const QString &password, quint16 upstreamPort)
{
    std::unique_ptr<LoopbackIPBrowserProxy> proxy(new LoopbackIPBrowserProxy(password, upstreamPort));
    proxy->m_server = new QTcpServer(proxy.get());
    if (!proxy->m_server->listen(QHostAddress::LocalHost, 0)) {
        throw AppException(u"Unable to start the browser proxy: "_s + proxy->m_server->errorString());
    }
    proxy->m_port = proxy->m_server->serverPort();
    connect(proxy->m_server, &QTcpServer::newConnection, proxy.get(), [raw = proxy.get()] { raw->accept(); });
    return proxy;
}

LoopbackIPBrowserProxy::~LoopbackIPBrowserProxy() = default;

void LoopbackIPBrowserProxy::accept()
{
    // One newConnection signal can stand for several waiting sockets, so the queue is emptied each
    // time.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        new Session(this, socket);
    }
}

quint16 LoopbackIPBrowserProxy::port() const
{
    return m_port;
}

bool LoopbackIPBrowserProxy::wasProxied(const QString &host) const
{
    return m_shared->proxied.count(host.toLower()) > 0;
}

NodeIPBrowserProxy LoopbackIPBrowserProxy::browserProxy() const
{
    NodeIPBrowserProxy proxy;
    proxy.port = port();
    // The callback holds the shared set and not this object, so it can still be asked after the
    // proxy is destroyed.
    proxy.wasRelayed = [shared = m_shared](const QString &host) { return shared->proxied.count(host.toLower()) > 0; };
    proxy.browserUser = kBrowserUser;
    proxy.browserPassword = m_browserPassword;
    return proxy;
}

void LoopbackIPBrowserProxy::close()
{
    m_server->close();
    // A copy of the list, since deleting a child removes it from the object's own. The sessions
    // are deleted on the spot, so close() must not be called from one of their handlers.
    const QObjectList children = this->children();
    for (QObject *child : children) {
        if (child != m_server) {
            delete child;
        }
    }
}

} // namespace vesk::ip_lookup
