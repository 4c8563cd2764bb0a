/*
 * Answers one-line commands from other processes of the same user over a local socket. accept()
 * checks the user of each peer and hands the socket to serve(), which waits for a full line, calls
 * the matching handler, replies and disconnects. Each socket then deletes itself.
 */
#include "runner/local_activation_server.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace vesk::runner {

namespace {

constexpr int kIdleLimitMs = 2000;
constexpr qint64 kLongestCommand = 64;

bool peerIsThisUser(QLocalSocket *socket)
{
    // The kernel supplies these credentials, not the peer; a failed lookup counts as another user.
    ucred peer {};
    socklen_t length = sizeof(peer);
    const auto descriptor = static_cast<int>(socket->socketDescriptor());
    return descriptor >= 0 && ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0
        && peer.uid == ::geteuid();
}

} // namespace

LocalActivationServer::LocalActivationServer(ActivationHandlers handlers, QObject *parent)
    : QObject(parent)
    , m_handlers(std::move(handlers))
    , m_server(new QLocalServer(this))
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &LocalActivationServer::accept);
}

LocalActivationServer::~LocalActivationServer()
{
    m_server->close(); // removes the socket file
}

bool LocalActivationServer::listen(const QString &socketPath)
{
    // A leftover socket file would make listen() fail with the address in use.
    QLocalServer::removeServer(socketPath);
    if (!m_server->listen(socketPath)) {
        m_error = m_server->errorString();
        return false;
    }
    return true;
}

void LocalActivationServer::accept()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        if (!peerIsThisUser(socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        serve(socket);
    }
}

void LocalActivationServer::serve(QLocalSocket *socket)
{
    // The timer belongs to the socket and goes with it. It is started once and not restarted by
    // arriving data, so 2000 ms cover the whole exchange.
    auto *idle = new QTimer(socket);
    idle->setSingleShot(true);
    connect(idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        // A command may arrive in pieces: up to 64 bytes without a newline are left buffered until
        // more comes.
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > kLongestCommand) {
                socket->abort();
            }
            return;
        }
        const QByteArray command = socket->readLine(kLongestCommand + 1).trimmed();
        QByteArray answer;
        try {
            if (command == "activate") {
                if (m_handlers.activate) {
                    m_handlers.activate();
                }
                answer = "1\n";
            } else if (command == "shutdownForUpdate") {
                answer = m_handlers.shutdownForUpdate && m_handlers.shutdownForUpdate() ? "1\n" : "0\n";
            }
        } catch (...) {
            answer = "0\n"; // nothing may leave a slot; the request counts as dropped
        }
        // Only an unknown command leaves the answer empty.
        if (answer.isEmpty()) {
            socket->abort();
            return;
        }
        socket->write(answer);
        socket->flush();
        // Closes only after pending bytes are written; abort() would discard them.
        socket->disconnectFromServer();
    });
    idle->start(kIdleLimitMs);
}

} // namespace vesk::runner
