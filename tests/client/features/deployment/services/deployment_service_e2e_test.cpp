// The whole road against a real sshd on loopback, whose session runs the remote scripts with stand-ins
// for systemd, the package manager, the installer and the Xray core.

#include "client/features/deployment/config/deployment_config.h"
#include "client/features/deployment/services/deployment_service.h"
#include "tests/client/features/deployment/config/config_fixtures.h"
#include "tests/client/features/deployment/support/loopback_sshd.h"
#include "tests/support/file_mode.h"
#include "tests/support/run_task.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <iostream>

using namespace vesk;
using namespace vesk::deployment;
using vesk::test::LoopbackSshd;
using vesk::deployment::test::failureOf;
using vesk::test::runTask;

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Log lines without their "HH:MM:SS " stamps.
QStringList logLines(const QString &log)
{
    QStringList lines;
    for (const auto &line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        lines.append(line.mid(9));
    }
    return lines;
}

class DeploymentEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_sshd = std::make_unique<LoopbackSshd>();
        QString error;
        ASSERT_TRUE(m_sshd->start(&error)) << error.toStdString();
        m_service = makeService(QStringLiteral("[]"));
    }

    void TearDown() override
    {
        // What the server saw of a failed case: each login, method and session it logged.
        if (HasFailure() && m_sshd) {
            std::cerr << "sshd's log:\n" << m_sshd->log().toStdString() << std::endl;
        }
    }

    std::shared_ptr<DeploymentService> makeService(std::optional<QString> stored)
    {
        m_stored = std::move(stored);
        DeploymentService::ReadStore read = [this]() -> QCoro::Task<std::optional<QString>> { co_return m_stored; };
        DeploymentService::WriteStore write = [this](QString text) -> QCoro::Task<> {
            m_stored = text;
            if (m_onWrite) {
                m_onWrite(text);
            }
            co_return;
        };
        auto service = std::make_shared<DeploymentService>(read, write);
        service->setInstallerSource(
            { QStringLiteral("https://installer.example.invalid/XTLS/Xray-install/raw/4f2a/install-release.sh"),
                QString::fromLatin1(QCryptographicHash::hash(
                    readFile(m_sshd->hostPath(QStringLiteral("/usr/local/share/vesk-fakes/install-release.sh"))),
                    QCryptographicHash::Sha256)
                                        .toHex()),
                QStringLiteral("v26.3.27") });
        runTask(service->load());
        return service;
    }

    DeploymentServer serverRecord() const
    {
        DeploymentServer server;
        server.id = QStringLiteral("loopback");
        server.name = QStringLiteral("Loopback");
        server.host = QStringLiteral("127.0.0.1");
        server.username = QStringLiteral("root");
        server.password = LoopbackSshd::rootPassword();
        server.sshPort = m_sshd->port();
        server.port = 443;
        server.sni = QStringLiteral("www.example.com");
        server.fingerprint = m_sshd->hostFingerprint();
        return server;
    }

    Json serverConfig() const
    {
        return Json::parse(readFile(m_sshd->hostPath(QStringLiteral("/usr/local/etc/xray/config.json"))).toStdString());
    }

    std::unique_ptr<LoopbackSshd> m_sshd;
    std::shared_ptr<DeploymentService> m_service;
    std::optional<QString> m_stored;
    std::function<void(const QString &)> m_onWrite;
};

