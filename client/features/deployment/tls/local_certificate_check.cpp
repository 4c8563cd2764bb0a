/*
 * Proves a certificate chain, private key and host name by letting two sockets in this process
 * shake hands. Text checks and PEM parsing come first, then a QSslServer on a loopback port
 * presents the pair to a QSslSocket client. The coroutine waits twice, for the TCP connection and
 * for the handshake, each time on a CompletionState that the client's signals complete through a
 * queued call. Flags set by those signals tell success from error or time-out after each wait.
 */
#include "client/features/deployment/tls/local_certificate_check.h"

#include "client/core/async/shared_future.h"
#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"

#include <QHostAddress>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>

#include <memory>
#include <vector>

namespace vesk::deployment {

namespace {

// Both limits are compared with QString::size(), which counts UTF-16 units and equals the byte
// count for ASCII PEM. 262144 is 256 x 1024, the 256 KiB named in the error text, so the two must
// change together.
constexpr qsizetype kMaxCertificate = 262144;
constexpr qsizetype kMaxKey = 65536;
constexpr auto kStepTimeout = std::chrono::seconds(5);

FormatError checkFailed()
{
    return FormatError(AppI18n::pickCurrent(QStringLiteral("Certificate check failed: verify PEM format, validity "
                                                           "dates, TLS hostname and matching unencrypted private key."),
        QStringLiteral("证书校验失败：请检查 PEM 格式、证书有效期、TLS 域名是否匹配，以及私钥是否对应且未加密。")));
}

// The closing dashes are part of the match, so "PRIVATE KEY" does not accept a "BEGIN RSA PRIVATE
// KEY" line. That is why the caller lists each accepted label.
bool hasBeginLine(const QString &text, const char *label)
{
    return text.contains(QStringLiteral("-----BEGIN ") + QLatin1String(label) + QStringLiteral("-----"));
}

// QSslKey must be told the algorithm, so each one is tried until the result is not null. A null
// key comes back when none can read the text.
QSslKey readKey(const QByteArray &pem)
{
    for (auto algorithm : { QSsl::Ec, QSsl::Rsa, QSsl::Dsa }) {
        QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull()) {
            return key;
        }
    }
    return {};
}

// Completes `state` from the loop, never inside the emitting object's signal.
void completeLater(QObject *context, const std::shared_ptr<detail::CompletionState> &state)
{
    // Several signals may queue a call for the same state, for example sslErrors followed by
    // disconnected. So `done` is tested when the call runs, not when it is queued, and the
    // captured pointer keeps the state alive until then.
    QMetaObject::invokeMethod(
        context,
        [state] {
            if (!state->done) {
                state->complete();
            }
        },
        Qt::QueuedConnection);
}

} // namespace

