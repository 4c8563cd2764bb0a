/*
 * Checks the share links that linkFor() writes from a ready server and an account, and the rules
 * deciding when an account may be shared or deleted. readyServer() and makeLink() supply the
 * records, and each test changes the field it is about. Some exports are compared as exact text,
 * which pins parameter order and escaping. The last test feeds exports to NodeLinkParser and
 * ProxyLinkParser, so a change in the written form has to stay readable by both.
 */
#include "client/features/deployment/models/deployment_records.h"
#include "client/features/nodes/services/node_link_parser.h"
#include "client/features/policy/services/proxy_link_parser.h"

#include <QByteArray>

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesk::deployment;

namespace {

const QString kPin = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// No TLS mode is set, so certificates count as self-signed and TLS exports depend on the
// fingerprint given here. The host is a parameter so that tests can also use an IPv6 address,
// which has to be bracketed in a link.
DeploymentServer readyServer(const QString &host = QStringLiteral("203.0.113.7"))
{
    DeploymentServer server;
    server.id = QStringLiteral("s1");
    server.name = QStringLiteral("Tokyo");
    server.host = host;
    server.username = QStringLiteral("root");
    server.password = QStringLiteral("pw");
    server.sshPort = 22;
    server.port = 443;
    server.sni = QStringLiteral("www.example.com");
    server.status = QStringLiteral("ready");
    server.publicKey = QStringLiteral("HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw"); // base64url of 32 bytes, unpadded
    server.shortId = QStringLiteral("ab12cd34");
    server.tlsFingerprint = kPin;
    return server;
}

// Links made here share one uuid, which also serves as the password in the kinds that need one.
// Port 0 means that the link uses the server's main port.
DeploymentLink makeLink(DeploymentProtocol protocol, qint64 port, const QString &name)
{
    DeploymentLink link;
    link.name = name;
    link.uuid = QStringLiteral("b831381d-6324-4d53-ad4f-8cda48b30811");
    link.protocol = protocol;
    link.port = port;
    link.username = QStringLiteral("vesk-b831381d");
    return link;
}

// Returns the refusal message of linkFor(). Exceptions other than StateError are not caught, and a
// successful export gives a marker that matches no expected message.
QString stateErrorOf(const DeploymentServer &server, const DeploymentLink &link)
{
    try {
        server.linkFor(link);
    } catch (const StateError &error) {
        return error.message();
    }
    return QStringLiteral("<no error>");
}

} // namespace

TEST(DeploymentShareLinks, VlessRealityWritesTheTableInOrder)
{
    const auto server = readyServer();
    // Port 0 on the link becomes the main port 443, and the space in the name becomes %20 in the
    // fragment. The whole text is compared, so reordering parameters fails the test.
    EXPECT_EQ(server.linkFor(makeLink(DeploymentProtocol::vless, 0, QStringLiteral("My node"))),
        QStringLiteral("vless://b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.7:443?encryption=none&type=tcp"
                       "&security=reality&fp=chrome&sni=www.example.com&flow=xtls-rprx-vision"
                       "&pbk=HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw&sid=ab12cd34#My%20node"));
}

TEST(DeploymentShareLinks, TextFormDetails)
{
    auto server = readyServer(QStringLiteral("2001:db8::1"));
    // In acme mode the sni comes from tlsName and not from the host, which here is a bare IPv6
    // address.
    server.tlsMode = QStringLiteral("acme");
    server.tlsName = QStringLiteral("vpn.example.com");
    // Default ports are left out only for their own scheme.
    EXPECT_EQ(server.linkFor(makeLink(DeploymentProtocol::https, 443, QStringLiteral("h"))),
        QStringLiteral(
            "https://vesk-b831381d:b831381d-6324-4d53-ad4f-8cda48b30811@[2001:db8::1]?sni=vpn.example.com#h"));
    // Port 8080 is not the default for http, so it is written. The non-ASCII name is
    // percent-encoded as UTF-8 bytes.
    EXPECT_EQ(server.linkFor(makeLink(DeploymentProtocol::http, 8080, QStringLiteral("节点 1"))),
        QStringLiteral("http://vesk-b831381d:b831381d-6324-4d53-ad4f-8cda48b30811@[2001:db8::1]:8080"
                       "#%E8%8A%82%E7%82%B9%201"));
    // Acme certificates are trusted by name; no pin.
    EXPECT_FALSE(server.linkFor(makeLink(DeploymentProtocol::trojan, 8443, QStringLiteral("t")))
                     .contains(QStringLiteral("pin")));

    auto wireguard = makeLink(DeploymentProtocol::wireguard, 51820, QStringLiteral("wg"));
    // Contains '+', '/' and '=', which have to be escaped in the user part of the link: aB+c/d==
    // must appear as aB%2Bc%2Fd%3D%3D.
    wireguard.clientPrivateKey = QStringLiteral("aB+c/d==");
    const QString text = readyServer().linkFor(wireguard);
    EXPECT_TRUE(text.startsWith(QStringLiteral("wireguard://aB%2Bc%2Fd%3D%3D@203.0.113.7:51820?public-key=")));
    EXPECT_TRUE(text.contains(QStringLiteral("&ip=10.66.0.2&mtu=1420&allowed-ips=0.0.0.0%2F0&udp=1#wg")));
    // The base64url server key is written in the standard alphabet with its padding.
    EXPECT_TRUE(text.contains(QStringLiteral("public-key=HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw%3D&")));
}

