/*
 * Exercises the path from a node form to a share link and back. A form starts as the defaults that
 * NodeParameterCodec::values returns without a node, gets texts set on it, is checked by errors()
 * and is written by build(); NodeLinkParser and ProxyLinkParser then read the result. The last
 * argument of build() decides the mode: std::nullopt writes a new link, while an existing node
 * lets its stored link be returned or its parameters be carried over. The tests first pin exact
 * link texts and error messages, then the editing of stored links, and finally a round trip for
 * each protocol in the schema. Small helpers build the forms and nodes and unpack the base64 link
 * kinds; the tests share no mutable state.
 */
#include "client/features/nodes/models/node_parameter_schema.h"
#include "client/features/nodes/services/node_connection_key.h"
#include "client/features/nodes/services/node_link_parser.h"
#include "client/features/nodes/services/node_parameter_codec.h"
#include "client/features/policy/services/proxy_link_parser.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <set>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

using P = NodeProtocol;

// Forms and most expected links take the UUID from here, but the expected vmess object and the
// httpupgrade link spell it out inside raw strings, so a change here has to be made there as well.
const QString kUuid = u"b831381d-6324-4d53-ad4f-8cda48b30811"_s;

// The form of a new node with some texts set.
NodeFormValues newForm(NodeProtocol protocol, std::initializer_list<std::pair<QString, QString>> texts)
{
    // Passing no node yields the protocol's defaults, such as port 443 for trojan. The texts are
    // set on top, so a test names just what differs from a new node, and an empty text clears a
    // default.
    NodeFormValues form = NodeParameterCodec::values(protocol, std::nullopt);
    for (const auto &[key, text] : texts) {
        form.set(key, text);
    }
    return form;
}

// The name is stored next to the link and is not taken from the link's fragment, so a test can
// rename a node while its link still carries the old name.
Node codecNode(const QString &name, const QString &link)
{
    Node node;
    node.id = 1;
    node.name = name;
    node.link = link;
    return node;
}

// Gives the message of the FormatError that build() throws. If nothing is thrown, the returned
// text holds the link that was built, so a failed comparison shows what came out. Exceptions of
// other types pass through and fail the test.
QString buildFailure(NodeProtocol protocol, const NodeFormValues &form)
{
    try {
        return u"no failure: "_s + NodeParameterCodec::build(protocol, form, std::nullopt);
    } catch (const FormatError &error) {
        return error.message();
    }
}

// The JSON object inside a vmess link.
std::string vmessObject(const QString &link)
{
    EXPECT_TRUE(link.startsWith(u"vmess://"_s));
    return QByteArray::fromBase64(link.mid(8).toLatin1()).toStdString();
}

// The text of an ssr link's body.
QString ssrBody(const QString &link)
{
    EXPECT_TRUE(link.startsWith(u"ssr://"_s));
    return QString::fromUtf8(QByteArray::fromBase64(link.mid(6).toLatin1(), QByteArray::Base64UrlEncoding));
}

// --- What links look like ---

TEST(NodeParameterCodecTest, NewTrojanNode)
{
    const auto form = newForm(P::trojan, { { u"name"_s, u"n"_s }, { u"server"_s, u"a"_s }, { u"password"_s, u"p"_s } });
    // The whole text is compared, which pins the parameter order and the defaults as well. The
    // password is written twice, as user info and as a parameter, and the network appears under
    // both "network" and "type". Options that are empty in the form, such as sni, leave no trace.
    EXPECT_EQ(NodeParameterCodec::build(P::trojan, form, std::nullopt),
        u"trojan://p@a:443?password=p&udp=true&network=tcp&skip-cert-verify=false&tfo=false&mptcp=false&type=tcp#n"_s);
}

TEST(NodeParameterCodecTest, NewVlessNode)
{
    const auto form = newForm(P::vlessVision, { { u"name"_s, u"n"_s }, { u"server"_s, u"h"_s }, { u"uuid"_s, kUuid } });
    // The form's options come first, and the group type, security, sni and encryption follows
    // them. With no server name set, sni is still written, as a bare key without "=".
    EXPECT_EQ(NodeParameterCodec::build(P::vlessVision, form, std::nullopt),
        u"vless://"_s + kUuid + u"@h:443?uuid="_s + kUuid
            + u"&flow=xtls-rprx-vision&udp=true&network=tcp&tls=true&skip-cert-verify=false&tfo=false&mptcp=false"
              "&type=tcp&security=tls&sni&encryption=none#n"_s);
}

TEST(NodeParameterCodecTest, HttpSchemeAndDefaultPorts)
{
    // Only the TLS switch and the port vary. The capital H in the server checks along the way that
    // the host is written in small letters.
    const auto link = [](const QString &tls, const QString &port) {
        return NodeParameterCodec::build(P::http,
            newForm(P::http,
                { { u"name"_s, u"n"_s }, { u"server"_s, u"H.example"_s }, { u"port"_s, port }, { u"tls"_s, tls } }),
            std::nullopt);
    };
    // The scheme follows the tls option, and a port is left out just when it is that scheme's
    // default: 443 for https, 80 for http. Port 443 without TLS therefore stays in the link. The
    // ":@" is an empty user name and password.
    EXPECT_TRUE(link(u"true"_s, u"443"_s).startsWith(u"https://:@h.example?"_s));
    EXPECT_TRUE(link(u"false"_s, u"80"_s).startsWith(u"http://:@h.example?"_s));
    EXPECT_TRUE(link(u"true"_s, u"8080"_s).startsWith(u"https://:@h.example:8080?"_s));
    EXPECT_TRUE(link(u"false"_s, u"443"_s).startsWith(u"http://:@h.example:443?"_s));
}

