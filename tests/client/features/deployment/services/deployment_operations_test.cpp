// The operations' rules (refusals, stored intents, failure records, sharing) against a server in memory.

#include "client/core/storage/secure_storage.h"
#include "client/features/deployment/config/deployment_config.h"
#include "client/features/deployment/services/deployment_provider.h"
#include "client/features/deployment/services/deployment_service.h"
#include "tests/client/features/deployment/config/config_fixtures.h"
#include "tests/client/features/deployment/services/fake_server.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesk::deployment;
using vesk::deployment::test::FakeServerConnection;
using vesk::deployment::test::FakeServerState;
using vesk::deployment::test::failureOf;
using vesk::test::runTask;
using vesk::test::spinUntil;

namespace {

// Runs DeploymentService with its three outside contacts replaced: reading and writing the stored
// list go to m_stored, and connecting gives a FakeServerConnection over m_remote. Tests cause
// failures by changing m_remote, and play a record from an earlier time by putting text into
// m_stored and calling load() again. After SetUp one server is saved but not yet deployed.
class DeploymentOperations : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_remote = std::make_shared<FakeServerState>();
        // Looks at m_stored when it is called, so a text assigned later by a test is what the next
        // load() sees.
        DeploymentService::ReadStore read = [this]() -> QCoro::Task<std::optional<QString>> { co_return m_stored; };
        DeploymentService::WriteStore write = [this](QString text) -> QCoro::Task<> {
            m_stored = text;
            co_return;
        };
        // The connector holds its own reference to the state. Each connection is a new object over
        // that same state, so what one operation writes is there for the next one.
        auto remote = m_remote;
        DeploymentService::Connector connect
            = [remote](DeploymentServer) -> QCoro::Task<std::unique_ptr<DeploymentConnection>> {
            co_return std::make_unique<FakeServerConnection>(remote);
        };
        m_service = std::make_shared<DeploymentService>(read, write, connect);
        // Stands ready before the first deploy. The digest is 64 hex digits long, like a real
        // SHA-256.
        m_service->setInstallerSource({ QStringLiteral("https://example.invalid/install.sh"),
            QString(64, QLatin1Char('b')), QStringLiteral("v26.3.27") });
        // The list is loaded before the first save, in the order in which the service is used with
        // a real store.
        runTask(m_service->load());
        DeploymentServer server;
        server.id = m_id;
        server.name = QStringLiteral("Memory");
        server.host = QStringLiteral("192.0.2.10");
        server.username = QStringLiteral("root");
        server.password = QStringLiteral("pw-in-memory");
        server.sni = QStringLiteral("www.example.com");
        runTask(m_service->save(server));
    }

    // Returns a copy, so a record held by a test does not follow later operations. Comparing
    // before and after relies on this, and fresh state needs another call.
    DeploymentServer record() const { return m_service->server(m_id); }

    QString m_id = QStringLiteral("mem");
    // Starts as an existing empty list, not as an absent value.
    std::optional<QString> m_stored = QStringLiteral("[]");
    std::shared_ptr<FakeServerState> m_remote;
    std::shared_ptr<DeploymentService> m_service;
};

TEST_F(DeploymentOperations, GenerationRefusalsStoreNothing)
{
    // Taken after SetUp has saved the server, so it holds that one record.
    const QString before = *m_stored;
    // The server is not deployed yet. The name given is valid, so the missing deployment is what
    // causes the refusal.
    EXPECT_EQ(
        failureOf([&] { runTask(m_service->generate(m_id, QStringLiteral("x"), DeploymentProtocol::trojan, 8443)); }),
        QStringLiteral("Deploy first and enter a node name"));
    EXPECT_EQ(*m_stored, before);

    runTask(m_service->deploy(m_id));
    // Takes port 8443, which makes the next request for the same port fail although its protocol
    // differs.
    runTask(m_service->generate(m_id, QStringLiteral("t1"), DeploymentProtocol::trojan, 8443));
    EXPECT_EQ(
        failureOf([&] { runTask(m_service->generate(m_id, QStringLiteral("s"), DeploymentProtocol::socks5, 8443)); }),
        QStringLiteral("Invalid or occupied node port"));
    // No share check is set in this test, so the device does not count as online. The port 8081 is
    // free and not the reason.
    EXPECT_EQ(failureOf([&] {
        runTask(m_service->generate(m_id, QStringLiteral("local"), DeploymentProtocol::http, 8081,
            QStringLiteral("dev-1"), QStringLiteral("PC")));
    }),
        QStringLiteral("Enable local network sharing and wait for this tunnel to be online"));
    EXPECT_EQ(record().links.size(), 1u);
    // A refused request must not leave a pending link, since that would block later ones until it
    // was retried.
    EXPECT_FALSE(record().pendingLink);
}

