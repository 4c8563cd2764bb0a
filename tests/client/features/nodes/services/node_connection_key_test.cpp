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

} // namespace
} // namespace vesk