TEST(NodeParameterCodecTest, IPv6Servers)
{
    // The spaces and brackets are on purpose: both are accepted as typed input, and each link kind
    // below then writes the address in its own form.
    const QString server = u" [2001:db8::1] "_s;
    const auto trojan = NodeParameterCodec::build(P::trojan,
        newForm(P::trojan, { { u"name"_s, u"n"_s }, { u"server"_s, server }, { u"password"_s, u"p"_s } }),
        std::nullopt);
    // In a URI the brackets are required, as they separate the colons of the address from the one
    // before the port.
    EXPECT_TRUE(trojan.startsWith(u"trojan://p@[2001:db8::1]:443?"_s)) << trojan.toStdString();

    const auto vmess = NodeParameterCodec::build(P::vmess,
        newForm(P::vmess, { { u"name"_s, u"n"_s }, { u"server"_s, server }, { u"uuid"_s, kUuid } }), std::nullopt);
    // The JSON object has separate members for address and port, so the address is stored without
    // brackets.
    EXPECT_NE(vmessObject(vmess).find(R"("add":"2001:db8::1")"), std::string::npos);

    const auto ssr = NodeParameterCodec::build(P::shadowsocksR,
        newForm(P::shadowsocksR, { { u"name"_s, u"n"_s }, { u"server"_s, server }, { u"password"_s, u"p"_s } }),
        std::nullopt);
    // The ssr body is separated by colons and still takes the bare address, so a reader cannot
    // simply split it at the first colon. "cA" is the password "p" in base64 without padding.
    EXPECT_TRUE(ssrBody(ssr).startsWith(u"2001:db8::1:443:origin:aes-128-cfb:plain:cA/?"_s));

    // A colon makes the server count as an IPv6 address, and "1:2" is not a valid one. The message
    // has no "server: " in front, unlike the failures that come from the field checks further
    // down.
    EXPECT_EQ(buildFailure(P::trojan,
                  newForm(P::trojan, { { u"name"_s, u"n"_s }, { u"server"_s, u"1:2"_s }, { u"password"_s, u"p"_s } })),
        u"Invalid IPv6 address / IPv6 地址无效"_s);
}

TEST(NodeParameterCodecTest, NewVmessNode)
{
    const auto form = newForm(P::vmess, { { u"name"_s, u"n"_s }, { u"server"_s, u"h"_s }, { u"uuid"_s, kUuid } });
    const auto link = NodeParameterCodec::build(P::vmess, form, std::nullopt);
    // The object has two groups. The first holds the form's options under their own keys, with
    // each value as a string; the second, from "v" on, repeats the settings under the short vmess
    // keys, where port and aid are numbers. So alterId "0" also appears as aid 0, and cipher also
    // as scy. The exact comparison pins the member order too.
    EXPECT_EQ(vmessObject(link),
        R"({"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","global-padding":"false","authenticated-length":"false",)"
        R"("alterId":"0","cipher":"auto","udp":"true","network":"tcp","tls":"","skip-cert-verify":"false","tfo":"false",)"
        R"("mptcp":"false","v":"2","ps":"n","add":"h","port":443,"id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":0,)"
        R"("scy":"auto","net":"tcp","sni":"","path":"","host":""})");
    EXPECT_TRUE(link.endsWith(u"="_s) || link.size() % 4 == 0); // standard base64 with padding
}

TEST(NodeParameterCodecTest, TuicVersions)
{
    // Both kinds of credentials are filled in for either version, so the checks below show that
    // the ones belonging to the other version are left out of the link.
    const auto link = [](const QString &version) {
        return NodeParameterCodec::build(P::tuic,
            newForm(P::tuic,
                { { u"name"_s, u"n"_s }, { u"server"_s, u"h"_s }, { u"_tuic-version"_s, version }, { u"uuid"_s, kUuid },
                    { u"password"_s, u"pw"_s }, { u"token"_s, u"tk"_s } }),
            std::nullopt);
    };
    const QString v4 = link(u"4"_s);
    // In version 4 the token alone is the user info; in version 5 it is the UUID and the password,
    // joined by a colon. Opening a link relies on this difference, as the version itself is a form
    // field.
    EXPECT_TRUE(v4.startsWith(u"tuic://tk@h:443?"_s)) << v4.toStdString();
    EXPECT_FALSE(v4.contains(u"uuid="_s));
    const QString v5 = link(u"5"_s);
    EXPECT_TRUE(v5.startsWith(u"tuic://"_s + kUuid + u":pw@h:443?"_s)) << v5.toStdString();
    EXPECT_FALSE(v5.contains(u"token="_s));

    // Opening a token link selects version 4.
    EXPECT_EQ(NodeParameterCodec::values(P::tuic, codecNode(u"n"_s, v4)).text(u"_tuic-version"_s), u"4"_s);
    EXPECT_EQ(NodeParameterCodec::values(P::tuic, codecNode(u"n"_s, v5)).text(u"_tuic-version"_s), u"5"_s);
}