TEST_F(DeploymentOperations, AFailedGenerationKeepsItsPendingLinkForRetry)
{
    runTask(m_service->deploy(m_id));
    // The deployment stays in place, but the unit is reported as not running, so the generation
    // fails after its link has been stored.
    m_remote->state = QStringLiteral("inactive");
    EXPECT_EQ(
        failureOf([&] { runTask(m_service->generate(m_id, QStringLiteral("t"), DeploymentProtocol::trojan, 8443)); }),
        QStringLiteral("Bad state: The remote Xray service is not active or its configuration is invalid"));
    // Kept as a copy, because the pending link is gone from the record once the retry succeeds,
    // and its uuid is needed for the comparison below.
    DeploymentServer failed = record();
    EXPECT_EQ(failed.generationStatus, QStringLiteral("failed"));
    ASSERT_TRUE(failed.pendingLink);
    EXPECT_EQ(failed.status, QStringLiteral("unverified")) << "as the inspection found it";
    // Name, protocol and port are all new here, so it is the unfinished link alone that blocks the
    // request.
    EXPECT_EQ(
        failureOf([&] { runTask(m_service->generate(m_id, QStringLiteral("u"), DeploymentProtocol::vmess, 8080)); }),
        QStringLiteral("Retry the unfinished link first"));

    m_remote->state = QStringLiteral("active");
    // Gets nothing but the server's id; the name, protocol and port come from the stored pending
    // link.
    runTask(m_service->retryGeneration(m_id));
    const DeploymentServer done = record();
    EXPECT_FALSE(done.pendingLink);
    ASSERT_EQ(done.links.size(), 1u);
    // The same uuid shows that the retry completed the first attempt and did not start over with
    // new credentials.
    EXPECT_EQ(done.links[0].uuid, failed.pendingLink->uuid);
    EXPECT_EQ(done.status, QStringLiteral("ready"));
}

TEST_F(DeploymentOperations, FirewallCommandsRunOncePerPortAndProtocol)
{
    runTask(m_service->deploy(m_id));
    runTask(m_service->generate(m_id, QStringLiteral("h"), DeploymentProtocol::hysteria2, 443));
    // Forgets what deploy and the first generation sent, so the list below covers the second
    // generation alone.
    m_remote->commands.clear();
    runTask(m_service->generate(m_id, QStringLiteral("s"), DeploymentProtocol::ss, 8388));
    QStringList firewall;
    for (const auto &command : m_remote->commands) {
        // Picks the firewall commands by their opening text, since the list also holds everything
        // else the operation sent.
        if (command.startsWith(QLatin1String("set -eu; if command -v firewall-cmd"))) {
            firewall.append(command);
        }
    }
    // Adding the link on 8388 also repeats the commands for 443. That port appears twice because
    // the two listeners on it need different flags, while 8388 gets one command with both flags
    // set.
    EXPECT_EQ(firewall,
        (QStringList { DeploymentCommands::firewall(443), DeploymentCommands::firewall(443, false, true),
            DeploymentCommands::firewall(8388, true, true) }));
}

TEST_F(DeploymentOperations, DeletionIsAStoredIntentThatCanBeRetried)
{
    runTask(m_service->deploy(m_id));
    runTask(m_service->generate(m_id, QStringLiteral("a"), DeploymentProtocol::trojan, 8443));
    runTask(m_service->generate(m_id, QStringLiteral("b"), DeploymentProtocol::vmess, 8080));
    // Copies, taken now because the ids and credentials are needed after the records have changed.
    const DeploymentLink a = record().links[0];
    const DeploymentLink b = record().links[1];

    // The server's file cannot be read: the deletion fails after its intent was stored.
    const QString real = *m_remote->config;
    // The configuration is still present but has no usable text. This differs from config.reset(),
    // which stands for a server without any configuration.
    m_remote->config = QString();
    // Checks that the deletion fails without fixing the wording, as the stored state below is what
    // counts.
    EXPECT_NE(failureOf([&] { runTask(m_service->deleteLink(m_id, a.linkId())); }), QStringLiteral("<no error>"));
    m_remote->config = real;
    DeploymentServer failed = record();
    // The id was stored before the server was contacted, so the intent outlives the failure and
    // says which link to retry.
    EXPECT_EQ(failed.pendingDeletionId, a.linkId());
    EXPECT_EQ(failed.deletionStatus, QStringLiteral("failed"));
    EXPECT_FALSE(failed.lastError.isEmpty());

    // While one deletion is unfinished, deleting another link and renaming one are both refused.
    EXPECT_EQ(failureOf([&] { runTask(m_service->deleteLink(m_id, b.linkId())); }),
        QStringLiteral("Retry the unfinished deletion first"));
    EXPECT_EQ(failureOf([&] { runTask(m_service->renameLink(m_id, b.linkId(), QStringLiteral("c"))); }),
        QStringLiteral("Retry the unfinished deletion first"));

    // Repeating the call with the same id is the retry. The block applies to other links, not to
    // the one already pending.
    runTask(m_service->deleteLink(m_id, a.linkId()));
    const DeploymentServer done = record();
    EXPECT_TRUE(done.pendingDeletionId.isEmpty());
    ASSERT_EQ(done.links.size(), 1u);
    EXPECT_EQ(done.links[0].linkId(), b.linkId());
    // The credential must be gone from the server as well; dropping the link from the local record
    // would leave the account usable.
    EXPECT_FALSE(m_remote->config->contains(a.uuid));
}

