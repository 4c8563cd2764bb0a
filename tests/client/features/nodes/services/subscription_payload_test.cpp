#include "client/features/nodes/models/node_subscription.h"
#include "client/features/nodes/services/node_link_parser.h"
#include "client/features/nodes/services/subscription_payload.h"

#include <gtest/gtest.h>

#include <QByteArray>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

const QString kTrojan = u"trojan://p@h:443#a"_s;
const QString kSocks = u"socks5://u:p@s.example:1080#b"_s;

QStringList linksOf(const std::vector<ParsedNodeLink> &summaries)
{
    QStringList links;
    for (const auto &summary : summaries) {
        links << summary.link;
    }
    return links;
}

QString failureOf(const QString &body)
{
    try {
        return u"no failure: "_s + linksOf(parseSubscriptionPayload(body)).join(u' ');
    } catch (const FormatError &error) {
        return error.message();
    }
}

TEST(SubscriptionPayloadTest, MakersNodeList)
{
    const QString body = uR"( {"version":1,"extra":true,"nodes":[
        {"link":"trojan://p@h:443#a","ip_type":"家庭宽带IP","risk_score":100,"ip_source":"ping0"},
        {"link":"socks5://u:p@s.example:1080#b","ip_type":"idc","risk_score":150,"ip_source":"other"},
        {"link":"trojan://p@h:443#a","risk_score":55.5},
        {"link":"bad"}, {"link":7}, "trojan://p@h:443", {"ip_type":"idc"}, {"link":"vless://@h:443"}
    ]} )"_s;
    const auto summaries = parseSubscriptionPayload(body);
    ASSERT_EQ(summaries.size(), 3u);
    EXPECT_EQ(summaries[0].ipType, NodeIpType::home);
    EXPECT_EQ(summaries[0].riskScore, 100);
    EXPECT_EQ(summaries[0].ipSource, u"ping0"_s);
    EXPECT_EQ(summaries[0].name, u"a"_s);
    EXPECT_EQ(summaries[1].ipType, NodeIpType::idc);
    EXPECT_EQ(summaries[1].riskScore, std::nullopt);
    EXPECT_EQ(summaries[1].ipSource, QString());
    EXPECT_EQ(summaries[1].server, u"s.example"_s);
    EXPECT_EQ(summaries[2].ipType, NodeIpType::unknown);
    EXPECT_EQ(summaries[2].riskScore, std::nullopt);
    for (const auto &summary : summaries) {
        EXPECT_TRUE(summary.fromPayloadMetadata);
    }
    EXPECT_TRUE(parseSubscriptionPayload(uR"({"version":1,"nodes":[]})"_s).empty());
    EXPECT_TRUE(parseSubscriptionPayload(uR"({"version":1.0,"nodes":[]})"_s).empty());
}

TEST(SubscriptionPayloadTest, OtherJsonIsRefused)
{
    for (const auto &body : { uR"({"version":2,"nodes":[]})"_s, uR"({"nodes":[]})"_s,
             uR"({"version":"1","nodes":[]})"_s, uR"({"version":1,"nodes":{}})"_s }) {
        SCOPED_TRACE(body.toStdString());
        EXPECT_EQ(failureOf(body), u"Unsupported subscription response"_s);
    }
    EXPECT_EQ(failureOf(uR"({"version":1,"nodes":[)"_s), u"Invalid JSON at byte 23"_s);
}

