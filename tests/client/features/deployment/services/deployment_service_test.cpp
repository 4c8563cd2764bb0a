#include "client/features/deployment/config/deployment_config.h"
#include "client/features/deployment/services/deployment_service.h"
#include "tests/client/features/deployment/config/config_fixtures.h"
#include "tests/support/run_task.h"

#include <QCryptographicHash>
#include <QUuid>

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesk::deployment;
using vesk::deployment::test::failureOf;
using vesk::test::runTask;
using vesk::test::spinUntil;

namespace {

// The credential store's value in memory; writes can be made to fail.
struct MemoryStore {
    std::optional<QString> text;
    bool failWrites = false;
    int writes = 0;

    DeploymentService::ReadStore reader()
    {
        return [this]() -> QCoro::Task<std::optional<QString>> { co_return text; };
    }
    DeploymentService::WriteStore writer()
    {
        return [this](QString value) -> QCoro::Task<> {
            if (failWrites) {
                throw StateError(QStringLiteral("store refused"));
            }
            ++writes;
            text = value;
            co_return;
        };
    }
};

// A connection whose every run fails with a text the test chose (an SSH error that echoes secrets).
class FailingConnection : public DeploymentConnection {
public:
    explicit FailingConnection(QString message, bool *closed = nullptr)
        : m_message(std::move(message))
        , m_closed(closed)
    { }
    QCoro::Task<QString> run(QString, std::optional<QString>, std::chrono::milliseconds) override
    {
        throw StateError(m_message);
        co_return QString();
    }
    void close() override
    {
        if (m_closed) {
            *m_closed = true;
        }
    }
    QString fingerprint() const override { return QStringLiteral("SHA256:fake"); }

private:
    QString m_message;
    bool *m_closed;
};

DeploymentServer record(const QString &id = QStringLiteral("s1"))
{
    DeploymentServer server;
    server.id = id;
    server.name = QStringLiteral("Frankfurt");
    server.host = QStringLiteral("198.51.100.") + QString::number(id.size() + 10);
    server.username = QStringLiteral("root");
    server.password = QStringLiteral("correct horse battery staple");
    server.port = 443;
    server.sni = QStringLiteral("www.example.com");
    return server;
}

std::shared_ptr<DeploymentService> loaded(MemoryStore &store, DeploymentService::Connector connector = {})
{
    auto service = std::make_shared<DeploymentService>(store.reader(), store.writer(), std::move(connector));
    runTask(service->load());
    return service;
}

TEST(DeploymentService, LoadRepairsInterruptedRecords)
{
    DeploymentServer deploying = record(QStringLiteral("a"));
    deploying.status = QStringLiteral("deploying");
    DeploymentServer generating = record(QStringLiteral("b"));
    generating.status = QStringLiteral("ready");
    generating.generationStatus = QStringLiteral("generating");
    DeploymentServer deleting = record(QStringLiteral("c"));
    deleting.pendingDeletionId = QStringLiteral("x");
    deleting.deletionStatus = QStringLiteral("deleting");
    DeploymentServer legacy = record(QStringLiteral("d"));
    legacy.status = QStringLiteral("failed");
    legacy.privateKey = QStringLiteral("key");
    for (const char *uuid : { "l1", "l2", "l3" }) {
        DeploymentLink link;
        link.name = QString::fromLatin1(uuid);
        link.uuid = QString::fromLatin1(uuid);
        legacy.links.push_back(link);
    }
    Json list = Json::array();
    for (const auto &server : { deploying, generating, deleting, legacy }) {
        list.push_back(server.toJson());
    }
    list[3].erase("generationStatus");
    Json legacyWithoutKey = list[3];
    legacyWithoutKey["id"] = "e";
    legacyWithoutKey["host"] = "198.51.100.99";
    legacyWithoutKey["privateKey"] = "";
    list.push_back(legacyWithoutKey);

    MemoryStore store { fromUtf8(list.dump()) };
    auto service = loaded(store);
    ASSERT_FALSE(service->loadError()) << service->loadError()->toStdString();
    EXPECT_EQ(service->server(QStringLiteral("a")).status, QStringLiteral("failed"));
    EXPECT_EQ(
        service->server(QStringLiteral("a")).lastError, QStringLiteral("Previous operation interrupted; deploy again"));
    EXPECT_EQ(service->server(QStringLiteral("b")).generationStatus, QStringLiteral("failed"));
    EXPECT_EQ(
        service->server(QStringLiteral("b")).lastError, QStringLiteral("Link generation is incomplete. Please retry."));
    EXPECT_EQ(service->server(QStringLiteral("c")).deletionStatus, QStringLiteral("failed"));
    const DeploymentServer repaired = service->server(QStringLiteral("d"));
    EXPECT_EQ(repaired.status, QStringLiteral("unverified"));
    EXPECT_EQ(repaired.links.size(), 2u);
    ASSERT_TRUE(repaired.pendingLink);
    EXPECT_EQ(repaired.pendingLink->uuid, QStringLiteral("l3"));
    EXPECT_EQ(repaired.generationStatus, QStringLiteral("failed"));
    EXPECT_EQ(service->server(QStringLiteral("e")).links.size(), 3u) << "no configuration: read as it is";
    EXPECT_EQ(store.writes, 0) << "nothing is written back until the next change";
}

TEST(DeploymentService, AnUnreadableStoreRefusesEveryOperation)
{
    MemoryStore store { QStringLiteral("{\"not\":\"a list\"}") };
    auto service = loaded(store);
    EXPECT_TRUE(service->loadError());
    EXPECT_FALSE(service->loading());
    EXPECT_EQ(failureOf([&] { runTask(service->save(record())); }),
        QStringLiteral("Deployment service is busy or unavailable"));
    store.text = QStringLiteral("[]");
    runTask(service->load());
    EXPECT_FALSE(service->loadError());
    runTask(service->save(record()));
    EXPECT_EQ(service->servers().size(), 1u);
}

TEST(DeploymentService, SecondOperationIsRefusedNotQueued)
{
    MemoryStore store { QStringLiteral("[]") };
    bool released = false;
    DeploymentService::Connector slow = [&](DeploymentServer) -> QCoro::Task<std::unique_ptr<DeploymentConnection>> {
        while (!released) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        }
        co_return std::make_unique<FailingConnection>(QStringLiteral("down"));
    };
    auto service = loaded(store, slow);
    runTask(service->save(record(QStringLiteral("a"))));
    runTask(service->save(record(QStringLiteral("bb"))));
    auto testing = service->test(QStringLiteral("a"));
    ASSERT_EQ(service->busyServerId(), QStringLiteral("a"));
    const QString before = *store.text;
    EXPECT_EQ(failureOf([&] { runTask(service->test(QStringLiteral("bb"))); }),
        QStringLiteral("Deployment service is busy or unavailable"));
    EXPECT_EQ(failureOf([&] { runTask(service->remove(QStringLiteral("a"))); }),
        QStringLiteral("Deployment service is busy or unavailable"));
    EXPECT_EQ(*store.text, before);
    released = true;
    EXPECT_EQ(failureOf([&] { runTask(std::move(testing)); }), QStringLiteral("Bad state: down"));
    EXPECT_FALSE(service->busyServerId());
    EXPECT_EQ(service->server(QStringLiteral("a")).lastError, QStringLiteral("Bad state: down"));
}