TEST(NodeParameterCodecTest, MieruPortRange)
{
    const auto form = newForm(P::mieru,
        { { u"name"_s, u"n"_s }, { u"server"_s, u"h"_s }, { u"port"_s, u"not a port"_s },
            { u"port-range"_s, u"2090-2099"_s }, { u"username"_s, u"u"_s }, { u"password"_s, u"p"_s } });
    // With a port range set, the port field does not apply, so its unusable text must neither be
    // reported nor stop build().
    EXPECT_TRUE(NodeParameterCodec::errors(P::mieru, form).entries().empty());
    const auto link = NodeParameterCodec::build(P::mieru, form, std::nullopt);
    // The URI still has a place for one port, which takes the first of the range: 2090 from
    // "2090-2099". The parsed entry must then leave "port" out, or it would hold both a single
    // port and the range.
    EXPECT_TRUE(link.startsWith(u"mieru://u:p@h:2090?"_s)) << link.toStdString();
    EXPECT_FALSE(ProxyLinkParser::parse(u"n"_s, link).contains("port"));
}

TEST(NodeParameterCodecTest, EncodingOfNamesCredentialsAndParameters)
{
    // Each text holds characters that have a meaning in the part of the link where it ends up:
    // "+", "/" and a space in the credentials, and "%" in the name.
    const auto form = newForm(P::trojan,
        { { u"name"_s, u"香港 A+B/1 100%"_s }, { u"server"_s, u"h"_s }, { u"password"_s, u"a+b/c d"_s },
            { u"sni"_s, u"x y"_s } });
    const QString link = NodeParameterCodec::build(P::trojan, form, std::nullopt);
    // The same password is encoded in two ways. In the user info a space becomes %20, in the query
    // it becomes "+", so a real plus has to be %2B for the query to read back correctly.
    EXPECT_TRUE(link.startsWith(u"trojan://a%2Bb%2Fc%20d@h:443?password=a%2Bb%2Fc+d&"_s)) << link.toStdString();
    EXPECT_TRUE(link.contains(u"&sni=x+y"_s));
    // A plus does not stand for a space in the fragment, so "+" and "/" stay as they are, while
    // the space, the percent sign and the Chinese characters are escaped. The next check reads the
    // name back unchanged.
    EXPECT_TRUE(link.endsWith(u"#%E9%A6%99%E6%B8%AF%20A+B/1%20100%25"_s)) << link.toStdString();
    EXPECT_EQ(NodeLinkParser::parse(link).name, u"香港 A+B/1 100%"_s);
}

TEST(NodeParameterCodecTest, HttpUpgradeLinksOpenAsWebSocket)
{
    // {"add":"h","port":443,"id":"<uuid>","net":"httpupgrade","path":"/up","host":"cdn"}
    const QString old = u"vmess://"_s
        + QString::fromLatin1(QByteArray(R"({"add":"h","port":443,"id":"b831381d-6324-4d53-ad4f-8cda48b30811",)"
                                         R"("net":"httpupgrade","path":"/up","host":"cdn"})")
                                  .toBase64());
    const Node node = codecNode(u"n"_s, old);
    NodeFormValues form = NodeParameterCodec::values(P::vmess, node);
    // The form has no separate httpupgrade network here: the link opens as ws with the upgrade
    // flag on, and its path and host land in the ws options.
    EXPECT_EQ(form.text(u"network"_s), u"ws"_s);
    EXPECT_EQ(form.text(u"ws-opts.v2ray-http-upgrade"_s), u"true"_s);
    EXPECT_EQ(form.text(u"ws-opts.path"_s), u"/up"_s);
    EXPECT_EQ(form.text(u"ws-opts.headers.Host"_s), u"cdn"_s);

    // Although the form now says ws, an unchanged form must return the stored link exactly, with
    // "httpupgrade" still in it.
    EXPECT_EQ(NodeParameterCodec::build(P::vmess, form, node), old);
    // Any real change makes build() write the object anew. From then on the transport is expressed
    // as ws plus the flag, and nothing may remain under "http-upgrade-opts".
    form.set(u"alterId"_s, u"1"_s);
    const std::string object = vmessObject(NodeParameterCodec::build(P::vmess, form, node));
    EXPECT_NE(object.find(R"("ws-opts.path":"/up")"), std::string::npos) << object;
    EXPECT_NE(object.find(R"("ws-opts.v2ray-http-upgrade":"true")"), std::string::npos);
    EXPECT_NE(object.find(R"("net":"ws")"), std::string::npos);
    EXPECT_EQ(object.find("http-upgrade-opts"), std::string::npos);
}