TEST_F(DeploymentEndToEnd, DeployGenerateEveryKindReadBackRenameAndDelete)
{
    const QString id = QStringLiteral("loopback");
    runTask(m_service->save(serverRecord()));

    // A second operation while the deployment runs is refused.
    auto deploying = m_service->deploy(id);
    EXPECT_EQ(
        failureOf([&] { runTask(m_service->test(id)); }), QStringLiteral("Deployment service is busy or unavailable"));
    runTask(std::move(deploying));

    DeploymentServer server = m_service->server(id);
    EXPECT_EQ(server.status, QStringLiteral("ready"));
    EXPECT_TRUE(server.isReady());
    EXPECT_EQ(logLines(server.log),
        (QStringList { QStringLiteral("Connecting SSH"), QStringLiteral("[1/5] Installing dependencies"),
            QStringLiteral("[2/5] Installing Xray"), QStringLiteral("[3/5] Generating keys"),
            QStringLiteral("[4/5] Applying and validating configuration"), QStringLiteral("[5/5] Opening node ports"),
            QStringLiteral("Ready; allow node ports in your cloud firewall") }));
    EXPECT_EQ(deploymentPublicKey(server.privateKey), server.publicKey);
    EXPECT_EQ(serverConfig()["inbounds"][0]["tag"], "quorvel-vless-reality");

    for (const auto &info : allDeploymentProtocols()) {
        const qint64 port = m_service->nextPort(id, info.protocol, false);
        const QString name = QStringLiteral("My ") + QString::fromUtf8(info.label);
        runTask(m_service->generate(id, name, info.protocol, port));
        server = m_service->server(id);
        ASSERT_EQ(server.generationStatus, QString()) << info.key << ": " << server.lastError.toStdString();
        const auto link = std::find_if(
            server.links.begin(), server.links.end(), [&](const DeploymentLink &item) { return item.name == name; });
        ASSERT_NE(link, server.links.end()) << info.key;
        EXPECT_EQ(link->protocol, info.protocol);
        // The server's file holds the account, and this device can export the link.
        EXPECT_TRUE(QString::fromStdString(serverConfig().dump())
                        .contains(info.protocol == DeploymentProtocol::wireguard ? link->clientPublicKey : link->uuid))
            << info.key;
        EXPECT_FALSE(server.linkFor(*link).isEmpty()) << info.key;
    }
    EXPECT_FALSE(server.tlsFingerprint.isEmpty()) << "TLS links made a self-signed certificate";
    // Every configuration written went through the core's own check first.
    const QString coreCalls
        = QString::fromUtf8(readFile(m_sshd->hostPath(QStringLiteral("/usr/local/share/vesk-fakes/xray.log"))));
    EXPECT_GE(coreCalls.count(QStringLiteral("run -test")), qsizetype(allDeploymentProtocols().size()));

    // An empty record of the same server reads the same links back.
    const std::vector<DeploymentLink> made = server.links;
    DeploymentServer empty = serverRecord();
    empty.fingerprint = server.fingerprint;
    auto reader = makeService(serversToStoredText({ empty }));
    runTask(reader->test(id));
    const DeploymentServer readBack = reader->server(id);
    EXPECT_EQ(readBack.status, QStringLiteral("ready"));
    EXPECT_EQ(readBack.publicKey, server.publicKey);
    ASSERT_EQ(readBack.links.size(), made.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(readBack.links[i].name, made[i].name);
        EXPECT_EQ(readBack.links[i].linkId(), made[i].linkId());
        EXPECT_EQ(readBack.links[i].protocol, made[i].protocol);
        EXPECT_EQ(readBack.links[i].port, made[i].port);
        EXPECT_EQ(readBack.links[i].uuid, made[i].uuid);
    }
    EXPECT_TRUE(logLines(readBack.log).contains(QStringLiteral("Xray: active · %1 links").arg(made.size())));
    // The WireGuard client key came back from the server's metadata: the link exports on this store too.
    const DeploymentLink &wireGuard = readBack.links.back();
    ASSERT_EQ(wireGuard.protocol, DeploymentProtocol::wireguard);
    EXPECT_EQ(wireGuard.clientPrivateKey, made.back().clientPrivateKey);
    EXPECT_EQ(readBack.linkFor(wireGuard), server.linkFor(made.back()));

    // Rename and delete through the service that made the links.
    const DeploymentLink trojan = *std::find_if(made.begin(), made.end(),
        [](const DeploymentLink &item) { return item.protocol == DeploymentProtocol::trojan; });
    runTask(m_service->renameLink(id, trojan.linkId(), QStringLiteral("  Renamed trojan  ")));
    server = m_service->server(id);
    EXPECT_TRUE(std::any_of(server.links.begin(), server.links.end(),
        [](const DeploymentLink &item) { return item.name == QStringLiteral("Renamed trojan"); }));
    EXPECT_TRUE(QString::fromStdString(serverConfig()["vesk"].dump()).contains(QStringLiteral("Renamed trojan")));

    runTask(m_service->deleteLink(id, trojan.linkId()));
    server = m_service->server(id);
    EXPECT_EQ(server.links.size(), made.size() - 1);
    EXPECT_TRUE(server.pendingDeletionId.isEmpty());
    EXPECT_FALSE(QString::fromStdString(serverConfig().dump()).contains(trojan.uuid));
}

