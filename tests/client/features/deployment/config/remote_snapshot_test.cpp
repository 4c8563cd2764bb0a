/*
 * Checks how a text block read from a server is parsed and turned back into a deployment record.
 * Parsing verifies the frame, state, digest and encoding of the block; restoring then merges the
 * config into a given record and returns the result. Most tests build a config from a known
 * server, wrap it in a block and compare the restored record with the original, while others edit
 * the config first to imitate changes made by hand. Parsing and restoring fail with different
 * messages, which shows which of the two steps refused.
 */
#include "tests/client/features/deployment/config/config_fixtures.h"

#include "client/features/deployment/config/network_share_config.h"
#include "client/features/deployment/config/remote_snapshot.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesk::deployment;
using namespace vesk::deployment::test;

namespace {

// Joins eight lines: the version mark, state, SHA-256 digest, config, certificate mode,
// fingerprint, certificate name and end mark. Config and name are in base64, so line breaks inside
// them can't split the block.
QString block(const QByteArray &config, const QString &state = QStringLiteral("active"), const QString &name = {},
    const QString &digest = {}, const QString &fingerprint = {})
{
    // The digest is computed from the given bytes unless a test passes its own. Edited configs
    // therefore still get past the digest check and reach the step under test.
    const QString sha = digest.isEmpty()
        ? QString::fromLatin1(QCryptographicHash::hash(config, QCryptographicHash::Sha256).toHex())
        : digest;
    return QStringList { QStringLiteral("VESK_REMOTE_V1"), state, sha, QString::fromLatin1(config.toBase64()),
        QStringLiteral("selfsigned"), fingerprint, QString::fromLatin1(name.toUtf8().toBase64()),
        QStringLiteral("VESK_REMOTE_END") }
        .join(QLatin1Char('\n'));
}

TEST(RemoteSnapshot, ParsingChecksTheBlock)
{
    const QByteArray config = R"({"inbounds":[]})";
    const auto snapshot = DeploymentRemoteSnapshot::parse(
        block(config, QStringLiteral("inactive"), QStringLiteral("node.example.org")));
    EXPECT_EQ(snapshot.state, QStringLiteral("inactive"));
    EXPECT_EQ(snapshot.configText, QString::fromUtf8(config));
    EXPECT_EQ(snapshot.certificateName, QStringLiteral("node.example.org"));
    // The short form "missing" is a valid answer for a server without a config, not an error.
    EXPECT_FALSE(DeploymentRemoteSnapshot::parse(QStringLiteral("VESK_REMOTE_V1\nmissing")).exists());

    // Each entry breaks one thing. The block with the invalid UTF-8 byte has a correct digest, so
    // the digest check can't be what refuses it, and taking sections 0 to 6 keeps the first seven
    // lines and drops the end mark.
    const QString bad[] = {
        block(config, QStringLiteral("active"), {}, QString(64, QLatin1Char('0'))), // digest mismatch
        block(config, QStringLiteral("unknown")),
        block("{\"inbounds\":[\"\xff\"]}"), // not UTF-8
        block(config).section(QLatin1Char('\n'), 0, 6), // no end line
        QStringLiteral("VESK_REMOTE_V2\nmissing"),
    };
    for (const auto &text : bad) {
        EXPECT_EQ(failureOf([&] { DeploymentRemoteSnapshot::parse(text); }),
            QStringLiteral("Unable to read the remote deployment snapshot"))
            << text.toStdString();
    }
}

// Round trip: four links are built into a config and restored into a record that has lost its keys
// and links. They must come back in the same order, because the loop compares them by index and
// later checks expect WireGuard at index 3.
TEST(RemoteSnapshot, RestoreIntoAnEmptyRecordGivesTheSameLinks)
{
    DeploymentServer server = deployedServer();
    DeploymentLink wg
        = makeLink(DeploymentProtocol::wireguard, QStringLiteral("99999999-0000-4000-8000-00000000000b"), 51820);
    const QString clientPrivate = fixedKey(90);
    // The client pair is a real one, with the public key derived from the private key, since
    // restoring only accepts a private key that fits the listener's peer. Both are stored in the
    // standard alphabet.
    wg.clientPrivateKey = base64UrlToStandard(clientPrivate);
    wg.clientPublicKey = base64UrlToStandard(deploymentPublicKey(clientPrivate));
    DeploymentLink shared
        = makeLink(DeploymentProtocol::http, QStringLiteral("99999999-0000-4000-8000-000000000003"), 8081);
    shared.egressDeviceId = QStringLiteral("device-1");
    shared.egressDeviceName = QStringLiteral("Home PC");
    // A disabled link must come back disabled, so the switch has to survive the trip through the
    // config.
    shared.enabled = false;
    server.links = { makeLink(DeploymentProtocol::vless, QStringLiteral("99999999-0000-4000-8000-000000000001"), 443),
        makeLink(DeploymentProtocol::trojan, QStringLiteral("99999999-0000-4000-8000-000000000002"), 8443), shared,
        wg };
    const QString text = buildDeploymentConfig(server, { fixedKey(70) });
    const auto snapshot = DeploymentRemoteSnapshot::parse(block(text.toUtf8()));

    // The record keeps the server's address and login but has no REALITY keys, short id or links,
    // so these can only come from the snapshot.
    DeploymentServer empty = deployedServer();
    empty.privateKey.clear();
    empty.publicKey.clear();
    empty.shortId.clear();
    empty.status = QStringLiteral("pending");
    const DeploymentServer restored = snapshot.restore(empty);
    EXPECT_EQ(restored.status, QStringLiteral("ready"));
    EXPECT_TRUE(restored.remoteDetected);
    EXPECT_EQ(restored.privateKey, server.privateKey);
    EXPECT_EQ(restored.publicKey, server.publicKey);
    EXPECT_EQ(restored.shortId, server.shortId);
    // Stops here on a different count, because the loop below indexes both lists.
    ASSERT_EQ(restored.links.size(), server.links.size());
    for (std::size_t i = 0; i < server.links.size(); ++i) {
        const DeploymentLink &want = server.links[i];
        const DeploymentLink &got = restored.links[i];
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.protocol, want.protocol);
        EXPECT_EQ(got.port, want.port);
        EXPECT_EQ(got.uuid, want.uuid);
        EXPECT_EQ(got.linkId(), want.linkId());
        EXPECT_EQ(got.egressDeviceId, want.egressDeviceId);
        EXPECT_EQ(got.enabled, want.enabled);
        EXPECT_EQ(got.clientPublicKey, want.clientPublicKey);
    }
    // The WireGuard client key comes back from the server's metadata, so the link exports on a record
    // that never had it.
    EXPECT_EQ(restored.links[3].clientPrivateKey, wg.clientPrivateKey);
    // This is the server's public key, derived from the WireGuard key given to the build. The
    // client needs it besides its own private key.
    EXPECT_EQ(restored.links[3].connection["publicKey"], toJson(deploymentPublicKey(fixedKey(70))));
    EXPECT_TRUE(restored.canShareLink(restored.links[3]));
    EXPECT_TRUE(restored.linkFor(restored.links[3]).startsWith(QStringLiteral("wireguard://")));
    // A metadata key that does not belong to the listener's peer is not taken.
    Json tampered = parse(text);
    // Seed 91 gives another key than the seed 90 used for the client, so its public key doesn't
    // match the peer in the listener. The link is still restored, only without a private key.
    tampered["vesk"]["links"][3]["clientPrivateKey"] = toJson(base64UrlToStandard(fixedKey(91)));
    const auto other = DeploymentRemoteSnapshot::parse(block(QByteArray::fromStdString(tampered.dump())));
    EXPECT_TRUE(other.restore(empty).links[3].clientPrivateKey.isEmpty());
}