TEST(NodeParameterCodecTest, FieldChecksAndRulesBetweenFields)
{
    // One form and the single error expected from it. An empty key marks a valid form, and then
    // the message is not looked at.
    struct Case {
        NodeProtocol protocol;
        std::vector<std::pair<QString, QString>> texts;
        QString key;
        QString message; // empty: the form is valid
    };
    // The repeated letter is unimportant; only the decoded length counts, 16 or 32 bytes, since
    // the key checks measure bytes and not characters.
    const QString key16 = QString::fromLatin1(QByteArray(16, 'k').toBase64());
    const QString key32 = QString::fromLatin1(QByteArray(32, 'k').toBase64());
    // Each rejected form breaks exactly one rule, so other defaults are changed where they would
    // add a second error: the Reality case clears flow because Vision would also complain about
    // the missing TLS. Accepted neighbours mark the limits. A padding-min of 50 fails against a
    // padding-max of 40 but passes alone. For the 2022 ciphers, two 16-byte keys joined by a colon
    // pass for aes-128, a 32-byte key fails there, and for aes-256 a trailing colon fails because
    // the part after it is empty.
    const std::vector<Case> cases {
        { P::trojan, { { u"port"_s, u"0"_s } }, u"port"_s, u"Integer / 整数 1–65535"_s },
        { P::trojan, { { u"password"_s, QString() } }, u"password"_s, u"Required / 必填"_s },
        // A field that does not apply is not checked.
        { P::trojan, { { u"network"_s, u"grpc"_s }, { u"ws-opts.max-early-data"_s, u"x"_s } }, {}, {} },
        { P::trojan, { { u"network"_s, u"ws"_s }, { u"ws-opts.max-early-data"_s, u"x"_s } },
            u"ws-opts.max-early-data"_s, u"Integer / 整数 0–2147483647"_s },
        { P::sudoku, { { u"key"_s, u"k"_s }, { u"padding-min"_s, u"50"_s }, { u"padding-max"_s, u"40"_s } },
            u"padding-max"_s, u"padding-max ≥ padding-min"_s },
        { P::sudoku, { { u"key"_s, u"k"_s }, { u"padding-min"_s, u"50"_s } }, {}, {} },
        { P::ssh, { { u"username"_s, u"root"_s }, { u"password"_s, QString() } }, u"password"_s,
            u"Password or private key required / 请填写密码或私钥"_s },
        { P::ssh, { { u"username"_s, u"root"_s }, { u"password"_s, QString() }, { u"private-key"_s, u"k"_s } }, {},
            {} },
        { P::vlessReality,
            { { u"uuid"_s, kUuid }, { u"reality-opts.public-key"_s, key32 }, { u"tls"_s, u"false"_s },
                { u"flow"_s, QString() } },
            u"tls"_s, u"Reality requires TLS / Reality 需要 TLS"_s },
        { P::vlessVision, { { u"uuid"_s, kUuid }, { u"network"_s, u"ws"_s } }, u"flow"_s,
            u"Vision requires TCP + TLS / Vision 需要 TCP + TLS"_s },
        { P::snell, { { u"psk"_s, u"k"_s }, { u"version"_s, u"2"_s } }, u"udp"_s,
            u"UDP requires Snell v3+ / UDP 需要 Snell v3 及以上"_s },
        { P::snell, { { u"psk"_s, u"k"_s }, { u"version"_s, u"2"_s }, { u"udp"_s, u"false"_s } }, {}, {} },
        { P::masque, { { u"private-key"_s, key32 }, { u"public-key"_s, key32 }, { u"network"_s, u"h3-l4proxy"_s } },
            u"udp"_s, u"h3-l4proxy does not support UDP / 此模式不支持 UDP"_s },
        { P::masque, { { u"private-key"_s, key32 }, { u"public-key"_s, key32 } }, u"ip"_s,
            u"Local IP required / 请填写本地 IP"_s },
        { P::wireGuard, { { u"private-key"_s, key32 }, { u"public-key"_s, key32 } }, u"ip"_s,
            u"Local IP required / 请填写本地 IP"_s },
        { P::wireGuard, { { u"private-key"_s, key32 }, { u"public-key"_s, key32 }, { u"ipv6"_s, u"fd00::2"_s } }, {},
            {} },
        { P::shadowsocks, { { u"cipher"_s, u"2022-blake3-aes-128-gcm"_s }, { u"password"_s, key16 + u":"_s + key16 } },
            {}, {} },
        { P::shadowsocks, { { u"cipher"_s, u"2022-blake3-aes-128-gcm"_s }, { u"password"_s, key32 } }, u"password"_s,
            u"Base64 key: 16 bytes / Base64 密钥：16 字节"_s },
        { P::shadowsocks, { { u"cipher"_s, u"2022-blake3-aes-256-gcm"_s }, { u"password"_s, key32 + u":"_s } },
            u"password"_s, u"Base64 key: 32 bytes / Base64 密钥：32 字节"_s },
        { P::shadowsocks, { { u"cipher"_s, u"aes-128-gcm"_s }, { u"password"_s, u"anything"_s } }, {}, {} },
    };
    for (const auto &testCase : cases) {
        NodeFormValues form = newForm(testCase.protocol, { { u"name"_s, u"n"_s }, { u"server"_s, u"h"_s } });
        // A password is set for every case so that protocols requiring one do not report it; the
        // case's own texts come later and can replace or clear it.
        form.set(u"password"_s, u"p"_s);
        for (const auto &[key, text] : testCase.texts) {
            form.set(key, text);
        }
        // The trace lasts until the end of this loop pass, so each failure below names the
        // protocol and the key of its case.
        SCOPED_TRACE(nodeProtocolKey(testCase.protocol).toStdString() + " " + testCase.key.toStdString());
        const auto errors = NodeParameterCodec::errors(testCase.protocol, form);
        if (testCase.key.isEmpty()) {
            // The streamed message is evaluated only when the check fails, and then the list has
            // at least one entry for front().
            EXPECT_TRUE(errors.entries().empty()) << errors.entries().front().first.toStdString();
            EXPECT_NO_THROW(NodeParameterCodec::build(testCase.protocol, form, std::nullopt));
        } else {
            // Exactly one entry is required, so a rule that starts to fire for an unrelated field
            // is noticed. A failure here ends the test, and the remaining cases do not run.
            ASSERT_EQ(errors.entries().size(), 1u) << errors.entries().back().first.toStdString();
            EXPECT_EQ(errors.text(testCase.key), testCase.message);
            // build() must refuse the same form by itself, with the field's key and a colon before
            // the message.
            EXPECT_EQ(buildFailure(testCase.protocol, form), testCase.key + u": "_s + testCase.message);
        }
    }
}