TEST(DeploymentService, ErrorsNeverCarrySecrets)
{
    DeploymentServer server = record();
    server.authMethod = DeploymentAuthMethod::password;
    server.sshKeyPassphrase = QStringLiteral("pass-phrase-42");
    server.tlsKeyPem
        = QStringLiteral("-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----");
    server.privateKey = QStringLiteral("cPrivateRealityKeyAAAAAAAAAAAAAAAAAAAAAAAAA");
    DeploymentLink link;
    link.name = QStringLiteral("n");
    link.uuid = QStringLiteral("0f8b1c2a-3d4e-4f50-8a6b-7c8d9e0f1a2b");
    link.clientPrivateKey = QStringLiteral("WgClientPrivateKeyAAAAAAAAAAAAAAAAAAAAAAA=");
    server.links = { link };
    DeploymentNetworkShare share;
    share.deviceId = QStringLiteral("d1");
    share.uuid = QStringLiteral("5a5a5a5a-0000-4000-8000-000000000001");
    server.networkShares = { share };
    MemoryStore store { fromUtf8(Json::array({ server.toJson() }).dump()) };
    auto service = loaded(store);

    const QString secrets[]
        = { server.password, server.sshKeyPassphrase, QStringLiteral("MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"),
              server.privateKey, link.uuid, link.clientPrivateKey, share.uuid, share.probeUuid() };
    for (const auto &secret : secrets) {
        const QString masked = service->safeError(server.id,
            std::make_exception_ptr(
                StateError(QStringLiteral("login failed for [") + secret + QStringLiteral("] again"))));
        EXPECT_EQ(masked, QStringLiteral("Bad state: login failed for [***] again")) << secret.toStdString();
    }
    EXPECT_EQ(service->safeError(
                  server.id, std::make_exception_ptr(FormatError(QStringLiteral("uuid x-1"))), QStringLiteral("x-1")),
        QStringLiteral("uuid ***"));
    const QString longText = QString(5000, QLatin1Char('e'));
    const QString cut
        = service->safeError(server.id, std::make_exception_ptr(FormatError(longText + QStringLiteral("END"))));
    EXPECT_EQ(cut.size(), DeploymentService::kErrorLimit);
    EXPECT_TRUE(cut.endsWith(QStringLiteral("END")));
}