// Restores from listeners alone, without metadata and with an empty link list in the record.
// Names, ports and the ability to share must then come from what each inbound says.
TEST(RemoteSnapshot, HandEditedAndForeignInbounds)
{
    const DeploymentServer server = deployedServer();
    Json config = parse(buildDeploymentConfig(server));
    // Three accounts on the REALITY listener: one with a name of its own and the vision flow, one
    // without the flow, and one complete but with a generated "vesk-" email.
    config["inbounds"][0]["settings"]["clients"] = Json::array({
        Json { { "id", "aaaaaaaa-0000-4000-8000-000000000001" }, { "email", "Alice" }, { "flow", "xtls-rprx-vision" } },
        Json { { "id", "aaaaaaaa-0000-4000-8000-000000000002" }, { "email", "vesk-x" } },
        Json {
            { "id", "aaaaaaaa-0000-4000-8000-000000000003" }, { "email", "vesk-y" }, { "flow", "xtls-rprx-vision" } },
    });
    // The port is a string here, yet it is restored as the number 8388.
    config["inbounds"].push_back(Json { { "port", "8388" }, { "protocol", "shadowsocks" },
        { "settings", Json { { "method", "chacha20-ietf-poly1305" }, { "password", "pw" } } } });
    config["inbounds"].push_back(Json { { "port", 9000 }, { "protocol", "dokodemo-door" } });
    // Without the metadata nothing in the text describes the links except the inbounds themselves.
    config.erase("vesk");
    const DeploymentServer restored
        = DeploymentRemoteSnapshot::parse(block(QByteArray::fromStdString(config.dump()))).restore(server);
    ASSERT_EQ(restored.links.size(), 4u);
    EXPECT_EQ(restored.links[0].name, QStringLiteral("Alice"));
    EXPECT_EQ(restored.links[0].remoteId, QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001"));
    EXPECT_TRUE(restored.links[1].shareUnavailable) << "no vision flow";
    // A "vesk-" email is no readable name, so one is put together from the protocol label, the
    // port 443 and the position 3.
    EXPECT_EQ(restored.links[2].name,
        QString::fromUtf8(protocolInfo(DeploymentProtocol::vless).label) + QStringLiteral(" · 443 · 3"));
    EXPECT_EQ(restored.links[3].port, 8388);
    EXPECT_TRUE(restored.links[3].shareUnavailable);
    EXPECT_EQ(restored.unsupportedInbounds, 2);
    // Both added inbounds keep their ports for TCP and UDP, so four entries result. Port 443 of
    // the server's own listener isn't among them.
    EXPECT_EQ(restored.reservedPorts,
        (QStringList { QStringLiteral("tcp:8388"), QStringLiteral("udp:8388"), QStringLiteral("tcp:9000"),
            QStringLiteral("udp:9000") }));

    // The inbounds are unchanged and the digest is right, so the unknown metadata version alone
    // makes the restore fail.
    config["vesk"] = Json { { "version", 2 } };
    EXPECT_EQ(failureOf([&] {
        DeploymentRemoteSnapshot::parse(block(QByteArray::fromStdString(config.dump()))).restore(server);
    }),
        QStringLiteral("Unable to restore the remote deployment configuration"));
}

// Two links with one password but the ports 8443 and 9443 show that a link's identity and its
// credential are separate: linkId() differs while uuid stays the password for both.
TEST(RemoteSnapshot, ASharedCredentialStaysTheSecondLinksPassword)
{
    // Two Trojan listeners whose accounts use one password: the second link needs an identity of its
    // own, but exports and revocation still need the password itself.
    DeploymentServer server = deployedServer();
    // makeLink stores this in uuid, which holds the credential whatever its form.
    const QString password = QStringLiteral("same-password-on-both");
    server.links = { makeLink(DeploymentProtocol::trojan, password, 8443),
        makeLink(DeploymentProtocol::trojan, password, 9443) };
    const QString text = buildDeploymentConfig(server);
    DeploymentServer empty = deployedServer();
    const DeploymentServer restored = DeploymentRemoteSnapshot::parse(
        block(text.toUtf8(), QStringLiteral("active"), {}, {}, QString(64, QLatin1Char('a'))))
                                          .restore(empty);
    ASSERT_EQ(restored.links.size(), 2u);
    const DeploymentLink &second = restored.links[1];
    EXPECT_EQ(second.port, 9443);
    EXPECT_NE(second.linkId(), restored.links[0].linkId());
    EXPECT_EQ(second.uuid, password);
    EXPECT_TRUE(restored.linkFor(second).startsWith(QStringLiteral("trojan://") + password + QLatin1Char('@')))
        << restored.linkFor(second).toStdString();

    // The password fits both listeners, so the port has to decide which account is removed.
    // Matching by password alone could revoke the wrong link.
    const Json removed = parse(removeDeploymentLinkFromConfig(text, restored, second));
    std::vector<QString> ports;
    for (const auto &inbound : removed["inbounds"]) {
        if (inbound["protocol"] == "trojan") {
            // dump() gives the digits of a numeric port; a port stored as a string would come out
            // with quotes and fail the comparison.
            ports.push_back(QString::fromStdString(inbound["port"].dump()));
        }
    }
    EXPECT_EQ(ports, std::vector<QString> { QStringLiteral("8443") });
}

// Preparing a share puts an account into the REALITY listener. It must come back as a network
// share and not as a link the user could export or delete, and the probe port 42000 is reserved so
// that it isn't given to something else.
TEST(RemoteSnapshot, SharingAccountsNeverBecomeLinks)
{
    const DeploymentServer server = deployedServer();
    const auto prepared = prepareNetworkShare(buildDeploymentConfig(server), server, QStringLiteral("device-1"),
        QStringLiteral("Home"), QStringLiteral("bbbbbbbb-0000-4000-8000-000000000001"));
    const DeploymentServer restored = DeploymentRemoteSnapshot::parse(block(prepared.first.toUtf8())).restore(server);
    EXPECT_TRUE(restored.links.empty());
    EXPECT_EQ(restored.reservedPorts, QStringList { QStringLiteral("tcp:42000") });
    ASSERT_EQ(restored.networkShares.size(), 1u);
    // Compares the whole record with the one returned when the share was prepared.
    EXPECT_EQ(restored.networkShares[0], prepared.second);
}

// The snapshot spells the address with leading zeros and capitals, the record in normalized form.
// Unless both are brought to one form, the same certificate would seem to have two names.
TEST(RemoteSnapshot, CertificateNamesAreCanonicalLikeTheRecord)
{
    // A self-signed certificate for an IPv6 host names the address in its long form.
    DeploymentServer server = deployedServer();
    server.host = normalizeDeploymentHost(QStringLiteral("2001:db8::7"));
    const QString text = buildDeploymentConfig(server);
    const auto snapshot = DeploymentRemoteSnapshot::parse(
        block(text.toUtf8(), QStringLiteral("active"), QStringLiteral("2001:0DB8:0:0:0:0:0:7")));
    const DeploymentServer restored = snapshot.restore(server);
    EXPECT_EQ(restored.tlsName, server.host);
    EXPECT_EQ(restored.certificateName(), server.certificateName());
}

// A default snapshot stands for a server without a config. Restoring it sets the status to pending
// and clears links, private key and the detected flag, but keeps the login password, which belongs
// to the server and not to the deployment.
TEST(RemoteSnapshot, AMissingConfigurationResetsTheRecord)
{
    DeploymentServer server = deployedServer();
    server.links
        = { makeLink(DeploymentProtocol::trojan, QStringLiteral("cccccccc-0000-4000-8000-000000000001"), 8443) };
    server.remoteDetected = true;
    const DeploymentServer reset = DeploymentRemoteSnapshot {}.restore(server);
    EXPECT_EQ(reset.status, QStringLiteral("pending"));
    EXPECT_TRUE(reset.links.empty());
    EXPECT_TRUE(reset.privateKey.isEmpty());
    EXPECT_FALSE(reset.remoteDetected);
    EXPECT_EQ(reset.password, server.password);
}

} // namespace