TEST(SubscriptionPayloadTest, Base64OfLinkLines)
{
    // Six "?" always give a group "Pz8/", where the URL-safe alphabet differs.
    QByteArray lines = (kTrojan + u"\r\n# ??????\n"_s + kSocks + u"\n"_s).toUtf8();
    while (lines.size() % 3 == 0) {
        lines.append('\n');
    }
    const QByteArray standard = lines.toBase64();
    ASSERT_TRUE(standard.endsWith('=')); // the padding case is exercised
    const QByteArray urlSafe = lines.toBase64(QByteArray::Base64UrlEncoding);
    ASSERT_NE(urlSafe, standard); // the URL-safe alphabet differs for these bytes
    const QStringList both { kTrojan, kSocks };
    for (const QByteArray &body : { standard, lines.toBase64(QByteArray::OmitTrailingEquals), urlSafe,
             lines.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
             QByteArray(standard).replace("=", "%3D").replace("+", "%2B") }) {
        SCOPED_TRACE(body.toStdString());
        EXPECT_EQ(linksOf(parseSubscriptionPayload(u"\n "_s + QString::fromLatin1(body) + u" \n"_s)), both);
    }
    // Broken into lines, with a stray escape, or with a character over: not decoded, so no links.
    EXPECT_TRUE(parseSubscriptionPayload(QString::fromLatin1(standard.left(20) + "\n" + standard.mid(20))).empty());
    EXPECT_TRUE(parseSubscriptionPayload(QString::fromLatin1(standard.left(20) + "%20" + standard.mid(20))).empty());
    EXPECT_TRUE(parseSubscriptionPayload(QString::fromLatin1(standard.chopped(1) + "AA")).empty());
    EXPECT_TRUE(parseSubscriptionPayload(QString::fromLatin1(QByteArray("\xff\xfe").toBase64())).empty());
}

// The body is decoded from its characters and its lines converted one by one: the edges of padding, escapes and
// byte order marks read as when the whole body was converted first.
TEST(SubscriptionPayloadTest, Base64BodiesAtTheEdgesOfTheirForm)
{
    const QByteArray lines = (kTrojan + u"\n"_s + kSocks).toUtf8(); // 48 bytes: no padding
    const QByteArray padded = (lines + "\n\n").toBase64();
    ASSERT_TRUE(padded.endsWith("=") && !padded.endsWith("=="));
    const QByteArray bom = "\xEF\xBB\xBF";
    const QStringList both { kTrojan, kSocks };
    struct Case {
        QByteArray body;
        QStringList links;
        int leftOut;
    };
    const Case cases[] = {
        { QByteArray(padded).replace("=", "%3d"), both, 0 },
        // No base64 (more padding than the length asks for, "=" inside, another escape, a letter that is not
        // ASCII, one character over): the body is read as the one line it is, which is no link.
        { padded + "=", {}, 1 },
        { padded.left(8) + "=" + padded.mid(8), {}, 1 },
        { padded.left(8) + "%3G" + padded.mid(8), {}, 1 },
        { padded.left(8) + "\xC3\xA9" + padded.mid(8), {}, 1 },
        { lines.toBase64() + "A", {}, 1 },
        { (bom + lines).toBase64(), both, 0 }, // the text's own mark is dropped
        // A mark that begins a later line stays part of it, and the line is no link.
        { (kTrojan.toUtf8() + "\n" + bom + kSocks.toUtf8()).toBase64(), { kTrojan }, 1 },
        { (kTrojan.toUtf8() + "\n\n" + bom + "#" + kSocks.toUtf8()).toBase64(), { kTrojan }, 1 },
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.body.toStdString());
        LeftOutLinks leftOut;
        EXPECT_EQ(linksOf(parseSubscriptionPayload(QString::fromUtf8(test.body), &leftOut)), test.links);
        EXPECT_EQ(leftOut.count, test.leftOut);
    }
}

TEST(SubscriptionPayloadTest, PlainLinkLines)
{
    const QString body = u"# title\n\n"_s + kTrojan + u"\r\nnot a link\n"_s + kTrojan + u"\n"_s + kSocks;
    EXPECT_EQ(linksOf(parseSubscriptionPayload(body)), (QStringList { kTrojan, kTrojan, kSocks }));
    EXPECT_TRUE(parseSubscriptionPayload(u"nothing here"_s).empty());
    EXPECT_TRUE(parseSubscriptionPayload(QString()).empty());
}