TEST(DeploymentShareLinks, SelfSignedTlsNeedsThePin)
{
    auto server = readyServer();
    // The fingerprint is the one thing that differs between the refusal here and the successful
    // share below, so the missing pin must be the cause.
    server.tlsFingerprint.clear();
    const auto trojan = makeLink(DeploymentProtocol::trojan, 8443, QStringLiteral("t"));
    server.links = { trojan };
    EXPECT_EQ(stateErrorOf(server, trojan), QStringLiteral("Deploy the TLS certificate first"));
    EXPECT_FALSE(server.canShareLink(trojan));

    server.tlsFingerprint = kPin;
    EXPECT_TRUE(server.canShareLink(trojan));
    const QString vmess = server.linkFor(makeLink(DeploymentProtocol::vmessTls, 8444, QStringLiteral("vm")));
    ASSERT_TRUE(vmess.startsWith(QStringLiteral("vmess://")));
    const QByteArray body = QByteArray::fromBase64(vmess.mid(8).toLatin1());
    // Compares the decoded bytes and not a parsed object, so key order and the port written as a
    // string are fixed too. With no TLS name set, sni falls back to the host.
    EXPECT_EQ(body.toStdString(),
        R"({"v":"2","ps":"vm","add":"203.0.113.7","port":"8444","id":"b831381d-6324-4d53-ad4f-8cda48b30811",)"
        R"("aid":"0","scy":"auto","net":"tcp","type":"none","tls":"tls","sni":"203.0.113.7","pinSHA256":")"
            + kPin.toStdString() + "\"}");
}

TEST(DeploymentShareLinks, ConnectionOverridesAndUnexportableAccounts)
{
    auto server = readyServer();
    auto link = makeLink(DeploymentProtocol::vless, 0, QStringLiteral("r"));
    // Values in the link's own connection data win over the server's: port 8443 replaces 443 and
    // the sni changes, while the host is still the server's.
    link.connection = Json { { "sni", "other.example.org" }, { "port", 8443 } };
    const QString text = server.linkFor(link);
    EXPECT_TRUE(text.contains(QStringLiteral("@203.0.113.7:8443?")));
    EXPECT_TRUE(text.contains(QStringLiteral("&sni=other.example.org&")));

    auto unavailable = makeLink(DeploymentProtocol::vless, 0, QStringLiteral("x"));
    unavailable.shareUnavailable = true;
    // A wireguard link cannot be exported without the client's private key, which makeLink()
    // leaves empty.
    auto keyless = makeLink(DeploymentProtocol::wireguard, 51820, QStringLiteral("w"));
    for (const auto &item : { unavailable, keyless }) {
        EXPECT_EQ(stateErrorOf(server, item),
            QStringLiteral("This remote account does not contain enough information to export a link"));
        server.links = { item };
        EXPECT_FALSE(server.canShareLink(item));
    }
}

TEST(DeploymentShareLinks, ShareAndDeleteFollowPendingWork)
{
    auto server = readyServer();
    const auto a = makeLink(DeploymentProtocol::vless, 0, QStringLiteral("a"));
    auto b = makeLink(DeploymentProtocol::ss, 9000, QStringLiteral("b"));
    // Replaces the uuid shared by makeLink() results, so that a and b can be told apart.
    b.uuid = QStringLiteral("second");
    server.links = { a, b };
    EXPECT_TRUE(server.canShareLink(a));
    EXPECT_TRUE(server.canDeleteLink(a));

    // Each scenario works on its own copy, so pending work from one does not leak into the next.
    auto pending = server;
    pending.pendingLink = makeLink(DeploymentProtocol::http, 8080, QStringLiteral("p"));
    pending.pendingLink->uuid = QStringLiteral("pending");
    EXPECT_FALSE(pending.canShareLink(*pending.pendingLink));
    EXPECT_FALSE(pending.canDeleteLink(*pending.pendingLink));
    // An unfinished addition blocks deletion of the other links as well, not just of the pending
    // one.
    EXPECT_FALSE(pending.canDeleteLink(a));

    auto deleting = server;
    deleting.pendingDeletionId = b.linkId();
    EXPECT_TRUE(deleting.canDeleteLink(b)); // retry of the unfinished deletion
    // While b is being deleted, no deletion of a may start, and b itself can no longer be shared.
    EXPECT_FALSE(deleting.canDeleteLink(a));
    EXPECT_FALSE(deleting.canShareLink(b));

    auto notReady = server;
    notReady.status = QStringLiteral("failed");
    EXPECT_FALSE(notReady.canShareLink(a));
    // Sharing is still allowed in the unverified state, unlike after a failure.
    notReady.status = QStringLiteral("unverified");
    EXPECT_TRUE(notReady.canShareLink(a));
}