QCoro::Task<DeploymentCertificateInfo> validateLocalDeploymentCertificate(
    QString certificatePem, QString tlsName, QString keyPem)
{
    if (certificatePem.size() > kMaxCertificate || keyPem.size() > kMaxKey
        || !hasBeginLine(certificatePem, "CERTIFICATE")
        || !(hasBeginLine(keyPem, "PRIVATE KEY") || hasBeginLine(keyPem, "RSA PRIVATE KEY")
            || hasBeginLine(keyPem, "EC PRIVATE KEY"))) {
        throw FormatError(AppI18n::pickCurrent(
            QStringLiteral("Select a PEM certificate chain (up to 256 KiB) and PEM private key (up to 64 KiB)"),
            QStringLiteral("请选择 PEM 证书链（最多 256 KiB）及 PEM 私钥（最多 64 KiB）")));
    }
    // A traditional RSA or EC key keeps its usual BEGIN line when encrypted and says so in a
    // Proc-Type header, so it passes the label test above and is caught here.
    if (keyPem.contains(QStringLiteral("ENCRYPTED"))) {
        throw FormatError(AppI18n::pickCurrent(QStringLiteral("TLS deployment requires an unencrypted PEM private key"),
            QStringLiteral("TLS 服务需要不含密码的 PEM 私钥")));
    }
    const QString name = tlsName.trimmed();
    if (name.isEmpty()) {
        throw FormatError(
            AppI18n::pickCurrent(QStringLiteral("Enter the TLS hostname first"), QStringLiteral("请先填写 TLS 域名")));
    }

    const QList<QSslCertificate> chain = QSslCertificate::fromData(certificatePem.toUtf8(), QSsl::Pem);
    const QSslKey key = readKey(keyPem.toUtf8());
    if (chain.isEmpty() || key.isNull()) {
        throw checkFailed();
    }

    // Owned here, so every way out closes the listener, the client and each accepted connection.
    auto server = std::make_unique<QSslServer>();
    std::vector<std::unique_ptr<QSslSocket>> accepted;
    auto client = std::make_unique<QSslSocket>();

    QSslConfiguration serverConfig = QSslConfiguration::defaultConfiguration();
    serverConfig.setLocalCertificateChain(chain);
    serverConfig.setPrivateKey(key);
    serverConfig.setPeerVerifyMode(QSslSocket::VerifyNone);
    server->setSslConfiguration(serverConfig);
    server->setHandshakeTimeout(int(std::chrono::milliseconds(kStepTimeout).count()));
    // The accepted socket arrives as a child of the server. Clearing its parent leaves the
    // unique_ptr as its only owner. The captured references stay valid because both locals live in
    // the coroutine frame.
    QObject::connect(server.get(), &QSslServer::pendingConnectionAvailable, server.get(), [&server, &accepted] {
        while (auto *socket = qobject_cast<QSslSocket *>(server->nextPendingConnection())) {
            socket->setParent(nullptr);
            accepted.emplace_back(socket);
        }
    });
    // Port 0 lets the system choose a free port, which serverPort() reports below.
    if (!server->listen(QHostAddress::LocalHost, 0)) {
        throw checkFailed();
    }

    QSslConfiguration clientConfig = QSslConfiguration::defaultConfiguration();
    clientConfig.setCaCertificates(chain); // the supplied chain is the only trust
    clientConfig.setPeerVerifyMode(QSslSocket::VerifyPeer);
    client->setSslConfiguration(clientConfig);
    // The client connects to an address, so the name to match against the certificate has to be
    // given separately.
    client->setPeerVerifyName(name);

    auto connected = std::make_shared<detail::CompletionState>();
    bool isConnected = false;
    QObject::connect(
        client.get(), &QSslSocket::connected, server.get(), [&isConnected, connected, context = server.get()] {
            isConnected = true;
            completeLater(context, connected);
        });
    QObject::connect(client.get(), &QSslSocket::errorOccurred, server.get(),
        [connected, context = server.get()](QAbstractSocket::SocketError) { completeLater(context, connected); });
    client->connectToHost(QHostAddress::LocalHost, server->serverPort());
    co_await detail::CompletionAwaiter(connected, kStepTimeout);
    // An error and a time-out both leave the flag false, since only the connected signal sets it.
    if (!isConnected) {
        client->abort();
        throw checkFailed();
    }

    auto handshake = std::make_shared<detail::CompletionState>();
    bool encrypted = false;
    QObject::connect(
        client.get(), &QSslSocket::encrypted, server.get(), [&encrypted, handshake, context = server.get()] {
            encrypted = true;
            completeLater(context, handshake);
        });
    QObject::connect(client.get(), &QSslSocket::sslErrors, server.get(),
        [handshake, context = server.get()](const QList<QSslError> &) { completeLater(context, handshake); });
    QObject::connect(client.get(), &QSslSocket::disconnected, server.get(),
        [handshake, context = server.get()] { completeLater(context, handshake); });
    client->startClientEncryption();
    co_await detail::CompletionAwaiter(handshake, kStepTimeout);

    const QSslCertificate presented = client->peerCertificate();
    client->abort();
    server->close();
    for (auto &socket : accepted) {
        socket->abort();
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The validity range includes its start and excludes its end: a certificate expiring at
    // 12:00:00 UTC already fails at 12:00:00.
    if (!encrypted || presented.isNull() || now < presented.effectiveDate() || now >= presented.expiryDate()) {
        throw checkFailed();
    }
    co_return DeploymentCertificateInfo { presented.expiryDate().toLocalTime() };
}

} // namespace vesk::deployment