TEST(NodeParameterCodecTest, RuleMessagesReplaceInPlaceOrFollow)
{
    // tls fails its own check, and the Reality rule replaces that message in its place; the flow
    // rule's message follows, although flow comes before tls in the form.
    const auto form = newForm(P::vlessReality,
        { { u"name"_s, u"n"_s }, { u"server"_s, QString() }, { u"uuid"_s, kUuid }, { u"tls"_s, u"yes please"_s },
            { u"reality-opts.public-key"_s, u"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"_s } });
    const auto errors = NodeParameterCodec::errors(P::vlessReality, form);
    // Stops the test when the count differs, because the entries are accessed by index below.
    ASSERT_EQ(errors.entries().size(), 3u);
    EXPECT_EQ(errors.entries()[0], std::pair(u"server"_s, u"Required / 必填"_s));
    EXPECT_EQ(errors.entries()[1], std::pair(u"tls"_s, u"Reality requires TLS / Reality 需要 TLS"_s));
    EXPECT_EQ(errors.entries()[2], std::pair(u"flow"_s, u"Vision requires TCP + TLS / Vision 需要 TCP + TLS"_s));
    // build() reports just the first entry of the list, which makes the order of the errors
    // visible to the user.
    EXPECT_EQ(buildFailure(P::vlessReality, form), u"server: Required / 必填"_s);
}

// --- Editing existing links ---

TEST(NodeParameterCodecTest, UnchangedFormKeepsTheStoredLink)
{
    // The link combines what a rewrite would alter: a capital letter in the host, the older
    // spelling allowInsecure and a parameter foo that the schema does not know.
    const QString link = u"trojan://pw@H.example:443?allowInsecure=1&foo=bar#%E6%97%A7"_s;
    const Node node = codecNode(u"旧"_s, link);
    NodeFormValues form = NodeParameterCodec::values(P::trojan, node);
    EXPECT_EQ(form.text(u"name"_s), u"旧"_s);
    EXPECT_EQ(form.text(u"server"_s), u"h.example"_s);
    EXPECT_EQ(form.text(u"skip-cert-verify"_s), u"true"_s);
    // The name alone does not count as a change to the link, as it is kept in the node. build()
    // returns the stored link with the old name still in its fragment.
    form.set(u"name"_s, u"新名字"_s);
    EXPECT_EQ(NodeParameterCodec::build(P::trojan, form, node), link);

    // An edit keeps parameters the schema does not know and writes old spellings as option keys.
    form.set(u"sni"_s, u"s.example"_s);
    const QString edited = NodeParameterCodec::build(P::trojan, form, node);
    EXPECT_TRUE(edited.contains(u"foo=bar"_s)) << edited.toStdString();
    EXPECT_FALSE(edited.contains(u"allowInsecure"_s));
    EXPECT_TRUE(edited.contains(u"skip-cert-verify=true"_s));
    // Once the link is rewritten for another reason, the fragment takes the name from the form.
    EXPECT_TRUE(edited.endsWith(u"#%E6%96%B0%E5%90%8D%E5%AD%97"_s));
    const Json entry = ProxyLinkParser::parse(u"n"_s, edited);
    // The reader yields a real boolean, so comparing with the text "true" would fail.
    EXPECT_EQ(entry["skip-cert-verify"], true);
    EXPECT_EQ(entry["sni"], "s.example");
}

TEST(NodeParameterCodecTest, UnsetChoicesOfALinkStayUnset)
{
    // A new node suggests Vision; a link without flow is no Vision link and must not become one.
    EXPECT_EQ(NodeParameterCodec::values(P::vlessVision, std::nullopt).text(u"flow"_s), u"xtls-rprx-vision"_s);
    const Node ws = codecNode(u"n"_s, u"vless://"_s + kUuid + u"@h:443?security=tls&type=ws&path=%2Fws"_s);
    NodeFormValues form = NodeParameterCodec::values(P::vlessVision, ws);
    EXPECT_EQ(form.text(u"flow"_s), QString());
    // This would fail if the default flow had been filled in, since Vision is not allowed together
    // with the ws network.
    EXPECT_TRUE(NodeParameterCodec::errors(P::vlessVision, form).entries().empty());

    const Node tcp = codecNode(u"n"_s, u"vless://"_s + kUuid + u"@h:443?security=tls&sni=a"_s);
    form = NodeParameterCodec::values(P::vlessVision, tcp);
    // Changing the server name forces a rewrite, which is the moment when a suggested flow could
    // slip into the link.
    form.set(u"servername"_s, u"b"_s);
    const Json entry = ProxyLinkParser::parse(u"n"_s, NodeParameterCodec::build(P::vlessVision, form, tcp));
    EXPECT_FALSE(entry.contains("flow"));
    EXPECT_EQ(entry["servername"], "b");
}