// Every kind, exported from a fixture record, must be read back by the node list's own readers to the
// same server, port and credentials.
TEST(DeploymentShareLinks, NodeReadersReadEveryExportBack)
{
    // Port 0 again selects the main port. The credentials list holds just the entries that
    // identify the kind and its login, so extra keys in the parsed entry do not matter.
    struct Case {
        DeploymentProtocol protocol;
        qint64 port;
        std::vector<std::pair<std::string, std::string>> credentials; // core entry key → value
    };
    const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    const std::vector<Case> cases {
        { DeploymentProtocol::vless, 0, { { "type", "vless" }, { "uuid", uuid } } },
        { DeploymentProtocol::vlessTls, 8443, { { "type", "vless" }, { "uuid", uuid } } },
        { DeploymentProtocol::vmess, 10086, { { "type", "vmess" }, { "uuid", uuid } } },
        { DeploymentProtocol::vmessTls, 10087, { { "type", "vmess" }, { "uuid", uuid } } },
        { DeploymentProtocol::trojan, 8444, { { "type", "trojan" }, { "password", uuid } } },
        { DeploymentProtocol::ss, 9000, { { "type", "ss" }, { "cipher", "aes-128-gcm" }, { "password", uuid } } },
        { DeploymentProtocol::socks5, 1080,
            { { "type", "socks5" }, { "username", "vesk-b831381d" }, { "password", uuid } } },
        { DeploymentProtocol::http, 8080,
            { { "type", "http" }, { "username", "vesk-b831381d" }, { "password", uuid } } },
        { DeploymentProtocol::https, 443,
            { { "type", "http" }, { "username", "vesk-b831381d" }, { "password", uuid } } },
        { DeploymentProtocol::hysteria2, 443, { { "type", "hysteria2" }, { "password", uuid } } },
        { DeploymentProtocol::wireguard, 51820,
            { { "type", "wireguard" }, { "private-key", "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=" } } },
    };
    for (const QString &host : { QStringLiteral("203.0.113.7"), QStringLiteral("2001:db8::7") }) {
        auto server = readyServer(host);
        // 9443 is used by no case below, so reading it back for the plain vless link proves that
        // it came from the server. The https case on 443 still has its port left out of the text,
        // and the reader has to restore it.
        server.port = 8443 + 1000; // main listener elsewhere, so every port below is written
        for (const auto &item : cases) {
            // The '#', '&', spaces and non-ASCII characters would cut or alter the name if the
            // fragment were not escaped properly.
            auto link
                = makeLink(item.protocol, item.port, QStringLiteral("节点 #%1 & more").arg(protocolKey(item.protocol)));
            // Set on each link for simplicity; the wireguard case is the one that checks it.
            link.clientPrivateKey = QStringLiteral("yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=");
            const QString text = server.linkFor(link);
            // Adds the exported link to failure output, since the same assertions run for each
            // host and kind.
            SCOPED_TRACE(text.toStdString());
            const auto parsed = NodeLinkParser::parse(text);
            // For the IPv6 host this also shows that the brackets are removed again on reading.
            EXPECT_EQ(parsed.server, host);
            EXPECT_EQ(parsed.port, item.port == 0 ? server.port : item.port);
            EXPECT_EQ(parsed.name, link.name);
            const Json entry = ProxyLinkParser::parse(link.name, text);
            EXPECT_EQ(entry.value("server", std::string()), host.toStdString());
            // The fallback 0 differs from each expected port, so an entry without a port fails
            // here.
            EXPECT_EQ(entry.value("port", qint64(0)), parsed.port);
            for (const auto &[key, value] : item.credentials) {
                EXPECT_EQ(entry.value(key, std::string()), value) << key;
            }
        }
    }
}