// Providers put their notes of the traffic left and the expiry among the links of a body as lines of their own:
// such a line is left out as the note it is, told as a paste of it is told, never as a protocol.
TEST(SubscriptionPayloadTest, AProvidersNoteLineIsLeftOutAsTheNote)
{
    const QString note = u"剩余流量：10.5 GB"_s;
    const QString lines = note + u"\n"_s + kTrojan + u"\n套餐到期：2026-01-01\n"_s + kSocks + u"\n"_s;
    QString pasted;
    try {
        NodeLinkParser::parseImport(note);
    } catch (const NodeLinkParseException &error) {
        pasted = error.message();
    }
    ASSERT_TRUE(pasted.startsWith(u"Line 1 / 第 1 行: "_s)) << pasted.toStdString();
    for (const QString &body : { lines, QString::fromLatin1(lines.toUtf8().toBase64()) }) {
        SCOPED_TRACE(body.toStdString());
        LeftOutLinks leftOut;
        EXPECT_EQ(linksOf(parseSubscriptionPayload(body, &leftOut)), (QStringList { kTrojan, kSocks }));
        EXPECT_EQ(leftOut.count, 2);
        EXPECT_EQ(u"Line 1 / 第 1 行: "_s + leftOut.firstReason, pasted);
        EXPECT_TRUE(leftOut.firstReason.startsWith(u"This line is the provider's note"_s))
            << leftOut.firstReason.toStdString();
    }
}

TEST(SubscriptionPayloadTest, ALargePayloadIsCheckedInSlicesAndKeepsItsOrder)
{
    // Enough links that the check is shared among threads; every seventh one the core would refuse (no
    // password), so each slice leaves some out and its results must still land in payload order.
    constexpr int kLinks = 20000;
    QString body;
    QStringList expected;
    int refused = 0;
    for (int i = 0; i < kLinks; ++i) {
        const QString port = QString::number(1000 + i % 60000);
        if (i % 7 == 3) {
            body += u"trojan://@h%1.example:%2#n%1\n"_s.arg(i).arg(port);
            ++refused;
        } else {
            const QString link = u"trojan://p@h%1.example:%2#n%1"_s.arg(i).arg(port);
            body += link + u"\n"_s;
            expected << link;
        }
    }
    LeftOutLinks leftOut;
    const auto summaries = parseSubscriptionPayload(body, &leftOut);
    EXPECT_EQ(linksOf(summaries), expected);
    EXPECT_EQ(leftOut.count, refused);
    EXPECT_FALSE(leftOut.firstReason.isEmpty());
}

TEST(NodeSubscriptionTest, ReadsStoredMapsLeniently)
{
    const auto minimal = NodeSubscription::fromJson(Json::parse(R"({"id":5,"url":"u"})"));
    EXPECT_EQ(minimal.id, 5);
    EXPECT_EQ(minimal.name, u"Subscription"_s);
    EXPECT_EQ(minimal.url, u"u"_s);
    EXPECT_TRUE(minimal.nodeIds.empty());
    EXPECT_EQ(minimal.autoUpdateInterval, 21600);
    EXPECT_FALSE(minimal.updatedAt);

    const auto full = NodeSubscription::fromJson(Json::parse(
        R"({"id":1.9e1,"name":42,"url":null,"node_ids":[1,"2","x",3.7," 4 ",null],"auto_update_interval":60.5,
            "updated_at":"2026-03-01T08:05:09.120Z","unusable_node_keys":["k"]})"));
    EXPECT_EQ(full.id, 19);
    EXPECT_EQ(full.name, u"42"_s);
    EXPECT_EQ(full.url, QString());
    EXPECT_EQ(full.nodeIds, (std::vector<qint64> { 1, 2, 3, 4 }));
    EXPECT_EQ(full.autoUpdateInterval, 60);
    ASSERT_TRUE(full.updatedAt);
    EXPECT_EQ(*full.updatedAt, QDateTime(QDate(2026, 3, 1), QTime(8, 5, 9, 120), Qt::UTC));
    EXPECT_FALSE(NodeSubscription::fromJson(Json::parse(R"({"updated_at":"yesterday"})")).updatedAt);

    EXPECT_EQ(NodeSubscription::fromJson(full.toJson()), full);
    EXPECT_EQ(full.toJson().dump(),
        R"({"id":19,"name":"42","url":"","node_ids":[1,2,3,4],"auto_update_interval":60,"updated_at":"2026-03-01T08:05:09.120Z"})");

    for (const char *bad : { R"({"id":"5"})", R"({"auto_update_interval":"60"})", R"({"node_ids":"1,2"})", "[]" }) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(NodeSubscription::fromJson(Json::parse(bad)), TypeError);
    }
}

} // namespace
} // namespace vesk
