/*
 * Checks the deployment server record as data: reading it from JSON, writing it back, copying it
 * with changes, deriving values from it and validating it. Most tests start from minimalServer(),
 * the smallest map that can be read, or from validServer(), which adds the password that
 * validation asks for, and then alter one aspect at a time. Error checks go through
 * formatErrorOf(), which turns an exception into its message for comparison. The last tests cover
 * host names and the rules on which protocol may take which port.
 */
#include "client/features/deployment/models/deployment_records.h"

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesk::deployment;

namespace {

// Leaves out the password, authMethod, status and links, so a test can see their defaults. Tests
// add, replace or erase keys on the returned copy; "sni" is one of the keys that cannot be
// missing.
Json minimalServer()
{
    return Json { { "id", "s1" }, { "name", "Tokyo" }, { "host", "203.0.113.7" }, { "username", "root" },
        { "sshPort", 22 }, { "port", 443 }, { "sni", "www.example.com" } };
}

// The password is needed because an absent authMethod is read as password authentication, and
// validateDeploymentServer() refuses that mode without one.
DeploymentServer validServer()
{
    auto server = DeploymentServer::fromJson(minimalServer());
    server.password = QStringLiteral("secret");
    return server;
}

// Name and uuid get the same text, so a short tag such as "t1" can later stand for the link where
// an id is expected.
DeploymentLink link(DeploymentProtocol protocol, qint64 port, const QString &uuid)
{
    DeploymentLink item;
    item.name = uuid;
    item.uuid = uuid;
    item.protocol = protocol;
    item.port = port;
    return item;
}

// Catches FormatError alone; another exception type escapes and fails the running test. When
// nothing is thrown, the returned marker matches none of the expected messages, so a missing error
// shows up as a mismatch.
QString formatErrorOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const FormatError &error) {
        return error.message();
    }
    return QStringLiteral("<no error>");
}

} // namespace

TEST(DeploymentRecords, AbsentKeysTakeTheirDefaults)
{
    Json map = minimalServer();
    map["remoteDetected"] = "true";
    // The first link has no "enabled" key and the second has it as null; both must read as
    // enabled, so null counts as absent here.
    map["links"] = Json::array({ Json { { "name", "a" }, { "uuid", "u1" } },
        Json { { "name", "b" }, { "uuid", "u2" }, { "enabled", nullptr } } });
    const auto server = DeploymentServer::fromJson(map);
    EXPECT_EQ(server.status, QStringLiteral("pending"));
    EXPECT_EQ(server.tlsSource, QStringLiteral("remote"));
    EXPECT_EQ(server.authMethod, DeploymentAuthMethod::password);
    EXPECT_FALSE(server.remoteDetected); // a text is not exactly true
    // Stops the test on a wrong count, because the lines below index into the vector.
    ASSERT_EQ(server.links.size(), 2u);
    EXPECT_EQ(server.links[0].protocol, DeploymentProtocol::vless);
    EXPECT_EQ(server.links[0].username, QStringLiteral("vesk"));
    EXPECT_EQ(server.links[0].clientAddress, QStringLiteral("10.66.0.2"));
    EXPECT_TRUE(server.links[0].enabled);
    EXPECT_TRUE(server.links[1].enabled);
    EXPECT_FALSE(server.pendingLink);
}

