/*
 * Accepts loopback connections, reads one CONNECT head from each and either refuses it or joins
 * the client to a fixed local port. The constructor starts listening at once, so port() can be
 * handed to a client straight away, while allow() has to run before a request that should pass.
 * For each client, serve() sets up handlers that first gather the head and then copy bytes both
 * ways. Accepted tunnels are recorded with host, password, raw head and time, for the test to
 * check afterwards.
 */
#pragma once

// A stand-in for the probe core's authenticated HTTP listener: it answers CONNECT with the user "vesk" and
// one of its passwords, and routes every tunnel, whatever the host, to one loopback port (the fake sites).
// Event-loop thread; tests only.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <vector>

namespace vesk::test {

class FakeUpstream : public QObject {
public:
    struct Tunnel {
        QString host; // from the CONNECT line
        QString password; // the one the client proved
        QByteArray requestHead;
        std::chrono::steady_clock::time_point at;
    };

    explicit FakeUpstream(quint16 targetPort)
        : m_targetPort(targetPort)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket *client = m_server.nextPendingConnection()) {
                serve(client);
            }
        });
    }

    quint16 port() const { return m_server.serverPort(); }
    void allow(const QString &password) { m_passwords.insert(password); }
    // Answer every CONNECT with this head instead of opening a tunnel.
    void answerWith(QByteArray head) { m_answer = std::move(head); }
    const std::vector<Tunnel> &tunnels() const { return m_tunnels; }
    int connections() const { return m_connections; }

private:
    void serve(QTcpSocket *client)
    {
        // Counted before anything is read, so refused and silent clients are included, unlike in
        // tunnels().
        ++m_connections;
        client->setParent(this);
        // On the heap because the head may arrive in pieces, over several calls of the handler
        // below.
        auto *buffer = new QByteArray;
        connect(client, &QObject::destroyed, this, [buffer] { delete buffer; });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QTcpSocket::readyRead, client, [this, client, buffer] {
            // After the head this handler leaves the data unread in the socket; the relay set up
            // below takes it from there.
            if (client->property("tunnel").toBool()) {
                return;
            }
            *buffer += client->readAll();
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0) {
                return;
            }
            client->setProperty("tunnel", true);
            const QByteArray head = buffer->left(end);
            // Bytes the client sent right behind the blank line already belong to the tunnel and
            // are passed on once the site is connected.
            const QByteArray rest = buffer->mid(end + 4);
            // A fixed answer goes out before the password is looked at, and no tunnel is recorded.
            if (!m_answer.isEmpty()) {
                client->write(m_answer);
                client->disconnectFromHost();
                return;
            }
            const QList<QByteArray> lines = head.split('\n');
            const QList<QByteArray> words = lines.front().trimmed().split(' ');
            QString password;
            for (const QByteArray &line : lines) {
                const QByteArray trimmed = line.trimmed();
                if (trimmed.toLower().startsWith("proxy-authorization: basic ")) {
                    // The prefix has 27 characters. Lower case serves the comparison alone: base64
                    // is case-sensitive, so the value is cut from the untouched line.
                    const QByteArray decoded = QByteArray::fromBase64(trimmed.mid(27).trimmed());
                    if (decoded.startsWith("vesk:")) {
                        // Everything after the first colon is taken, so a password may itself
                        // contain colons.
                        password = QString::fromUtf8(decoded.mid(5));
                    }
                }
            }
            if (words.size() != 3 || words[0] != "CONNECT" || !m_passwords.contains(password)) {
                client->write("HTTP/1.1 407 Proxy Authentication Required\r\nConnection: close\r\n\r\n");
                client->disconnectFromHost();
                return;
            }
            const QString target = QString::fromLatin1(words[1]);
            // Recorded before the site is connected, so an entry proves an accepted CONNECT, not a
            // finished exchange. "ping0.cc:443" is stored as "ping0.cc".
            m_tunnels.push_back(
                { target.left(target.lastIndexOf(u':')), password, head, std::chrono::steady_clock::now() });
            auto *site = new QTcpSocket(client);
            connect(site, &QTcpSocket::connected, client, [client, site, rest] {
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                // Order matters: first what came with the head, then what the client sent while
                // the site was still connecting. Later data follows through the handler connected
                // next.
                site->write(rest + client->readAll());
                connect(client, &QTcpSocket::readyRead, site, [client, site] { site->write(client->readAll()); });
            });
            connect(site, &QTcpSocket::readyRead, client, [client, site] { client->write(site->readAll()); });
            connect(site, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
            site->connectToHost(QHostAddress::LocalHost, m_targetPort);
        });
    }

    QTcpServer m_server;
    quint16 m_targetPort;
    QSet<QString> m_passwords;
    QByteArray m_answer;
    std::vector<Tunnel> m_tunnels;
    int m_connections = 0;
};

} // namespace vesk::test
