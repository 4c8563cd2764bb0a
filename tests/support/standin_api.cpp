#include "tests/support/standin_api.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

namespace vesk::test {

namespace {

// Test set-up only: waits for one reply with a bounded nested loop.
QByteArray exchange(const QString &method, const QString &url, const QByteArray &body)
{
    QNetworkAccessManager manager;
    QNetworkRequest request { QUrl(url) };
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply *reply = manager.sendCustomRequest(request, method.toUtf8(), body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The reply and the timer quit the same loop, so whichever comes first ends the wait; after a
    // time-out isFinished() is still false and the answer is empty.
    QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray answer
        = reply->isFinished() && reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    reply->abort();
    reply->deleteLater();
    return answer;
}

} // namespace

StandinApi::StandinApi()
{
    QByteArray key(32, Qt::Uninitialized);
    // The range is counted in 32-bit words: 8 words of 4 bytes fill the 32-byte key.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(key.data()), 8);
    m_clientKey = QString::fromLatin1(key.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));

    m_process.setProgram(QStringLiteral(STANDIN_API_PATH));
    m_process.setArguments({ QStringLiteral("--dir"), m_dir.path(), QStringLiteral("--client-key"), m_clientKey,
        QStringLiteral("--key-id"), keyId(), QStringLiteral("--request-tag"), QString::fromLatin1(requestTag()),
        QStringLiteral("--session-label"), QString::fromLatin1(sessionLabel()), QStringLiteral("--response-label"),
        QString::fromLatin1(responseLabel()) });
    m_process.start();
    if (!m_process.waitForStarted(10'000)) {
        m_error = m_process.errorString();
        return;
    }
    QByteArray line;
    // The port line may arrive in pieces, so output is gathered up to the newline; each wait has
    // its own 15-second limit.
    while (!line.contains('\n') && m_process.waitForReadyRead(15'000)) {
        line += m_process.readAllStandardOutput();
    }
    const QByteArray prefix = "standin-api port ";
    if (!line.startsWith(prefix)) {
        m_error = QString::fromUtf8(line + m_process.readAllStandardError());
        return;
    }
    m_port = line.mid(prefix.size()).trimmed().toInt();

    QFile ca(m_dir.filePath(QStringLiteral("ca.pem")));
    ca.open(QIODevice::ReadOnly);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> authorities = config.caCertificates();
    authorities += QSslCertificate::fromData(ca.readAll(), QSsl::Pem);
    config.setCaCertificates(authorities);
    QSslConfiguration::setDefaultConfiguration(config);
}

StandinApi::~StandinApi()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5'000);
    }
}

bool StandinApi::setBehaviour(const nlohmann::ordered_json &patch)
{
    const std::string body = patch.dump();
    // exchange returns nothing on an error or time-out, so an empty answer counts as failure.
    return !exchange(
        QStringLiteral("POST"), baseUrl() + QStringLiteral("/__standin/behaviour"), QByteArray::fromStdString(body))
                .isEmpty();
}

nlohmann::ordered_json StandinApi::requests()
{
    const QByteArray body = exchange(QStringLiteral("GET"), baseUrl() + QStringLiteral("/__standin/requests"), {});
    // With exceptions off, an empty or broken answer gives a discarded value instead of throwing.
    return nlohmann::ordered_json::parse(body.toStdString(), nullptr, false);
}

} // namespace vesk::test