TEST(DeploymentRecords, StoredFormKeepsKeyOrderAndRoundTrips)
{
    // Fills the optional parts (reserved port, link with connection data, pending link, network
    // share) so that the equality check further down covers them as well as the plain fields.
    auto server = validServer();
    server.authMethod = DeploymentAuthMethod::privateKey;
    server.reservedPorts = { QStringLiteral("tcp:8443") };
    auto withConnection = link(DeploymentProtocol::trojan, 8443, QStringLiteral("t1"));
    withConnection.connection = Json { { "sni", "cdn.example.com" } };
    server.links = { withConnection };
    server.pendingLink = link(DeploymentProtocol::ss, 9000, QStringLiteral("p1"));
    server.networkShares
        = { DeploymentNetworkShare { QStringLiteral("dev-1"), QStringLiteral("Laptop"), QStringLiteral("u"), 20001,
            20002, QStringLiteral("pk"), QStringLiteral("ab12cd34"), QStringLiteral("www.example.com") } };
    // Keys are collected in iteration order and compared as a vector, so a moved key fails just
    // like a missing or extra one. A new stored field has to be added to the expected list at its
    // written position.
    const Json json = server.toJson();
    std::vector<std::string> keys;
    for (const auto &item : json.items()) {
        keys.push_back(item.key());
    }
    const std::vector<std::string> expected { "id", "name", "host", "username", "password", "authMethod",
        "sshPrivateKey", "sshKeyPassphrase", "sshPort", "port", "sni", "tlsName", "tlsCert", "tlsKey", "tlsSource",
        "tlsCertPem", "tlsKeyPem", "tlsCertFileName", "tlsKeyFileName", "tlsMode", "tlsEmail", "tlsFingerprint",
        "fingerprint", "privateKey", "publicKey", "shortId", "status", "log", "lastError", "generationStatus",
        "pendingDeletionId", "deletionStatus", "remoteDetected", "unsupportedInbounds", "reservedPorts",
        "networkShares", "pendingLink", "links" };
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(json["authMethod"], "private_key");
    EXPECT_EQ(json["links"][0].begin().key(), "name");
    EXPECT_EQ(DeploymentServer::fromJson(json), server);
    EXPECT_EQ(serversFromStoredText(serversToStoredText({ server, validServer() })).size(), 2u);
}

// Separates two kinds of failure: an unknown enum text, a missing required key and unparsable
// stored text give FormatError, while a present key of the wrong JSON type gives TypeError. The
// port "443" is therefore refused and not converted to a number.
TEST(DeploymentRecords, UnreadableRecordsFailTheRead)
{
    Json badMethod = minimalServer();
    badMethod["authMethod"] = "kerberos";
    EXPECT_EQ(formatErrorOf([&] { DeploymentServer::fromJson(badMethod); }),
        QStringLiteral("Unsupported SSH authentication method"));
    Json badProtocol = minimalServer();
    badProtocol["links"] = Json::array({ Json { { "name", "a" }, { "uuid", "u" }, { "protocol", "gopher" } } });
    EXPECT_THROW(DeploymentServer::fromJson(badProtocol), FormatError);
    Json missing = minimalServer();
    missing.erase("sni");
    EXPECT_THROW(DeploymentServer::fromJson(missing), FormatError);
    Json wrongType = minimalServer();
    wrongType["port"] = "443";
    EXPECT_THROW(DeploymentServer::fromJson(wrongType), TypeError);
    // The closing bracket of the array is missing, so the text fails as JSON before any record is
    // read.
    EXPECT_THROW(serversFromStoredText(QStringLiteral("[{\"id\":1}")), FormatError);
}

TEST(DeploymentRecords, CopyWithPassesThroughTheStoredForm)
{
    auto server = validServer();
    server.pendingLink = link(DeploymentProtocol::ss, 9000, QStringLiteral("p1"));
    DeploymentServerChanges changes;
    changes.status = QStringLiteral("ready");
    changes.pendingLink = link(DeploymentProtocol::http, 8080, QStringLiteral("p2"));
    // Set together with a new pendingLink on purpose: clearing must win, leaving the copy with
    // neither "p1" nor "p2".
    changes.clearPendingLink = true;
    changes.links = std::vector<DeploymentLink> { link(DeploymentProtocol::vless, 0, QStringLiteral("v")) };
    const auto copy = server.copyWith(changes);
    EXPECT_EQ(copy.status, QStringLiteral("ready"));
    EXPECT_FALSE(copy.pendingLink);
    ASSERT_EQ(copy.links.size(), 1u);
    // The password is not named in the changes, so it has to be carried over from the source
    // record.
    EXPECT_EQ(copy.password, server.password);
}

