/*
 * Checks how a server record becomes an Xray configuration and how single links are added to or
 * removed from an existing text. Whole documents are compared with golden files; the other tests
 * parse the output and look at chosen fields, or compare the message of the error thrown. In a
 * built document the REALITY listener sits at index 0 of the inbounds, so listeners for other
 * links are looked up from index 1 on. Key derivation, recognition of inbound kinds and decoding
 * of incomplete files are covered at the end.
 */
#include "tests/client/features/deployment/config/config_fixtures.h"

#include "client/features/deployment/config/deployment_config.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesk::deployment;
using namespace vesk::deployment::test;

namespace {

// Seed 64 keeps this key apart from the REALITY key of deployedServer(), which uses seed 1. The
// WireGuard test relies on the two being different.
const QString kWireGuardServerKey = fixedKey(64);

DeploymentServer serverWith(std::vector<DeploymentLink> links)
{
    DeploymentServer server = deployedServer();
    server.links = std::move(links);
    return server;
}

// Compares with the reviewed document in golden/<name>.json; VESK_UPDATE_GOLDEN=1 rewrites it.
void expectGolden(const QString &name, const QString &text)
{
    // The directory macro has to be a string literal, because it is joined with the slash at
    // compile time.
    const QString path = QStringLiteral(VESK_DEPLOYMENT_GOLDEN_DIR "/") + name + QStringLiteral(".json");
    // Only the presence of the variable counts, so setting it to 0 rewrites the files as well. In
    // this mode nothing is compared.
    if (qEnvironmentVariableIsSet("VESK_UPDATE_GOLDEN")) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The stored copy is indented to give readable diffs; parsing and dumping it again on
        // comparison takes the layout out.
        file.write(QByteArray::fromStdString(parse(text).dump(2)) + "\n");
        return;
    }
    QFile file(path);
    // A failed ASSERT leaves only this helper, not the calling test, so the loop over the table
    // still goes on to the next document.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const Json expected = Json::parse(file.readAll().toStdString());
    // Key order is part of the format, so compare the compact texts, not the decoded values.
    EXPECT_EQ(text.toStdString(), expected.dump()) << name.toStdString();
}