TEST(NodeParameterCodecTest, ReadsParametersOfExistingLinks)
{
    // For a repeated key the last value wins, so a is "2". A key without "=" gives an empty text,
    // the empty piece between two "&" is skipped, and "+" is read as a space.
    EXPECT_EQ(NodeParameterCodec::linkOptions(u"trojan://p@h:1?a=1&b&=x&a=2&c=%E4%B8%AD+d#n"_s).dump(),
        R"({"a":"2","b":"","c":"中 d"})");
    // {"add":"h","port":1,"x":[1]} in URL-safe base64 without padding, with a fragment
    EXPECT_EQ(NodeParameterCodec::linkOptions(u"vmess://eyJhZGQiOiJoIiwicG9ydCI6MSwieCI6WzFdfQ#n"_s).dump(),
        R"({"add":"h","port":1,"x":[1]})");
    // The values inside an ssr body are base64 themselves, but linkOptions returns them as
    // written: remarks stays "bg" and is not decoded to "n".
    const QString ssr = u"ssr://"_s + NodeParameterCodec::base64(u"h:1:origin:none:plain:cA/?remarks=bg&k=v+w"_s);
    EXPECT_EQ(NodeParameterCodec::linkOptions(ssr).dump(), R"({"remarks":"bg","k":"v w"})");
    // A body that ends before its parameters gives an empty object and not a failure, whereas the
    // vmess payload below is valid JSON but an array, and is refused. So is a port above 65535.
    EXPECT_EQ(NodeParameterCodec::linkOptions(u"ssr://"_s + NodeParameterCodec::base64(u"h:1"_s)).dump(), "{}");
    EXPECT_THROW(NodeParameterCodec::linkOptions(u"vmess://WzFd"_s), FormatError); // [1]
    EXPECT_THROW(NodeParameterCodec::linkOptions(u"trojan://p@h:99999"_s), FormatError);
    // The text is encoded as UTF-8 first, and the "==" that four bytes would normally end with is
    // dropped.
    EXPECT_EQ(NodeParameterCodec::base64(u"名?"_s), u"5ZCNPw"_s);
}

// --- Writer and readers agree ---

struct RoundTrip {
    // A form to write and read back. The texts go on top of a new form that already has a name, a
    // server and port 8443, and may replace the last two.
    NodeProtocol protocol;
    std::vector<std::pair<QString, QString>> texts;
    // The TLS flag expected in the link's summary. It is true for the cases whose tls option is
    // on, by default or by their texts. Trojan, hysteria2, tuic and others expect false even when
    // they set an sni.
    bool hasTls;
};