TEST(DeploymentService, DisposingWhileConnectingClosesTheNewConnection)
{
    MemoryStore store { QStringLiteral("[]") };
    bool closed = false;
    std::shared_ptr<DeploymentService> service;
    DeploymentService::Connector connector
        = [&](DeploymentServer) -> QCoro::Task<std::unique_ptr<DeploymentConnection>> {
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        co_return std::make_unique<FailingConnection>(QStringLiteral("unused"), &closed);
    };
    service = loaded(store, connector);
    runTask(service->save(record()));
    auto testing = service->test(QStringLiteral("s1"));
    service->dispose();
    EXPECT_EQ(failureOf([&] { runTask(std::move(testing)); }), QStringLiteral("Bad state: Deployment service closed"));
    EXPECT_TRUE(closed);
}

TEST(DeploymentService, SaveRules)
{
    MemoryStore store { QStringLiteral("[]") };
    auto service = loaded(store);
    DeploymentServer first = record(QStringLiteral("a"));
    runTask(service->save(first));
    DeploymentServer twin = record(QStringLiteral("zz"));
    twin.host = first.host;
    EXPECT_EQ(failureOf([&] { runTask(service->save(twin)); }), QStringLiteral("This server already exists"));

    // A deployed record: the address is locked, the name is not, and keys and pins survive an edit.
    DeploymentServer deployed = service->server(QStringLiteral("a"));
    deployed.privateKey = QStringLiteral("k");
    deployed.publicKey = QStringLiteral("p");
    deployed.status = QStringLiteral("ready");
    deployed.fingerprint = QStringLiteral("SHA256:pinned");
    store.text = serversToStoredText({ deployed });
    runTask(service->load());
    DeploymentServer edit = record(QStringLiteral("a"));
    edit.port = 8443;
    EXPECT_EQ(failureOf([&] { runTask(service->save(edit)); }),
        QStringLiteral("Deployed server address and ports are locked"));
    edit = record(QStringLiteral("a"));
    edit.name = QStringLiteral("Renamed");
    runTask(service->save(edit));
    DeploymentServer saved = service->server(QStringLiteral("a"));
    EXPECT_EQ(saved.name, QStringLiteral("Renamed"));
    EXPECT_EQ(saved.status, QStringLiteral("ready"));
    EXPECT_EQ(saved.privateKey, QStringLiteral("k"));
    EXPECT_EQ(saved.fingerprint, QStringLiteral("SHA256:pinned"));
    // The key the user confirmed at a first contact is pinned by the next save.
    edit.fingerprint = QStringLiteral("SHA256:confirmed");
    runTask(service->save(edit));
    EXPECT_EQ(service->server(QStringLiteral("a")).fingerprint, QStringLiteral("SHA256:confirmed"));
    edit.fingerprint.clear();
    // A changed TLS name needs a new deployment.
    edit.tlsName = QStringLiteral("node.example.org");
    edit.tlsMode = QStringLiteral("selfsigned");
    runTask(service->save(edit));
    EXPECT_EQ(service->server(QStringLiteral("a")).status, QStringLiteral("pending"));

    // A failed store write leaves the list as it was.
    store.failWrites = true;
    edit.name = QStringLiteral("Lost");
    EXPECT_EQ(failureOf([&] { runTask(service->save(edit)); }), QStringLiteral("store refused"));
    EXPECT_EQ(service->server(QStringLiteral("a")).name, QStringLiteral("Renamed"));
}