// Builds three servers that differ in link kinds and certificate mode and compares each full text.
// An intended change of the format therefore needs the golden files rewritten, while an unintended
// one appears here even if no other test looks at the changed field.
TEST(DeploymentConfig, GoldenDocuments)
{
    DeploymentServer everyKind = serverWith({
        makeLink(DeploymentProtocol::vless, QStringLiteral("11111111-0000-4000-8000-000000000001")),
        makeLink(DeploymentProtocol::vlessTls, QStringLiteral("11111111-0000-4000-8000-000000000002"), 8444),
        makeLink(DeploymentProtocol::vmess, QStringLiteral("11111111-0000-4000-8000-000000000003"), 8080),
        makeLink(DeploymentProtocol::vmessTls, QStringLiteral("11111111-0000-4000-8000-000000000004"), 8445),
        makeLink(DeploymentProtocol::trojan, QStringLiteral("11111111-0000-4000-8000-000000000005"), 8443),
        makeLink(DeploymentProtocol::ss, QStringLiteral("11111111-0000-4000-8000-000000000006"), 8388),
        makeLink(DeploymentProtocol::socks5, QStringLiteral("11111111-0000-4000-8000-000000000007"), 1080),
        makeLink(DeploymentProtocol::http, QStringLiteral("11111111-0000-4000-8000-000000000008"), 8081),
        makeLink(DeploymentProtocol::https, QStringLiteral("11111111-0000-4000-8000-000000000009"), 8446),
        makeLink(DeploymentProtocol::hysteria2, QStringLiteral("11111111-0000-4000-8000-00000000000a"), 443),
        makeLink(DeploymentProtocol::wireguard, QStringLiteral("11111111-0000-4000-8000-00000000000b"), 51820),
    });
    // back() is the WireGuard link, which must stay last in the list above. It is the one link
    // here that carries client keys and a tunnel address of its own.
    everyKind.links.back().clientPublicKey = QStringLiteral("WgClientPublicKeyStandardBase64AAAAAAAAAAA=");
    everyKind.links.back().clientPrivateKey = QStringLiteral("WgClientPrivateKeyKeptInTheMetadataAAAAAAA=");
    everyKind.links.back().clientAddress = QStringLiteral("10.66.0.2");

    // One protocol with three port values: 0, which is makeLink's default, the server's own 443,
    // and a separate 9443.
    DeploymentServer acme = serverWith({
        makeLink(DeploymentProtocol::trojan, QStringLiteral("22222222-0000-4000-8000-000000000001"), 0),
        makeLink(DeploymentProtocol::trojan, QStringLiteral("22222222-0000-4000-8000-000000000002"), 443),
        makeLink(DeploymentProtocol::trojan, QStringLiteral("22222222-0000-4000-8000-000000000003"), 9443),
    });
    acme.tlsMode = QStringLiteral("acme");
    acme.tlsName = QStringLiteral("node.example.org");
    acme.tlsEmail = QStringLiteral("ops@example.org");

    DeploymentServer existing = serverWith({
        makeLink(DeploymentProtocol::vless, QStringLiteral("33333333-0000-4000-8000-000000000001"), 443),
        makeLink(DeploymentProtocol::vless, QStringLiteral("33333333-0000-4000-8000-000000000002"), 2053),
        makeLink(DeploymentProtocol::https, QStringLiteral("33333333-0000-4000-8000-000000000003"), 8443),
    });
    existing.tlsMode = QStringLiteral("existing");
    existing.tlsName = QStringLiteral("proxy.example.net");
    existing.tlsCert = QStringLiteral("/etc/ssl/proxy.pem");
    existing.tlsKey = QStringLiteral("/etc/ssl/proxy.key");
    // Index 2 is the https link. It is alone on port 8443, as a link with an egress device must
    // be: the build refuses such a link on a listener it shares with other accounts.
    existing.links[2].egressDeviceId = QStringLiteral("device-1");
    existing.links[2].egressDeviceName = QStringLiteral("Home PC");

    const std::vector<std::pair<QString, DeploymentServer>> table {
        { QStringLiteral("every_kind_selfsigned"), everyKind },
        { QStringLiteral("trojan_groups_acme"), acme },
        { QStringLiteral("existing_certificate_with_shared_link"), existing },
    };
    for (const auto &[name, server] : table) {
        // The WireGuard key is passed for all three servers, though only the first has a link that
        // needs it.
        expectGolden(name, buildDeploymentConfig(server, { kWireGuardServerKey }));
    }
}

// Builds one WireGuard link and follows each key to its place: the server key into the listener,
// the client's private key into the metadata alone. The last check leaves the server key out and
// expects the build to refuse.
TEST(DeploymentConfig, WireGuardHasItsOwnKeyAndOnlyTheMetadataHoldsTheClientKeys)
{
    DeploymentLink wg
        = makeLink(DeploymentProtocol::wireguard, QStringLiteral("44444444-0000-4000-8000-000000000001"), 51820);
    wg.clientPublicKey = QStringLiteral("ClientPub");
    wg.clientPrivateKey = QStringLiteral("ClientSecretPrivate");
    const DeploymentServer server = serverWith({ wg });
    const Json config = parse(buildDeploymentConfig(server, { kWireGuardServerKey }));
    // Index 0 is the REALITY listener, so the only link's listener comes next.
    const Json &inbound = config["inbounds"][1];
    // The key is handed over in the URL alphabet and has to be written in the standard one. The
    // second check would catch a build that fell back to the REALITY key.
    EXPECT_EQ(inbound["settings"]["secretKey"], toJson(base64UrlToStandard(kWireGuardServerKey)));
    EXPECT_NE(inbound["settings"]["secretKey"], toJson(base64UrlToStandard(server.privateKey)));
    // The listener knows the client by its public key; the metadata keeps the whole link, so that a
    // record read back elsewhere can export it.
    EXPECT_FALSE(QString::fromStdString(config["inbounds"].dump()).contains(QStringLiteral("ClientSecretPrivate")));
    EXPECT_EQ(config["vesk"]["links"][0]["clientPrivateKey"], "ClientSecretPrivate");
    EXPECT_EQ(failureOf([&] { buildDeploymentConfig(server); }),
        QStringLiteral("WireGuard server key has not been generated"));
}