TEST_F(DeploymentOperations, DeletingALinkThatSharesACredentialRevokesItsAccount)
{
    runTask(m_service->deploy(m_id));
    runTask(m_service->generate(m_id, QStringLiteral("a"), DeploymentProtocol::trojan, 8443));
    runTask(m_service->generate(m_id, QStringLiteral("b"), DeploymentProtocol::trojan, 9443));
    // The second listener's account is edited by hand to use the first one's password.
    const QString shared = record().links[0].uuid;
    // Changes the server's text behind the service's back, so the stored record is out of date
    // until test() reads it back.
    m_remote->config->replace(record().links[1].uuid, shared);
    runTask(m_service->test(m_id));
    ASSERT_EQ(record().links.size(), 2u);
    DeploymentServer legacy = record();
    // Both links now have the same credential, while linkId() still tells them apart.
    ASSERT_EQ(legacy.links[1].uuid, shared);
    // A record stored by an earlier version carries the second link's identity as its uuid.
    legacy.links[1].uuid = legacy.links[1].linkId();
    // Puts the changed record in place through the store, so the service goes through its normal
    // loading and holds a uuid that is not the password the second listener accepts.
    m_stored = serversToStoredText({ legacy });
    runTask(m_service->load());

    // Matching by the stored uuid alone would miss the account here, because the server has the
    // shared password in its place.
    runTask(m_service->deleteLink(m_id, legacy.links[1].linkId()));
    EXPECT_TRUE(record().deletionStatus.isEmpty());
    ASSERT_EQ(record().links.size(), 1u);
    EXPECT_EQ(record().links[0].port, 8443);
    const Json config = vesk::deployment::test::parse(*m_remote->config);
    // Looks at the server's own listeners: 9443 must be gone, while the remaining link still uses
    // 8443.
    for (const auto &inbound : config["inbounds"]) {
        EXPECT_NE(inbound["port"], 9443) << "the revoked account's listener is still on the server";
    }
    // Reads the server back once more. A listener left behind there would return as a second link.
    runTask(m_service->test(m_id));
    EXPECT_EQ(record().links.size(), 1u);
}

TEST_F(DeploymentOperations, RenamingARecordWithoutAStoredModeKeepsItsState)
{
    runTask(m_service->deploy(m_id));
    DeploymentServer legacy = record();
    ASSERT_EQ(legacy.status, QStringLiteral("ready"));
    // Written before the mode and the certificate paths were stored: a self-signed server.
    legacy.tlsMode.clear();
    // With mode and paths all empty, the record has to be understood from its remaining fields.
    legacy.tlsCert.clear();
    legacy.tlsKey.clear();
    // Asked after the fields were cleared, so this is the mode the service derives and not the one
    // that was stored.
    const QString meant = tlsModeName(legacy.certificateMode());
    m_stored = serversToStoredText({ legacy });
    runTask(m_service->load());

    // The server dialog writes the mode the record means.
    DeploymentServer edited = record();
    edited.name = QStringLiteral("Renamed");
    edited.tlsMode = meant;
    // The mode goes from empty to the name of what it already meant. Together with a new display
    // name this is no change to the deployment, so the status must stay "ready".
    runTask(m_service->save(edited));
    EXPECT_EQ(record().name, QStringLiteral("Renamed"));
    EXPECT_EQ(record().status, QStringLiteral("ready"));
    // The fingerprint must survive the save, since the certificate on the server is still the
    // same.
    EXPECT_EQ(record().tlsFingerprint, legacy.tlsFingerprint);

    // A real change of the certificate still asks for a new deployment.
    edited = record();
    // Both the mode and the name of the certificate change, so what is on the server no longer
    // fits the record and the status falls back to "pending".
    edited.tlsMode = QStringLiteral("acme");
    edited.tlsName = QStringLiteral("node.example.org");
    edited.tlsEmail = QStringLiteral("admin@example.org");
    runTask(m_service->save(edited));
    EXPECT_EQ(record().status, QStringLiteral("pending"));
}