TEST(DeploymentService, PortsAddressesKeysAndTls)
{
    DeploymentServer server = record();
    server.status = QStringLiteral("ready");
    auto link = [](DeploymentProtocol protocol, qint64 port, const QString &address = QStringLiteral("10.66.0.2")) {
        DeploymentLink item;
        item.name = QStringLiteral("n");
        item.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        item.protocol = protocol;
        item.port = port;
        item.clientAddress = address;
        return item;
    };
    server.links = { link(DeploymentProtocol::trojan, 8443),
        link(DeploymentProtocol::wireguard, 51820, QStringLiteral("10.66.0.2")),
        link(DeploymentProtocol::wireguard, 51820, QStringLiteral("10.66.0.4")) };
    MemoryStore store { serversToStoredText({ server }) };
    auto service = loaded(store);
    EXPECT_EQ(service->nextPort(server.id, DeploymentProtocol::trojan, false), 8443);
    EXPECT_EQ(service->nextPort(server.id, DeploymentProtocol::trojan, true), 444);
    EXPECT_EQ(service->nextPort(server.id, DeploymentProtocol::vless, false), 443);
    EXPECT_EQ(nextWireGuardAddress(server), QStringLiteral("10.66.0.3"));
    server.links.clear();
    for (int k = 2; k <= 255; ++k) {
        server.links.push_back(link(DeploymentProtocol::wireguard, 51820, QStringLiteral("10.66.0.%1").arg(k)));
    }
    EXPECT_EQ(nextWireGuardAddress(server), QStringLiteral("10.66.1.0"));

    EXPECT_EQ(parseDeploymentKeys(QStringLiteral("PrivateKey: priv\nPassword: pub\nHash32: x")),
        std::make_pair(QStringLiteral("priv"), QStringLiteral("pub")));
    EXPECT_EQ(failureOf([] { parseDeploymentKeys(QStringLiteral("Private key: only")); }),
        QStringLiteral("Cannot parse Xray keys"));

    DeploymentServer acme = record();
    acme.tlsMode = QStringLiteral("acme");
    acme.tlsName = QStringLiteral("node.example.org");
    acme.tlsEmail = QStringLiteral("ops@example.org");
    acme.port = 80;
    EXPECT_EQ(failureOf([&] { validateDeploymentTLS(acme); }),
        QStringLiteral("ACME issuance and renewal require free TCP port 80"));
    acme.port = 443;
    EXPECT_EQ(failureOf([&] { validateDeploymentTLS(acme); }), QStringLiteral("<no error>"));
    acme.tlsEmail = QStringLiteral("ops@");
    EXPECT_EQ(failureOf([&] { validateDeploymentTLS(acme); }),
        QStringLiteral("ACME requires a domain and a valid email address"));
    DeploymentServer existing = record();
    existing.tlsMode = QStringLiteral("existing");
    EXPECT_EQ(failureOf([&] { validateDeploymentTLS(existing, true); }), QStringLiteral("<no error>"));
    EXPECT_EQ(failureOf([&] { validateDeploymentTLS(existing); }), QStringLiteral("Enter a valid TLS hostname"));
    existing.tlsName = QStringLiteral("node.example.org");
    existing.tlsCert = QStringLiteral("/etc/cert.pem\n");
    existing.tlsKey = QStringLiteral("/etc/key.pem");
    EXPECT_EQ(
        failureOf([&] { validateDeploymentTLS(existing); }), QStringLiteral("Configure remote certificate/key paths"));
}

} // namespace

namespace {

TEST(DeploymentService, AnUnconfirmedHostKeyReachesTheCallerWithItsFingerprint)
{
    MemoryStore store { QStringLiteral("[]") };
    DeploymentService::Connector firstContact
        = [](DeploymentServer) -> QCoro::Task<std::unique_ptr<DeploymentConnection>> {
        throw DeploymentHostKeyUnconfirmed(
            QStringLiteral("Confirm the server's host key"), QStringLiteral("SHA256:abc"));
        co_return std::unique_ptr<DeploymentConnection>();
    };
    auto service = loaded(store, firstContact);
    runTask(service->save(record()));
    try {
        runTask(service->deploy(QStringLiteral("s1")));
        FAIL() << "the deployment went on without a confirmed host key";
    } catch (const DeploymentHostKeyUnconfirmed &error) {
        EXPECT_EQ(error.fingerprint(), QStringLiteral("SHA256:abc"));
    }
    EXPECT_EQ(service->server(QStringLiteral("s1")).status, QStringLiteral("failed"));
    EXPECT_FALSE(service->busyServerId());
}

} // namespace
