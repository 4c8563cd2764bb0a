#include "client/features/nodes/services/node_connection_key.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

Node nodeOf(const QString &name, const QString &link)
{
    Node node;
    node.id = 7;
    node.name = name;
    node.link = link;
    return node;
}

QString keyOf(const QString &link, const QString &name = u"n"_s)
{
    return nodeConnectionKey(nodeOf(name, link));
}

QString sha256(const char *canonicalJson)
{
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray(canonicalJson), QCryptographicHash::Sha256).toHex());
}

TEST(NodeConnectionKeyTest, HashesTheCanonicalEntryWithoutItsName)
{
    struct Case {
        QString link;
        const char *canonical;
    };
    const std::vector<Case> cases {
        { u"socks5://h#x"_s, R"({"port":1080,"server":"h","type":"socks5","udp":true})" },
        // Nested maps sorted too; lists keep their order; only quote, backslash and control
        // characters are escaped ("/" and non-ASCII stand as they are).
        { u"trojan://p%22%5C%09%01@h:443?type=ws&path=%2Fa%2Fb&host=%E4%B8%AD&alpn=h2,h3"_s,
            "{\"alpn\":[\"h2\",\"h3\"],\"network\":\"ws\",\"password\":\"p\\\"\\\\\\t\\u0001\",\"port\":443,"
            "\"server\":\"h\",\"sni\":\"h\",\"type\":\"trojan\",\"udp\":true,"
            "\"ws-opts\":{\"headers\":{\"Host\":\"中\"},\"path\":\"/a/b\"}}" },
        // A link that cannot be translated: its text before "#", quoted.
        { u" foo://a\"b/c#frag "_s, R"("foo://a\"b/c")" },
        { u"vless://@h:443#x"_s, R"("vless://@h:443")" },
    };
    for (const auto &[link, canonical] : cases) {
        SCOPED_TRACE(link.toStdString());
        EXPECT_EQ(keyOf(link), sha256(canonical));
    }
}

TEST(NodeConnectionKeyTest, KeepsToTheWayANodeConnects)
{
    const QString base = keyOf(u"trojan://p@h:443?sni=a&alpn=h2,h3#one"_s);
    EXPECT_TRUE(QRegularExpression(u"^[0-9a-f]{64}$"_s).match(base).hasMatch());
    // Not the name, the fragment or the order of the parameters.
    EXPECT_EQ(keyOf(u"trojan://p@h:443?sni=a&alpn=h2,h3#one"_s, u"renamed"_s), base);
    EXPECT_EQ(keyOf(u"trojan://p@h:443?alpn=h2,h3&sni=a#two"_s), base);
    EXPECT_EQ(keyOf(u"foo://x#1"_s), keyOf(u"foo://x#2"_s));
    // But every setting, options and the certificate pin included.
    EXPECT_NE(keyOf(u"trojan://p@h:443?sni=a&alpn=h3,h2"_s), base);
    EXPECT_NE(keyOf(u"trojan://p@h:443?sni=a&alpn=h2,h3&udp=0"_s), base);
    EXPECT_NE(keyOf(u"trojan://p@h:443?sni=a&alpn=h2,h3&pinSHA256="_s + QString(64, u'a')), base);
    EXPECT_NE(keyOf(u"trojan://p@h:443?sni=b&alpn=h2,h3"_s), base);
}

// A refresh takes the key of a link that differs from a known one after its first "#" only (a renamed node) without
// a parse: no kind of link may read past it, a fragment that no reader could decode included.
TEST(NodeConnectionKeyTest, ReadsNothingPastTheFirstHashOfAnyKindOfLink)
{
    const std::vector<QString> links {
        u"vless://11111111-2222-3333-4444-555555555555@Example.COM:8443?security=reality&sni=www.apple.com&pbk=AbC_dEf"
        "&sid=6ba85179&type=tcp&flow=xtls-rprx-vision"_s,
        u"vmess://"
        u"eyJhZGQiOiIxLjIuMy40IiwicG9ydCI6ODA4MCwiaWQiOiJ1IiwiYWlkIjoyLCJuZXQiOiJncnBjIiwicGF0aCI6InN2YyIsInRscyI6"
        "IiJ9"_s,
        u"ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388"_s, u"ss://YWVzLTI1Ni1nY206cGFzc0AxLjIuMy40OjgzODg="_s,
        u"ssr://"
        u"MS4yLjMuNDo4Mzg4OmF1dGhfYWVzMTI4X21kNTphZXMtMjU2LWNmYjp0bHMxLjJfdGlja2V0X2F1dGg6YzJWamNtVjAvP29iZnNwYXJh"
        "bT1iMkptY3k1bGVHRnRjR3hsJnByb3RvcGFyYW09TXpJNllXSmomcmVtYXJrcz1ibUZ0WlE"_s,
        u"hysteria2://secret@h:443,8443-8500/?sni=s"_s, u"trojan://p@h:443?sni=a&alpn=h2,h3"_s,
        u"socks5://u:p@h:1080"_s,
        u"vless://@h:443"_s, // cannot be translated
    };
    for (const QString &link : links) {
        SCOPED_TRACE(link.toStdString());
        const QString key = keyOf(link + u"#one"_s);
        EXPECT_EQ(keyOf(u" "_s + link + u"#%zz two#three %E4 "_s, u"other"_s), key);
        EXPECT_EQ(keyOf(link + u"#"_s), key);
        EXPECT_EQ(keyOf(link), key);
    }
}

} // namespace
} // namespace vesk