TEST_F(DeploymentOperations, RenameChecksTheNameAndWritesOnlyMetadata)
{
    runTask(m_service->deploy(m_id));
    runTask(m_service->generate(m_id, QStringLiteral("a"), DeploymentProtocol::trojan, 8443));
    const DeploymentLink link = record().links[0];
    // The first name is 201 blanks and an x, 202 characters in all. Trimmed it would be a single
    // character and pass, so the limit has to apply to the text as entered. The second is not
    // empty but has nothing left once trimmed.
    for (const QString &bad : { QString(201, QLatin1Char(' ')) + QStringLiteral("x"), QStringLiteral("   ") }) {
        EXPECT_EQ(failureOf([&] { runTask(m_service->renameLink(m_id, link.linkId(), bad)); }),
            QStringLiteral("Enter a link name of up to 200 characters"));
    }
    // Clears the earlier commands, so the one examined below must come from the rename.
    m_remote->commands.clear();
    runTask(m_service->renameLink(m_id, link.linkId(), QStringLiteral("Office")));
    EXPECT_EQ(record().links[0].name, QStringLiteral("Office"));
    // The prefix marks a write that replaces the file without restarting the core, so a rename
    // does not interrupt connections. It must also be the last command sent.
    EXPECT_TRUE(m_remote->commands.last().startsWith(QLatin1String("VESK_METADATA_ONLY=1\n")));
    EXPECT_TRUE(m_remote->config->contains(QLatin1String("\"name\":\"Office\"")));
}

TEST_F(DeploymentOperations, TestReadsTheServerBack)
{
    runTask(m_service->deploy(m_id));
    // Acts as a server whose configuration has been removed since the deployment.
    m_remote->config.reset();
    runTask(m_service->test(m_id));
    const DeploymentServer reset = record();
    EXPECT_EQ(reset.status, QStringLiteral("pending"));
    // The key belonged to the configuration that is gone, so the record must not go on offering
    // it.
    EXPECT_TRUE(reset.privateKey.isEmpty());
    // The summary closes the log, with the connection line somewhere before it.
    EXPECT_TRUE(reset.log.endsWith(QStringLiteral("Xray: missing · 0 links\n")));
    EXPECT_TRUE(reset.log.contains(QStringLiteral("SSH OK · Linux x86_64")));
}

TEST_F(DeploymentOperations, TheLogKeepsItsLastSixteenThousandCharacters)
{
    runTask(m_service->deploy(m_id));
    DeploymentServer full = record();
    // Leaves room for 10 characters. The connection line alone has 22, so the next test run is
    // certain to go past the limit.
    full.log = QString(DeploymentService::kLogLimit - 10, QLatin1Char('x'));
    m_stored = serversToStoredText({ full });
    runTask(m_service->load());
    runTask(m_service->test(m_id));
    const QString log = record().log;
    // Exactly the limit and not merely below it: as many old characters are dropped from the front
    // as the new text needs.
    EXPECT_EQ(log.size(), DeploymentService::kLogLimit);
    EXPECT_TRUE(log.endsWith(QStringLiteral(" links\n")));
    // The new lines are kept whole, so the loss fell on the filler at the start.
    EXPECT_TRUE(log.contains(QStringLiteral("SSH OK · Linux x86_64\n")));
}