TEST_F(DeploymentEndToEnd, WireGuardLinksRedeployOntoAServerWithoutConfigurationAndExportEverywhere)
{
    const QString id = QStringLiteral("loopback");
    runTask(m_service->save(serverRecord()));
    runTask(m_service->deploy(id));
    for (const QString &name : { QStringLiteral("Laptop"), QStringLiteral("Phone") }) {
        runTask(m_service->generate(
            id, name, DeploymentProtocol::wireguard, m_service->nextPort(id, DeploymentProtocol::wireguard, false)));
        ASSERT_EQ(m_service->server(id).generationStatus, QString()) << m_service->server(id).lastError.toStdString();
    }
    runTask(m_service->generate(id, QStringLiteral("Trojan"), DeploymentProtocol::trojan,
        m_service->nextPort(id, DeploymentProtocol::trojan, false)));
    const std::vector<DeploymentLink> made = m_service->server(id).links;
    ASSERT_EQ(made.size(), 3u);

    // The server lost its configuration (a reinstalled core, a removed file): a redeployment builds every
    // listener again, the WireGuard one with a key of its own.
    const QString configPath = m_sshd->hostPath(QStringLiteral("/usr/local/etc/xray/config.json"));
    ASSERT_TRUE(QFile::remove(configPath));
    runTask(m_service->deploy(id));
    const DeploymentServer redeployed = m_service->server(id);
    ASSERT_EQ(redeployed.status, QStringLiteral("ready")) << redeployed.lastError.toStdString();
    ASSERT_EQ(redeployed.links.size(), made.size());
    const Json config = serverConfig();
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(made[i].name.toStdString());
        EXPECT_EQ(redeployed.links[i].linkId(), made[i].linkId());
        EXPECT_TRUE(redeployed.canShareLink(redeployed.links[i]));
        EXPECT_FALSE(redeployed.linkFor(redeployed.links[i]).isEmpty());
    }
    const Json &listener = config["inbounds"][1];
    ASSERT_EQ(listener["protocol"], "wireguard");
    const QString listenerKey = deploymentPublicKey(QString::fromStdString(listener["settings"]["secretKey"]));
    EXPECT_NE(listenerKey, redeployed.publicKey) << "the WireGuard listener has a key of its own";
    EXPECT_EQ(redeployed.links[0].connection["publicKey"], toJson(listenerKey));
    // The file that carries the client keys is the core account's alone.
    EXPECT_EQ(vesk::test::fileMode(configPath), mode_t(0600));
    EXPECT_EQ(QFileInfo(configPath).owner(), QStringLiteral("nobody"));

    // Another device (a fresh store with only the server's address and login) reads the links back and
    // exports them, WireGuard included.
    DeploymentServer empty = serverRecord();
    auto reader = makeService(serversToStoredText({ empty }));
    runTask(reader->test(id));
    const DeploymentServer readBack = reader->server(id);
    ASSERT_EQ(readBack.links.size(), made.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(made[i].name.toStdString());
        EXPECT_EQ(readBack.links[i].name, made[i].name);
        ASSERT_TRUE(readBack.canShareLink(readBack.links[i]));
        EXPECT_EQ(readBack.linkFor(readBack.links[i]), redeployed.linkFor(redeployed.links[i]));
    }
}

TEST_F(DeploymentEndToEnd, ADeploymentKilledHalfWayIsRepairedAtTheNextLoad)
{
    const QString id = QStringLiteral("loopback");
    runTask(m_service->save(serverRecord()));
    std::optional<QString> killedAt;
    m_onWrite = [&](const QString &text) {
        if (!killedAt && text.contains(QStringLiteral("[2/5]"))) {
            killedAt = text; // what the store holds when the process dies here
        }
    };
    runTask(m_service->deploy(id));
    ASSERT_TRUE(killedAt);
    m_onWrite = {};

    auto restarted = makeService(killedAt);
    DeploymentServer repaired = restarted->server(id);
    EXPECT_EQ(repaired.status, QStringLiteral("failed"));
    EXPECT_EQ(repaired.lastError, QStringLiteral("Previous operation interrupted; deploy again"));
    runTask(restarted->deploy(id));
    EXPECT_EQ(restarted->server(id).status, QStringLiteral("ready"));
    EXPECT_EQ(restarted->server(id).publicKey, m_service->server(id).publicKey) << "the server's keys are kept";
}

TEST_F(DeploymentEndToEnd, AFailedStepStoresTheMaskedError)
{
    const QString id = QStringLiteral("loopback");
    DeploymentServer server = serverRecord();
    runTask(m_service->save(server));
    m_service->setInstallerSource({ QStringLiteral("https://installer.example.invalid/install-release.sh"),
        QString(64, QLatin1Char('0')), QStringLiteral("v26.3.27") });
    const QString message = failureOf([&] { runTask(m_service->deploy(id)); });
    const DeploymentServer failed = m_service->server(id);
    EXPECT_EQ(failed.status, QStringLiteral("failed"));
    EXPECT_EQ(failed.lastError, message);
    EXPECT_TRUE(message.contains(QStringLiteral("(22)"))) << message.toStdString();
    EXPECT_FALSE(message.contains(LoopbackSshd::rootPassword()));
    EXPECT_FALSE(failed.log.contains(LoopbackSshd::rootPassword()));
}

} // namespace