TEST(DeploymentConfig, BuildNeedsRealityKeys)
{
    DeploymentServer server = deployedServer();
    // The private and public keys stay set, so an empty short id is enough to stop the build.
    server.shortId.clear();
    EXPECT_EQ(
        failureOf([&] { buildDeploymentConfig(server); }), QStringLiteral("Reality keys have not been generated"));
}

// Walks through the outcomes of an addition: unchanged text, a joined listener, a new listener, a
// converted listener and a refusal. Each addition to the built config starts from the same base
// text and not from the previous result, so the expected counts don't build up.
TEST(DeploymentConfig, AddingLinks)
{
    const DeploymentLink first
        = makeLink(DeploymentProtocol::trojan, QStringLiteral("55555555-0000-4000-8000-000000000001"), 8443);
    const DeploymentServer server = serverWith({ first });
    // Two inbounds: REALITY without clients at index 0 and the trojan listener on 8443 at index 1.
    const QString base = buildDeploymentConfig(server);

    // The same account again: the text byte for byte.
    EXPECT_EQ(addDeploymentLinkToConfig(base, server, first), base);

    // A second trojan account on the same port joins that listener; a vless link joins REALITY.
    const DeploymentLink second
        = makeLink(DeploymentProtocol::trojan, QStringLiteral("55555555-0000-4000-8000-000000000002"), 8443);
    Json added = parse(addDeploymentLinkToConfig(base, server, second));
    // Still two inbounds, since the new account went into the existing trojan listener; the
    // metadata grows by one link as well.
    ASSERT_EQ(added["inbounds"].size(), 2u);
    EXPECT_EQ(added["inbounds"][1]["settings"]["clients"].size(), 2u);
    EXPECT_EQ(added["vesk"]["links"].size(), 2u);
    const DeploymentLink vless
        = makeLink(DeploymentProtocol::vless, QStringLiteral("55555555-0000-4000-8000-000000000003"), 443);
    added = parse(addDeploymentLinkToConfig(base, server, vless));
    // The base has no REALITY clients, so the new account is the first. Its email is the link's
    // username, "vesk-" followed by the uuid.
    EXPECT_EQ(added["inbounds"][0]["settings"]["clients"][0]["email"], "vesk-55555555-0000-4000-8000-000000000003");

    // A link on a new port gets its own listener.
    const DeploymentLink other
        = makeLink(DeploymentProtocol::trojan, QStringLiteral("55555555-0000-4000-8000-000000000004"), 9443);
    added = parse(addDeploymentLinkToConfig(base, server, other));
    ASSERT_EQ(added["inbounds"].size(), 3u);
    // A new listener is appended after the existing ones and tagged with the link's username.
    EXPECT_EQ(added["inbounds"][2]["tag"], "vesk-55555555-0000-4000-8000-000000000004");

    // A single-user Shadowsocks listener keeps its password as the first client.
    const QString singleUser = QStringLiteral(
        R"({"inbounds":[{"port":8388,"protocol":"shadowsocks","settings":{"method":"aes-128-gcm","password":"old-pass","network":"tcp,udp"}}]})");
    const DeploymentLink ss
        = makeLink(DeploymentProtocol::ss, QStringLiteral("55555555-0000-4000-8000-000000000005"), 8388);
    added = parse(addDeploymentLinkToConfig(singleUser, deployedServer(), ss));
    const Json &clients = added["inbounds"][0]["settings"]["clients"];
    ASSERT_EQ(clients.size(), 2u);
    // The old method and password move together into the first client, so whoever uses the old
    // password keeps access after the change.
    EXPECT_EQ(clients[0], (Json { { "method", "aes-128-gcm" }, { "password", "old-pass" } }));
    EXPECT_EQ(clients[1]["password"], "55555555-0000-4000-8000-000000000005");

    // Two listeners of the kind on the port, or one the app cannot manage, are refused.
    const QString twice = QStringLiteral(
        R"({"inbounds":[{"port":8443,"protocol":"trojan","settings":{"clients":[]}},{"port":"8443","protocol":"trojan","settings":{"clients":[]}}]})");
    EXPECT_EQ(failureOf([&] { addDeploymentLinkToConfig(twice, server, second); }),
        QStringLiteral("Multiple listeners use this protocol and port"));
    // Protocol and port match the link, but the transport is WebSocket, so the account must not be
    // added to it.
    const QString websocket = QStringLiteral(
        R"({"inbounds":[{"port":8443,"protocol":"trojan","settings":{"clients":[]},"streamSettings":{"network":"ws"}}]})");
    EXPECT_EQ(failureOf([&] { addDeploymentLinkToConfig(websocket, server, second); }),
        QStringLiteral("This listener cannot be managed by Vesk"));
}