TEST_F(DeploymentOperations, SharedLinksAndSharingPreparation)
{
    runTask(m_service->deploy(m_id));
    // The first call for dev-1 creates its account with the uuid passed in. The result is not
    // needed, so the check is just that nothing is thrown.
    EXPECT_EQ(failureOf([&] {
        runTask(m_service->prepareSharing(m_id, QStringLiteral("dev-1"), QStringLiteral("PC"),
            QStringLiteral("1c0ffee0-0000-4000-8000-000000000001")));
    }),
        QStringLiteral("<no error>"));
    const int applies = m_remote->applies;
    // Proposes another uuid for the same device. The account is found by the device, so the
    // proposal is dropped and the server is left alone.
    const DeploymentNetworkShare share = runTask(m_service->prepareSharing(
        m_id, QStringLiteral("dev-1"), QStringLiteral("PC"), QStringLiteral("1c0ffee0-0000-4000-8000-000000000002")));
    EXPECT_EQ(share.uuid, QStringLiteral("1c0ffee0-0000-4000-8000-000000000001")) << "the existing account comes back";
    EXPECT_EQ(m_remote->applies, applies) << "nothing written the second time";
    ASSERT_EQ(record().networkShares.size(), 1u);

    // Reports dev-1 as online. Without such a check the generation below is refused, as
    // GenerationRefusalsStoreNothing shows.
    m_service->setNetworkShareCheck(
        [](const QString &, const QString &device) { return device == QLatin1String("dev-1"); });
    runTask(m_service->generate(
        m_id, QStringLiteral("home"), DeploymentProtocol::http, 8081, QStringLiteral("dev-1"), QStringLiteral("PC")));
    const DeploymentLink link = record().links[0];
    // The outbound's tag ends in the device id, which ties the link's traffic to that device.
    EXPECT_TRUE(m_remote->config->contains(QLatin1String("vesk-share-out-dev-1")));
    // Switching off keeps the link in the record and changes the routing on the server.
    runTask(m_service->setSharedLinkEnabled(m_id, link.linkId(), false));
    EXPECT_FALSE(record().links[0].enabled);
    const Json config = decodeDeploymentConfig(*m_remote->config);
    // Xray uses the first routing rule that matches, so the block has to stand at index 0 to win
    // over the rule that leads to the device.
    EXPECT_EQ(config["routing"]["rules"][0]["outboundTag"], "vesk-sharing-block");

    m_remote->state = QStringLiteral("inactive");
    EXPECT_EQ(failureOf([&] { runTask(m_service->setSharedLinkEnabled(m_id, link.linkId(), true)); }),
        QStringLiteral("Bad state: Node is not running"));
    // The failure is both thrown to the caller and kept in the record, where it can still be shown
    // later.
    EXPECT_EQ(record().lastError, QStringLiteral("Bad state: Node is not running"));

    m_remote->state = QStringLiteral("active");
    // One patch step below the required 26.3.27. The unit is active again, so the version is the
    // reason for the refusal.
    m_remote->version = QStringLiteral("Xray 26.3.26 (Xray, Penetrates Everything.)");
    EXPECT_EQ(failureOf([&] {
        runTask(m_service->prepareSharing(m_id, QStringLiteral("dev-2"), QStringLiteral("Laptop"),
            QStringLiteral("1c0ffee0-0000-4000-8000-000000000003")));
    }),
        QStringLiteral("Bad state: Sharing requires Xray 26.3.27 or later. Redeploy to update the core."));
}

// The provider builds the service over the credential store and starts loading it by itself.
class MemoryCredentialStore : public CredentialStore {
public:
    // Public, so the test can put in a stored list beforehand and look at what was written back.
    std::map<QString, QString> values;
    // The key is taken by value, which keeps it in the coroutine's own frame for as long as the
    // coroutine lives. An unknown key gives no value, as opposed to an empty one.
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        auto it = values.find(key);
        co_return it == values.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        // Adds the key or overwrites its earlier value.
        values[key] = value;
        co_return;
    }
};

TEST(DeploymentProvider, LoadsTheStoredListAndWritesBackUnderItsKey)
{
    auto store = std::make_shared<MemoryCredentialStore>();
    DeploymentServer server;
    server.id = QStringLiteral("p1");
    server.name = QStringLiteral("Stored");
    server.host = QStringLiteral("192.0.2.44");
    server.username = QStringLiteral("root");
    server.password = QStringLiteral("pw");
    server.sni = QStringLiteral("www.example.com");
    // Must be there before the provider is first read, because that read starts the loading.
    store->values[QString::fromLatin1(SecureStorage::kDeploymentsKey)] = serversToStoredText({ server });
    ProviderContainer container;
    // The override has to come before the first read too, or the service would be built over the
    // real store.
    container.overrideWith(secureStorageProvider, std::make_shared<SecureStorage>(store));
    auto service = container.read(deploymentProvider);
    // Nothing here hands out the loading task, so the test waits for the flag to fall before it
    // looks at the list.
    ASSERT_TRUE(spinUntil([&] { return !service->loading(); }));
    ASSERT_EQ(service->servers().size(), 1u);
    runTask(service->remove(QStringLiteral("p1")));
    // Removing the last server writes an empty list under the same key and does not delete the
    // entry.
    EXPECT_EQ(store->values[QString::fromLatin1(SecureStorage::kDeploymentsKey)], QStringLiteral("[]"));
    container.dispose();
    // The test's own reference keeps the service alive after the container has let go of it, so
    // its state can still be asked.
    EXPECT_TRUE(service->isDisposed());
}

} // namespace