// Each form has to pass errors(), or the round trip stops at it. Many values hold separators of
// their own link format, such as the colon in "p:w", the "@" and "/" in the trojan password or the
// line breaks of the ssh key, so that missing escaping shows up. A new protocol in the schema
// needs a case here.
std::vector<RoundTrip> roundTrips()
{
    const QString key32 = u"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"_s;
    // Unlike key32, this key has padding and contains "+" and "/", which would be damaged if they
    // were put into a query without escaping.
    const QString wgKey = u"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s="_s;
    // A fingerprint of 32 bytes, written as hexadecimal pairs with colons.
    const QString pin
        = u"AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89"_s;
    return {
        { P::vlessVision,
            { { u"uuid"_s, kUuid }, { u"flow"_s, QString() }, { u"encryption"_s, u"mlkem768"_s },
                { u"network"_s, u"ws"_s }, { u"ws-opts.path"_s, u"/ws?ed=2048"_s },
                { u"ws-opts.headers.Host"_s, u"cdn.example.com"_s }, { u"ws-opts.max-early-data"_s, u"2048"_s },
                { u"servername"_s, u"sni.example.com"_s }, { u"alpn"_s, u"h2, http/1.1"_s },
                { u"client-fingerprint"_s, u"chrome"_s }, { u"skip-cert-verify"_s, u"true"_s },
                { u"fingerprint"_s, pin }, { u"ip-version"_s, u"ipv4-prefer"_s } },
            true },
        { P::vlessReality,
            { { u"uuid"_s, kUuid }, { u"servername"_s, u"www.apple.com"_s }, { u"reality-opts.public-key"_s, key32 },
                { u"reality-opts.short-id"_s, u"6ba85179"_s }, { u"packet-encoding"_s, u"xudp"_s },
                { u"tfo"_s, u"true"_s } },
            true },
        { P::vlessVision,
            { { u"uuid"_s, kUuid }, { u"flow"_s, QString() }, { u"tls"_s, u"false"_s }, { u"network"_s, u"xhttp"_s },
                { u"xhttp-opts.path"_s, u"/x"_s }, { u"xhttp-opts.host"_s, u"x.example"_s },
                { u"xhttp-opts.mode"_s, u"stream-up"_s } },
            false },
        { P::trojan,
            { { u"password"_s, u"p@ss/word+1 x"_s }, { u"network"_s, u"grpc"_s },
                { u"grpc-opts.grpc-service-name"_s, u"svc"_s }, { u"grpc-opts.max-streams"_s, u"4"_s },
                { u"sni"_s, u"t.example"_s }, { u"udp"_s, u"false"_s } },
            false },
        { P::vmess,
            { { u"uuid"_s, kUuid }, { u"alterId"_s, u"2"_s }, { u"cipher"_s, u"aes-128-gcm"_s },
                { u"network"_s, u"h2"_s }, { u"h2-opts.path"_s, u"/h2"_s },
                { u"h2-opts.host"_s, u"a.example,b.example"_s }, { u"tls"_s, u"true"_s },
                { u"servername"_s, u"s.example"_s }, { u"global-padding"_s, u"true"_s } },
            true },
        { P::vmess,
            { { u"uuid"_s, kUuid }, { u"network"_s, u"http"_s }, { u"http-opts.path"_s, u"/a,/b"_s },
                { u"http-opts.headers.Host"_s, u"h1.example"_s }, { u"http-opts.method"_s, u"GET"_s } },
            false },
        { P::hysteria2,
            { { u"password"_s, u"pw"_s }, { u"up"_s, u"100 Mbps"_s }, { u"down"_s, u"200"_s },
                { u"ports"_s, u"443,8443-8453"_s }, { u"hop-interval"_s, u"30"_s }, { u"obfs"_s, u"salamander"_s },
                { u"obfs-password"_s, u" secret "_s }, { u"sni"_s, u"hy.example"_s }, { u"alpn"_s, u"h3"_s },
                { u"bbr-profile"_s, u"standard"_s }, { u"cwnd"_s, u"32"_s } },
            false },
        { P::tuic,
            { { u"uuid"_s, kUuid }, { u"password"_s, u"p:w"_s }, { u"congestion-controller"_s, u"bbr"_s },
                { u"udp-relay-mode"_s, u"native"_s }, { u"reduce-rtt"_s, u"true"_s },
                { u"heartbeat-interval"_s, u"10000"_s }, { u"sni"_s, u"tu.example"_s }, { u"alpn"_s, u"h3"_s } },
            false },
        { P::tuic, { { u"_tuic-version"_s, u"4"_s }, { u"token"_s, u"tok en"_s }, { u"disable-sni"_s, u"true"_s } },
            false },
        { P::shadowsocks,
            { { u"cipher"_s, u"2022-blake3-aes-128-gcm"_s }, { u"password"_s, u"YcyKP0G4iLOhA+ic9u+PMk=="_s },
                { u"plugin"_s, u"obfs"_s }, { u"plugin-opts.mode"_s, u"http"_s },
                { u"plugin-opts.host"_s, u"bing.com"_s }, { u"udp-over-tcp"_s, u"true"_s } },
            false },
        { P::shadowsocksR,
            { { u"password"_s, u"pa:ss"_s }, { u"cipher"_s, u"aes-256-cfb"_s }, { u"protocol"_s, u"auth_aes128_md5"_s },
                { u"obfs"_s, u"tls1.2_ticket_auth"_s }, { u"protocol-param"_s, u"32:abc"_s },
                { u"obfs-param"_s, u"obfs.example"_s } },
            false },
        { P::socks5,
            { { u"username"_s, u"user"_s }, { u"password"_s, u"p:w"_s }, { u"tls"_s, u"true"_s },
                { u"skip-cert-verify"_s, u"true"_s } },
            true },
        { P::http,
            { { u"port"_s, u"443"_s }, { u"username"_s, u"u"_s }, { u"password"_s, u"p"_s }, { u"tls"_s, u"true"_s },
                { u"sni"_s, u"proxy.example"_s }, { u"headers"_s, u"User-Agent=x\nX-Extra= y"_s } },
            true },
        { P::snell,
            { { u"psk"_s, u"psk1"_s }, { u"version"_s, u"3"_s }, { u"obfs-opts.mode"_s, u"tls"_s },
                { u"obfs-opts.host"_s, u"bing.com"_s }, { u"reuse"_s, u"true"_s } },
            false },
        { P::anyTls,
            { { u"password"_s, u"pw"_s }, { u"sni"_s, u"a.example"_s }, { u"idle-session-timeout"_s, u"30"_s },
                { u"client-fingerprint"_s, u"firefox"_s }, { u"min-idle-session"_s, u"2"_s } },
            false },
        { P::mieru,
            { { u"username"_s, u"user"_s }, { u"password"_s, u"pass"_s }, { u"port-range"_s, u"2090-2099"_s },
                { u"transport"_s, u"UDP"_s }, { u"multiplexing"_s, u"MULTIPLEXING_LOW"_s }, { u"udp"_s, u"true"_s } },
            false },
        { P::sudoku,
            { { u"key"_s, u"k3y"_s }, { u"aead-method"_s, u"aes-128-gcm"_s }, { u"padding-min"_s, u"5"_s },
                { u"padding-max"_s, u"50"_s }, { u"table-type"_s, u"prefer_ascii"_s },
                { u"custom-tables"_s, u"xpxvvpvv,xxppvvvv"_s }, { u"httpmask.mode"_s, u"ws"_s },
                { u"httpmask.tls"_s, u"false"_s } },
            false },
        { P::masque,
            { { u"private-key"_s, u"cHW4HWRnjq4ukHRnho=="_s }, { u"public-key"_s, u"cHFwYSXzrp6enMOwyj=="_s },
                { u"ip"_s, u"10.0.0.2/32"_s }, { u"ipv6"_s, u"fd00::2/128"_s }, { u"network"_s, u"h2"_s },
                { u"uri"_s, u"https://x.example/"_s }, { u"mtu"_s, u"1280"_s }, { u"dns"_s, u"1.1.1.1, 8.8.8.8"_s },
                { u"sni"_s, u"q.example"_s } },
            false },
        { P::trustTunnel,
            { { u"username"_s, u"u"_s }, { u"password"_s, u"p"_s }, { u"sni"_s, u"tt.example"_s },
                { u"health-check"_s, u"false"_s }, { u"quic"_s, u"true"_s }, { u"max-streams"_s, u"8"_s },
                { u"congestion-controller"_s, u"bbr"_s } },
            false },
        { P::ssh,
            { { u"port"_s, u"2222"_s }, { u"username"_s, u"root"_s }, { u"password"_s, QString() },
                { u"private-key"_s, u"-----BEGIN KEY-----\nabc+/=\n-----END KEY-----\n"_s },
                { u"host-key"_s, u"ssh-ed25519 AAAA"_s }, { u"host-key-algorithms"_s, u"ssh-ed25519,rsa-sha2-256"_s } },
            false },
        { P::wireGuard,
            { { u"server"_s, u"[2001:db8::1]"_s }, { u"private-key"_s, key32 }, { u"public-key"_s, wgKey },
                { u"pre-shared-key"_s, key32 }, { u"ip"_s, u"10.0.0.2/32"_s }, { u"ipv6"_s, u"fd00::2/128"_s },
                { u"reserved"_s, u"1,2,3"_s }, { u"mtu"_s, u"1420"_s }, { u"persistent-keepalive"_s, u"25"_s } },
            false },
    };
}