// Removes two accounts of one listener in turn, feeding the first result into the second call. The
// listener stays as long as an account is left on it and goes with the last one.
TEST(DeploymentConfig, RemovingLinks)
{
    const DeploymentLink a
        = makeLink(DeploymentProtocol::trojan, QStringLiteral("66666666-0000-4000-8000-000000000001"), 8443);
    const DeploymentLink b
        = makeLink(DeploymentProtocol::trojan, QStringLiteral("66666666-0000-4000-8000-000000000002"), 8443);
    const DeploymentServer server = serverWith({ a, b });
    const QString base = buildDeploymentConfig(server);

    Json one = parse(removeDeploymentLinkFromConfig(base, server, a));
    ASSERT_EQ(one["inbounds"].size(), 2u);
    // Compares the whole client list, so a leftover of the removed account or an extra field on
    // the remaining one would fail.
    EXPECT_EQ(one["inbounds"][1]["settings"]["clients"], (Json::array({ Json { { "password", toUtf8(b.uuid) } } })));
    ASSERT_EQ(one["vesk"]["links"].size(), 1u);
    EXPECT_EQ(one["vesk"]["links"][0]["uuid"], toUtf8(b.uuid));

    // The record is reduced to match the trimmed text before the second removal, so that both
    // describe the same links.
    DeploymentServer afterA = server;
    afterA.links = { b };
    Json none = parse(removeDeploymentLinkFromConfig(fromUtf8(one.dump()), afterA, b));
    // The one inbound left is the REALITY listener, which stays although it has no clients.
    EXPECT_EQ(none["inbounds"].size(), 1u) << "the last account takes its listener with it";

    // An HTTP listener with empty settings asks for no account. Reporting a revocation would be
    // misleading, because the port would stay open to everyone.
    const QString open = QStringLiteral(R"({"inbounds":[{"port":8081,"protocol":"http","settings":{}}]})");
    const DeploymentLink http
        = makeLink(DeploymentProtocol::http, QStringLiteral("66666666-0000-4000-8000-000000000003"), 8081);
    EXPECT_EQ(failureOf([&] { removeDeploymentLinkFromConfig(open, server, http); }),
        QStringLiteral("Cannot revoke an account from an unauthenticated listener"));
}