TEST(DeploymentRecords, DerivedValues)
{
    // One record is changed step by step, so each expectation depends on the assignments above it.
    // With no mode and no key path the certificate is self-signed and named after the host; a key
    // path alone switches the mode to existing and empties the name.
    auto server = validServer();
    EXPECT_EQ(server.certificateMode(), DeploymentTLSMode::selfsigned);
    EXPECT_EQ(server.certificateName(), server.host);
    server.tlsKey = QStringLiteral("/etc/ssl/key.pem");
    EXPECT_EQ(server.certificateMode(), DeploymentTLSMode::existing);
    EXPECT_TRUE(server.certificateName().isEmpty());
    server.tlsSource = QStringLiteral("local");
    EXPECT_TRUE(server.usesLocalCertificate());
    // A stored mode text that is not known is not mapped to a default; asking for the mode throws.
    server.tlsMode = QStringLiteral("bogus");
    EXPECT_THROW(server.certificateMode(), DeploymentArgumentError);

    // The status by itself is not enough: the record counts as ready once the public key is also
    // present.
    server.status = QStringLiteral("ready");
    EXPECT_FALSE(server.isReady());
    server.publicKey = QStringLiteral("pk");
    EXPECT_TRUE(server.isReady());

    DeploymentNetworkShare share;
    share.deviceId = QStringLiteral("dev-1");
    share.uuid = QStringLiteral("b831381d-6324-4d53-ad4f-8cda48b30811");
    EXPECT_EQ(share.healthDomain(), QStringLiteral("dev-1.health.vesk.invalid"));
    // UUID v5 (SHA-1, URL namespace) computed independently with Python's uuid.uuid5.
    EXPECT_EQ(share.probeUuid(), QStringLiteral("ebb46d71-9878-5cfb-b6fd-1f4a12e241a3"));
}

TEST(DeploymentRecords, NormalizeHost)
{
    // Covers trimming, bracket removal, lower-casing and the shortening of zero groups in one
    // input.
    EXPECT_EQ(normalizeDeploymentHost(QStringLiteral(" [2001:DB8:0:0::1] ")), QStringLiteral("2001:db8::1"));
    // One trailing dot is dropped, whereas "a.com.." in the list of bad inputs must fail.
    EXPECT_EQ(normalizeDeploymentHost(QStringLiteral("VPS.Example.COM.")), QStringLiteral("vps.example.com"));
    EXPECT_EQ(normalizeDeploymentHost(QStringLiteral("198.51.100.4")), QStringLiteral("198.51.100.4"));
    for (const char *bad : { "a..b", "", "-x.com", "host name", "a.com..", "[::1" }) {
        EXPECT_EQ(formatErrorOf([&] { normalizeDeploymentHost(QString::fromUtf8(bad)); }),
            QStringLiteral("Enter a valid IP or hostname"))
            << bad;
    }
    // A label may have 63 characters. The second check puts one more "a" in front of the dot,
    // making a label of 64.
    const QString label63(63, QLatin1Char('a'));
    EXPECT_TRUE(isDeploymentDomain(label63 + QStringLiteral(".com")));
    EXPECT_FALSE(isDeploymentDomain(label63 + QStringLiteral("a.com")));
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253, the longest accepted name. Adding one "d" makes the
    // last label 62, still within the label limit, so it is the total of 254 that gets refused.
    const QString name253 = QString(63, QLatin1Char('a')) + QLatin1Char('.') + QString(63, QLatin1Char('b'))
        + QLatin1Char('.') + QString(63, QLatin1Char('c')) + QLatin1Char('.') + QString(61, QLatin1Char('d'));
    ASSERT_EQ(name253.size(), 253);
    EXPECT_TRUE(isDeploymentDomain(name253));
    EXPECT_FALSE(isDeploymentDomain(name253 + QLatin1Char('d')));
}

TEST(DeploymentRecords, ValidationChecksInOrder)
{
    // Each case spoils a record that is otherwise valid and names the message that must result.
    struct Case {
        std::function<void(DeploymentServer &)> change;
        const char *message;
    };
    const std::vector<Case> cases {
        { [](auto &s) { s.host = QStringLiteral("bad host"); }, "Enter a valid IP or hostname" },
        { [](auto &s) { s.name = QStringLiteral("  "); }, "Name and SSH username are required" },
        { [](auto &s) { s.username = QStringLiteral("root\nx"); }, "Name and SSH username are required" },
        { [](auto &s) { s.password.clear(); }, "SSH password is required" },
        { [](auto &s) {
             s.authMethod = DeploymentAuthMethod::privateKey;
             // 64 KiB is 65536 characters, so this key is one too long.
             s.sshPrivateKey = QString(65537, QLatin1Char('k'));
         },
            "SSH private key is required (maximum 64 KiB)" },
        { [](auto &s) { s.port = 22; }, "Invalid or conflicting ports" },
        { [](auto &s) { s.sshPort = 65536; }, "Invalid or conflicting ports" },
        { [](auto &s) { s.sni = QStringLiteral("1.2.3.4"); }, "Reality SNI must be a hostname" },
        // The first failing check decides.
        { [](auto &s) {
             s.password.clear();
             s.port = 22;
         },
            "SSH password is required" },
    };
    for (const auto &item : cases) {
        // A fresh record for each case keeps the changes from adding up. The unchanged record
        // passes at the end, which shows that each error comes from its own change.
        auto server = validServer();
        item.change(server);
        EXPECT_EQ(formatErrorOf([&] { validateDeploymentServer(server); }), QString::fromUtf8(item.message));
    }
    EXPECT_NO_THROW(validateDeploymentServer(validServer()));
}