TEST(NodeParameterCodecTest, LinksReadBackToTheForm)
{
    // Collects the protocols that were tried, for the comparison with the schema after the loop.
    std::set<NodeProtocol> covered;
    for (const auto &testCase : roundTrips()) {
        covered.insert(testCase.protocol);
        // The space, the "#" and the Chinese characters all need escaping in a fragment; an
        // unescaped "#" could be taken for the start of another one.
        const QString name = u"节点 %1 #1"_s.arg(nodeProtocolKey(testCase.protocol));
        // The mixed case of the server shows which link kinds turn it into small letters.
        NodeFormValues form = newForm(testCase.protocol, { { u"name"_s, name }, { u"server"_s, u"Srv.Example"_s } });
        // Set before the case's texts, so that http can choose 443 and ssh 2222. For the other
        // cases, 8443 differs from the default 443 and must therefore survive in the link.
        form.set(u"port"_s, u"8443"_s);
        for (const auto &[key, text] : testCase.texts) {
            form.set(key, text);
        }
        SCOPED_TRACE(nodeProtocolKey(testCase.protocol).toStdString());
        // An invalid form would make build() throw, so the test ends here and names the first
        // field at fault.
        ASSERT_TRUE(NodeParameterCodec::errors(testCase.protocol, form).entries().empty())
            << NodeParameterCodec::errors(testCase.protocol, form).entries().front().first.toStdString();
        const QString link = NodeParameterCodec::build(testCase.protocol, form, std::nullopt);
        SCOPED_TRACE(link.toStdString());

        // The summary.
        const ParsedNodeLink summary = NodeLinkParser::parse(link);
        const bool portRange = !form.text(u"port-range"_s).isEmpty();
        EXPECT_EQ(summary.name, name);
        EXPECT_EQ(summary.protocol, testCase.protocol);
        // URI-form links write the host in small letters; vmess and ssr links as typed.
        QString server = form.text(u"server"_s);
        // The summary holds an IPv6 address without brackets, which matters for the wireGuard case
        // with its bracketed server.
        server.remove(u'[').remove(u']');
        if (testCase.protocol != P::vmess && testCase.protocol != P::shadowsocksR) {
            server = server.toLower();
        }
        EXPECT_EQ(summary.server, server);
        // 2090 is the first port of the range in the mieru case. A case with a different range
        // would need this number changed.
        EXPECT_EQ(summary.port, portRange ? 2090 : form.text(u"port"_s).toInt());
        EXPECT_EQ(summary.hasTls, testCase.hasTls);

        // The entry holds every option the form sets, as the form's field decodes it.
        const Json entry = ProxyLinkParser::parse(name, link);
        for (const auto &field : NodeParameterSchema::fields(testCase.protocol)) {
            // Skipped are the basic fields, which are compared separately, keys with a leading
            // underscore such as _tuic-version, which belong to the form and not to the entry, and
            // fields that do not apply to this form and so are not written.
            if (field.section == u"basic" || field.key.startsWith(u'_') || !field.visible(form)) {
                continue;
            }
            const auto expected = field.decode(form.text(field.key));
            if (!expected) {
                continue; // not set by the form; the reader may fill in its own default
            }
            // The keys can be paths such as "ws-opts.path", so the schema's read() looks the value
            // up in the entry. Comparing decoded values checks types as well as texts.
            EXPECT_EQ(NodeParameterSchema::read(entry, field.key), expected) << field.key.toStdString();
        }
        if (portRange) {
            EXPECT_FALSE(entry.contains("port"));
        } else {
            EXPECT_EQ(entry["port"], form.text(u"port"_s).toInt());
        }

        // The form opened on the link writes the same settings again, and nothing when unchanged.
        const Node node = codecNode(name, link);
        const NodeFormValues reopened = NodeParameterCodec::values(testCase.protocol, node);
        // With the node passed in, an untouched form has to return the very same link.
        EXPECT_EQ(NodeParameterCodec::build(testCase.protocol, reopened, node), link);
        // Without the node there is no stored link to fall back on, so this time everything is
        // written from the reopened form, and a setting lost while opening it would be missing.
        const QString rewritten = NodeParameterCodec::build(testCase.protocol, reopened, std::nullopt);
        // Both nodes have the same id and name, so only their links can make the keys differ. The
        // links are compared through nodeConnectionKey and not as text.
        EXPECT_EQ(nodeConnectionKey(codecNode(name, rewritten)), nodeConnectionKey(node)) << rewritten.toStdString();
    }
    // Fails when the schema gains a protocol that roundTrips() does not cover. Several cases for
    // one protocol count once, as the set ignores duplicates.
    EXPECT_EQ(covered.size(), NodeParameterSchema::protocols().size());
}

} // namespace
} // namespace vesk