// Checks the derivation against a published key pair, so an error in clamping or byte order can't
// hide behind keys this code made itself. The input may be padded or not and in either base64
// alphabet; the result is in the URL alphabet without padding.
TEST(DeploymentConfig, X25519PublicKey)
{
    // RFC 7748, section 6.1: Alice's key pair.
    const QString alicePrivate
        = QString::fromLatin1(QByteArray::fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
                                  .toBase64(QByteArray::Base64UrlEncoding));
    const QString alicePublic
        = QString::fromLatin1(QByteArray::fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")
                                  .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    // Makes sure the first case really is padded: 32 bytes encode to 43 characters and one equals
    // sign. Without it the padded and unpadded checks could be the same.
    ASSERT_TRUE(alicePrivate.endsWith(QLatin1Char('=')));
    EXPECT_EQ(deploymentPublicKey(alicePrivate), alicePublic);
    QString unpadded = alicePrivate;
    unpadded.remove(QLatin1Char('='));
    EXPECT_EQ(deploymentPublicKey(unpadded), alicePublic);
    EXPECT_EQ(deploymentPublicKey(base64UrlToStandard(alicePrivate)), alicePublic)
        << "standard alphabet, as WireGuard writes it";
    // Valid base64 that is one byte short. Padded, 31 bytes also take 44 characters, so a check of
    // the text length alone would let it through.
    const QString short31 = QString::fromLatin1(QByteArray(31, 'x').toBase64(QByteArray::Base64UrlEncoding));
    for (const QString &bad : { short31, QStringLiteral("not base64 !"), QString() }) {
        EXPECT_EQ(failureOf([&] { deploymentPublicKey(bad); }), QStringLiteral("Invalid remote X25519 key"));
    }
}

TEST(DeploymentConfig, InboundKinds)
{
    struct Row {
        const char *inbound;
        // No value means that the inbound matches no link kind.
        std::optional<DeploymentProtocol> kind;
    };
    // Security decides between the kinds of one protocol. Plain vmess and http are kinds of their
    // own, but vless counts only with REALITY or TLS, so plain vless gives no value, just like an
    // unknown protocol.
    const Row rows[] = {
        { R"({"protocol":"vless","streamSettings":{"security":"reality"}})", DeploymentProtocol::vless },
        { R"({"protocol":"vless","streamSettings":{"security":"tls"}})", DeploymentProtocol::vlessTls },
        { R"({"protocol":"vless"})", std::nullopt },
        { R"({"protocol":"vmess","streamSettings":{"security":"tls"}})", DeploymentProtocol::vmessTls },
        { R"({"protocol":"vmess"})", DeploymentProtocol::vmess },
        { R"({"protocol":"http","streamSettings":{"security":"tls"}})", DeploymentProtocol::https },
        { R"({"protocol":"http"})", DeploymentProtocol::http },
        { R"({"protocol":"hysteria"})", DeploymentProtocol::hysteria2 },
        { R"({"protocol":"dokodemo-door"})", std::nullopt },
    };
    for (const auto &row : rows) {
        EXPECT_EQ(deploymentInboundProtocol(Json::parse(row.inbound)), row.kind) << row.inbound;
    }
}

// Compares the lenient decoder with the strict one. The lenient one adds an empty inbounds array
// and keeps the other keys, such as the log settings; the strict one refuses a document without
// inbounds.
TEST(DeploymentConfig, AnEmptyInstallerFileReadsAsNoListeners)
{
    const Json empty = decodeDeploymentConfigOrEmpty(QStringLiteral(R"({"log":{"loglevel":"none"}})"));
    EXPECT_EQ(empty["inbounds"], Json::array());
    EXPECT_EQ(empty["log"]["loglevel"], "none");
    // Our own metadata without listeners is a damaged file, not an empty one.
    EXPECT_EQ(failureOf([] { decodeDeploymentConfigOrEmpty(QStringLiteral(R"({"vesk":{"version":1}})")); }),
        QStringLiteral("Unable to read the remote Xray configuration"));
    EXPECT_EQ(failureOf([] { decodeDeploymentConfig(QStringLiteral("{}")); }),
        QStringLiteral("Unable to read the remote Xray configuration"));
}

} // namespace