TEST(DeploymentRecords, CanUsePort)
{
    // Port conflicts are judged per transport, so the same number can be free for one protocol and
    // taken for another. The record holds TCP and UDP reservations, a shared trojan link on 8443
    // and one bound to a device on 9443.
    auto server = validServer(); // ssh 22, main 443
    server.reservedPorts = { QStringLiteral("udp:5000"), QStringLiteral("tcp:6000") };
    server.links = { link(DeploymentProtocol::trojan, 8443, QStringLiteral("t1")) };
    auto local = link(DeploymentProtocol::trojan, 9443, QStringLiteral("t2"));
    local.egressDeviceId = QStringLiteral("dev");
    server.links.push_back(local);

    // Hysteria2 runs over UDP and can sit beside the main listener on 443, while trojan needs TCP
    // there. Plain vless is accepted on 443 because that is the main port, and refused on 8443.
    EXPECT_TRUE(server.canUsePort(DeploymentProtocol::hysteria2, 443, false));
    EXPECT_FALSE(server.canUsePort(DeploymentProtocol::trojan, 443, false));
    EXPECT_TRUE(server.canUsePort(DeploymentProtocol::vless, 443, false));
    EXPECT_FALSE(server.canUsePort(DeploymentProtocol::vless, 8443, false));
    EXPECT_FALSE(server.canUsePort(DeploymentProtocol::http, 0, false));
    EXPECT_FALSE(server.canUsePort(DeploymentProtocol::http, 65536, false));
    EXPECT_FALSE(server.canUsePort(DeploymentProtocol::http, 22, false));
    EXPECT_TRUE(server.canUsePort(DeploymentProtocol::http, 5000, false)); // only udp reserved
    // Unlike http, ss is stopped by a UDP reservation alone.
    EXPECT_FALSE(server.canUsePort(DeploymentProtocol::ss, 5000, false));
    EXPECT_FALSE(server.canUsePort(DeploymentProtocol::http, 6000, false));
    // A second trojan link shares the listener unless either exits through a device.
    EXPECT_TRUE(server.canUsePort(DeploymentProtocol::trojan, 8443, false));
    // The third argument says that the new link exits through a device, which rules out sharing
    // the listener.
    EXPECT_FALSE(server.canUsePort(DeploymentProtocol::trojan, 8443, true));
    EXPECT_FALSE(server.canUsePort(DeploymentProtocol::trojan, 9443, false));
    EXPECT_FALSE(server.canUsePort(DeploymentProtocol::http, 8443, false));
    EXPECT_TRUE(server.canUsePort(DeploymentProtocol::wireguard, 8443, false));
    // The last argument names a link to leave out of the check, so the port held by "t1" itself
    // does not count.
    EXPECT_TRUE(server.canUsePort(DeploymentProtocol::http, 8443, false, QStringLiteral("t1")));
    // A link being deleted no longer holds its port; a pending one does.
    server.pendingDeletionId = QStringLiteral("t1");
    EXPECT_TRUE(server.canUsePort(DeploymentProtocol::http, 8443, false));
    // The pending socks5 link blocks hysteria2 as well, so its claim on 7000 includes UDP.
    server.pendingLink = link(DeploymentProtocol::socks5, 7000, QStringLiteral("p"));
    EXPECT_FALSE(server.canUsePort(DeploymentProtocol::hysteria2, 7000, false));
}
