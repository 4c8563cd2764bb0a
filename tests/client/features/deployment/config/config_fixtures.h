/*
 * Supplies the deployment config tests with fixed servers, links and keys, so that equal inputs
 * build equal text and can be compared with stored documents. A test starts from one ready server,
 * adds links built from a protocol, an account id and a port, and turns thrown errors into strings
 * it can compare.
 */
#pragma once

#include "client/features/deployment/config/deployment_config.h"
#include "client/features/deployment/models/deployment_records.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace vesk::deployment::test {

// A fixed X25519 private key (base64url without padding) made from a seed byte.
inline QString fixedKey(char seed)
{
    QByteArray bytes(32, 0);
    for (int i = 0; i < 32; ++i) {
        // Seed 1 gives the bytes 1 to 32 and seed 64 gives 64 to 95, so keys from different seeds
        // differ.
        bytes[i] = char(seed + i);
    }
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

inline DeploymentServer deployedServer()
{
    DeploymentServer server;
    server.id = QStringLiteral("srv-1");
    server.name = QStringLiteral("Tokyo");
    server.host = QStringLiteral("203.0.113.7");
    server.username = QStringLiteral("root");
    server.password = QStringLiteral("hunter2-root");
    server.port = 443;
    server.sni = QStringLiteral("www.example.com");
    server.privateKey = fixedKey(1);
    server.publicKey = deploymentPublicKey(server.privateKey);
    server.shortId = QStringLiteral("a1b2c3d4");
    server.status = QStringLiteral("ready");
    return server;
}

inline DeploymentLink makeLink(DeploymentProtocol protocol, const QString &uuid, qint64 port = 0)
{
    DeploymentLink link;
    link.name = QStringLiteral("link ") + uuid.left(4);
    link.uuid = uuid;
    link.protocol = protocol;
    link.port = port;
    link.username = QStringLiteral("vesk-") + uuid;
    return link;
}

inline QString failureOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const AppException &error) {
        return error.message();
    }
    // Returned when the call throws nothing, so a missing error shows up as a readable mismatch.
    return QStringLiteral("<no error>");
}

inline Json parse(const QString &text)
{
    return Json::parse(toUtf8(text));
}

} // namespace vesk::deployment::test
