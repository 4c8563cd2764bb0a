#pragma once

#include "client/features/deployment/remote/deployment_commands.h"
#include "client/features/deployment/ssh/deployment_connection.h"

#include <QCryptographicHash>
#include <QStringList>

#include <openssl/evp.h>

#include <memory>

namespace vesk::deployment::test {

// A server in memory that answers the remote scripts the way the real ones do: the state block, the
// digest guard of apply, fresh X25519 keys. Tests set its core state and configuration directly.
struct FakeServerState {
    QString state = QStringLiteral("missing"); // of the core, once a configuration exists
    std::optional<QString> config;
    QString version = QStringLiteral("Xray 26.3.27 (Xray, Penetrates Everything.)");
    QStringList commands;
    int applies = 0;

    static QString sha256(const QByteArray &bytes)
    {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }

    QString inspectBlock() const
    {
        if (!config) {
            return QStringLiteral("VESK_REMOTE_V1\nmissing");
        }
        const QByteArray bytes = config->toUtf8();
        return QStringList { QStringLiteral("VESK_REMOTE_V1"), state, sha256(bytes),
            QString::fromLatin1(bytes.toBase64()), QStringLiteral("selfsigned"), QString(), QString(),
            QStringLiteral("VESK_REMOTE_END") }
            .join(QLatin1Char('\n'));
    }

    static QString keyPair()
    {
        EVP_PKEY *key = nullptr;
        EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_keygen(context, &key);
        unsigned char privateKey[32];
        unsigned char publicKey[32];
        size_t size = 32;
        EVP_PKEY_get_raw_private_key(key, privateKey, &size);
        size = 32;
        EVP_PKEY_get_raw_public_key(key, publicKey, &size);
        EVP_PKEY_free(key);
        EVP_PKEY_CTX_free(context);
        const auto encode = [](const unsigned char *data) {
            return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(data), 32)
                                           .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        };
        return QStringLiteral("PrivateKey: ") + encode(privateKey) + QStringLiteral("\nPassword: ") + encode(publicKey);
    }

    QString answer(const QString &command, const std::optional<QString> &input)
    {
        commands.append(command);
        if (command == DeploymentCommands::precheck()) {
            return QStringLiteral("Linux x86_64");
        }
        if (command == DeploymentCommands::inspect()) {
            return inspectBlock();
        }
        if (command == DeploymentCommands::generateKeys()) {
            return keyPair();
        }
        if (command == DeploymentCommands::xrayVersion()) {
            return version;
        }
        if (command.contains(QLatin1String("VESK_EXPECTED_SHA256="))) {
            const QString expected
                = command.section(QLatin1String("VESK_EXPECTED_SHA256="), 1).section(QLatin1Char('\n'), 0, 0);
            const QString current = config ? sha256(config->toUtf8()) : QStringLiteral("missing");
            if (expected != current) {
                throw StateError(QStringLiteral("Remote command failed (33): configuration changed"));
            }
            ++applies;
            config = input.value_or(QString());
            if (!command.startsWith(QLatin1String("VESK_METADATA_ONLY=1"))) {
                state = QStringLiteral("active");
            }
            return {};
        }
        if (command.startsWith(QLatin1String("bash -c"))) { // certificates
            return QStringLiteral("VESK_TLS_SHA256=") + QString(64, QLatin1Char('a'));
        }
        if (command.startsWith(QLatin1String("VESK_XRAY_INSTALLER_URL="))) {
            return QStringLiteral("info: Xray v26.3.27 is installed.");
        }
        return {}; // dependencies, firewall
    }
};

class FakeServerConnection : public DeploymentConnection {
public:
    explicit FakeServerConnection(std::shared_ptr<FakeServerState> state)
        : m_state(std::move(state))
    { }
    QCoro::Task<QString> run(QString command, std::optional<QString> input, std::chrono::milliseconds) override
    {
        co_return m_state->answer(command, input);
    }
    void close() override { }
    QString fingerprint() const override { return QStringLiteral("SHA256:fake-host-key"); }

private:
    std::shared_ptr<FakeServerState> m_state;
};

} // namespace vesk::deployment::test
