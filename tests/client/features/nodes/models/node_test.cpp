/*
 * Checks how a node is stored as JSON and read back, and what is derived from the stored values.
 * toJson is compared as exact text, and fromJson is fed small JSON snippets to show which bad
 * values turn into defaults and which throw TypeError. Further tests cover the effective status,
 * the freshness of a connection test and the host and port text. The last ones cover the lookups
 * that turn keys and country codes into enum values, flags and names.
 */
#include "client/core/errors/app_exception.h"
#include "client/features/nodes/models/country.h"
#include "client/features/nodes/models/node.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

Json stored(const char *json)
{
    return Json::parse(json);
}

TEST(NodeTest, WritesNineteenKeysInOrder)
{
    Node node;
    node.id = 7;
    node.name = u"香港 01"_s;
    node.country = u"HK"_s;
    node.protocol = NodeProtocol::vlessReality;
    node.ipType = NodeIpType::home;
    node.riskScore = 12;
    node.ipInfoSource = u"ping0"_s;
    node.server = u"2001:db8::1"_s;
    node.port = 443;
    node.expiresAt = QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5, 600), Qt::UTC);
    node.link = u"vless://u@[2001:db8::1]:443?security=reality"_s;
    node.pingLatencyMs = 35;
    node.latencyMs = 120;
    node.connectionTestedAt = QDateTime(QDate(2026, 3, 1), QTime(8, 5, 9, 120), Qt::UTC);
    node.connectionTestUrl = u"https://probe.example/204"_s;
    node.status = NodeStatus::active;

    // The dump is compared as text, so the order of the keys is part of the stored form. latencyMs
    // is written twice, as connection_latency and as latency. monthly_limit and monthly_used are
    // written as 0 although no member is set for them here.
    EXPECT_EQ(node.toJson().dump(),
        R"({"id":7,"name":"香港 01","country":"HK","protocol":"vless-reality","ip_type":"home","risk_score":12,)"
        R"("ip_source":"ping0","server":"2001:db8::1","port":443,"monthly_limit":0,"monthly_used":0,)"
        R"("expires_at":"2030-01-02T03:04:05.600Z","link":"vless://u@[2001:db8::1]:443?security=reality",)"
        R"("ping_latency":35,"connection_latency":120,"connection_tested_at":"2026-03-01T08:05:09.120Z",)"
        R"("connection_test_url":"https://probe.example/204","latency":120,"status":"active"})");
    EXPECT_EQ(Node::fromJson(node.toJson()), node);

    // A default node still writes every key: null for a missing score or time, -1 for a latency
    // not measured, and empty text or "unknown" for the rest.
    const Node empty;
    EXPECT_EQ(empty.toJson().dump(),
        R"({"id":0,"name":"","country":"","protocol":"unknown","ip_type":"unknown","risk_score":null,"ip_source":"",)"
        R"("server":"","port":0,"monthly_limit":0,"monthly_used":0,"expires_at":null,"link":"","ping_latency":-1,)"
        R"("connection_latency":-1,"connection_tested_at":null,"connection_test_url":"","latency":-1,"status":"unknown"})");
}

TEST(NodeTest, ReadsDefaultsAndTheOlderLatencyKey)
{
    // A fractional id is cut, not rounded: 3.9 becomes 3. Without connection_latency, the value
    // comes from latency.
    const Node old = Node::fromJson(stored(R"({"id":3.9,"latency":120})"));
    EXPECT_EQ(old.id, 3);
    EXPECT_EQ(old.latencyMs, 120);
    EXPECT_EQ(old.pingLatencyMs, -1);
    EXPECT_EQ(old.port, 0);
    EXPECT_EQ(old.toJson()["connection_latency"], 120);
    EXPECT_EQ(old.toJson()["latency"], 120);

    EXPECT_EQ(Node::fromJson(stored(R"({"connection_latency":null})")).latencyMs, -1);
    // 0 is a real result, a failed test, and wins over the other key. A fallback that treated 0 as
    // missing would return 55 here.
    EXPECT_EQ(Node::fromJson(stored(R"({"connection_latency":0,"latency":55})")).latencyMs, 0);
}

// Thousands of nodes hold the same country and probe address: one text each, not one per node.
TEST(NodeTest, RepeatedTextsAreHeldOnce)
{
    Node a;
    a.country = QStringLiteral("HK");
    a.connectionTestUrl = QStringLiteral("https://probe.example/generate_204");
    Node b = a;
    b.id = 2;
    // Both nodes pass through JSON, so the sharing that the copy of a started with is gone and
    // must come from fromJson itself.
    const Node first = Node::fromJson(a.toJson());
    const Node second = Node::fromJson(b.toJson());
    EXPECT_EQ(first.country, QStringLiteral("HK"));
    // Compares the addresses of the characters, not the characters: equal texts in separate
    // buffers would fail.
    EXPECT_EQ(first.country.constData(), second.country.constData());
    EXPECT_EQ(first.connectionTestUrl.constData(), second.connectionTestUrl.constData());
}

TEST(NodeTest, LenientKeys)
{
    // Both ends of the range 0 to 100 belong to it.
    for (const char *risk : { "0", "100" }) {
        const auto node = Node::fromJson(Json { { "risk_score", Json::parse(risk) } });
        EXPECT_EQ(node.riskScore, std::stoi(risk)) << risk;
    }
    // A score out of range, with a fraction or of another type is dropped without an exception.
    // Unlike the id, 55.5 is not cut to 55.
    for (const char *risk : { "101", "-1", "55.5", "\"50\"", "null", "true" }) {
        EXPECT_FALSE(Node::fromJson(Json { { "risk_score", Json::parse(risk) } }).riskScore) << risk;
    }
    EXPECT_EQ(Node::fromJson(stored(R"({"ip_source":"ippure"})")).ipInfoSource, u"ippure"_s);
    // Sources are matched with their case, and anything not recognised becomes empty text.
    EXPECT_EQ(Node::fromJson(stored(R"({"ip_source":"PING0"})")).ipInfoSource, QString());
    EXPECT_EQ(Node::fromJson(stored(R"({"ip_source":5})")).ipInfoSource, QString());
    EXPECT_FALSE(Node::fromJson(stored(R"({"expires_at":12})")).expiresAt);
    EXPECT_FALSE(Node::fromJson(stored(R"({"expires_at":"tomorrow"})")).expiresAt);
    // A status text that is not known reads as unknown, while a status that is no text at all
    // throws, as StrictKeysThrowTypeErrors shows.
    EXPECT_EQ(Node::fromJson(stored(R"({"status":"Active"})")).status, NodeStatus::unknown);
    EXPECT_EQ(Node::fromJson(stored(R"({"status":"disabled"})")).status, NodeStatus::disabled);
}

TEST(NodeTest, TimesKeepTheirZone)
{
    // An offset reads as UTC; a time without zone stays local and is written back without one.
    const auto offset = Node::fromJson(stored(R"({"expires_at":"2030-01-02T05:04:05+02:00"})"));
    ASSERT_TRUE(offset.expiresAt);
    // 05:04:05 at +02:00 is 03:04:05 in UTC. The milliseconds are written even when they are zero.
    EXPECT_EQ(offset.toJson()["expires_at"], "2030-01-02T03:04:05.000Z");

    const auto local = Node::fromJson(stored(R"({"expires_at":"2030-01-02T03:04:05.250"})"));
    // An ASSERT, because the next line dereferences the time.
    ASSERT_TRUE(local.expiresAt);
    EXPECT_EQ(local.expiresAt->timeSpec(), Qt::LocalTime);
    EXPECT_EQ(local.toJson()["expires_at"], "2030-01-02T03:04:05.250");
    EXPECT_EQ(Node::fromJson(local.toJson()), local);

    const auto tested = Node::fromJson(stored(R"({"connection_tested_at":"2026-03-01T10:05:09.120+02:00"})"));
    EXPECT_EQ(tested.toJson()["connection_tested_at"], "2026-03-01T08:05:09.120Z");
}

TEST(NodeTest, StrictKeysThrowTypeErrors)
{
    // Wrong types in these keys are not replaced by defaults, so damaged data is noticed. The last
    // text is an array where an object is expected.
    for (const char *json : { R"({"port":"443"})", R"({"protocol":3})", R"({"name":["a"]})", R"({"status":1})",
             R"({"ping_latency":true})", R"([1])" }) {
        EXPECT_THROW(Node::fromJson(stored(json)), TypeError) << json;
    }
}

TEST(NodeTest, EffectiveStatus)
{
    struct Case {
        NodeStatus stored;
        qint64 latency;
        NodeStatus effective;
    };
    // Disabled and expired win over a good latency. Otherwise the measurement decides over the
    // stored status: 80 makes an unreachable node active, 0 makes an active one unreachable, and
    // -1, not measured, makes it unknown.
    for (const auto &c : std::initializer_list<Case> {
             { NodeStatus::disabled, 80, NodeStatus::disabled },
             { NodeStatus::expired, 80, NodeStatus::expired },
             { NodeStatus::unreachable, 80, NodeStatus::active },
             { NodeStatus::active, 0, NodeStatus::unreachable },
             { NodeStatus::active, -1, NodeStatus::unknown },
         }) {
        Node node;
        node.status = c.stored;
        node.latencyMs = c.latency;
        EXPECT_EQ(node.effectiveStatus(), c.effective) << nodeStatusKey(c.stored).toStdString() << c.latency;
        EXPECT_EQ(node.isOnline(), c.effective == NodeStatus::active);
    }
}

TEST(NodeTest, FreshConnectionTest)
{
    const QString url = u"https://probe.example/204"_s;
    const QDateTime now(QDate(2026, 3, 2), QTime(12, 0), Qt::UTC);
    Node node;
    node.connectionTestUrl = url;
    node.latencyMs = 90;
    // Sets the time on a copy, so node itself stays without a test time until it gets one below.
    const auto freshAt = [&](const QDateTime &testedAt) {
        Node copy = node;
        copy.connectionTestedAt = testedAt;
        return copy.hasFreshSuccessfulConnectionTest(now, url);
    };
    // The window is open at its old end and closed at now: exactly 24 hours is too old, one second
    // less is fresh. A time in the future does not count, for example after the clock was set
    // back.
    EXPECT_FALSE(freshAt(now.addSecs(-24 * 3600)));
    EXPECT_TRUE(freshAt(now.addSecs(-24 * 3600 + 1)));
    EXPECT_TRUE(freshAt(now));
    EXPECT_FALSE(freshAt(now.addSecs(1)));

    node.connectionTestedAt = now.addSecs(-60);
    EXPECT_TRUE(node.hasFreshSuccessfulConnectionTest(now, url));
    // A result counts only for the address it was measured with.
    EXPECT_FALSE(node.hasFreshSuccessfulConnectionTest(now, u"https://other.example/204"_s));
    // Each of these copies differs from the fresh node in one property, so that property alone
    // explains the refusal.
    Node failed = node;
    failed.latencyMs = 0;
    EXPECT_FALSE(failed.hasFreshSuccessfulConnectionTest(now, url));
    Node disabled = node;
    disabled.status = NodeStatus::disabled;
    EXPECT_FALSE(disabled.hasFreshSuccessfulConnectionTest(now, url));
    Node untested = node;
    untested.connectionTestedAt.reset();
    EXPECT_FALSE(untested.hasFreshSuccessfulConnectionTest(now, url));
    // The default URL is the app's probe URL.
    Node probed = node;
    probed.connectionTestUrl = defaultNodeProbeUrl();
    EXPECT_TRUE(probed.hasFreshSuccessfulConnectionTest(now));
}

TEST(NodeTest, HostPortKeepsIpv6Bare)
{
    Node node;
    node.server = u"2001:db8::1"_s;
    node.port = 443;
    // The address gets no brackets, unlike in a link, so the port is what follows the last colon
    // and not the first.
    EXPECT_EQ(node.hostPort(), u"2001:db8::1:443"_s);
}

TEST(NodeTest, ProtocolKeys)
{
    struct Case {
        std::optional<QString> key;
        NodeProtocol protocol;
    };
    // Several short keys lead to one protocol, and plain "vless" means the Vision variant.
    // Matching is exact: "VLESS" and even "shadowsocks", the name of the enum value, are unknown,
    // as are an empty and a missing key.
    for (const auto &c : std::initializer_list<Case> {
             { u"vless"_s, NodeProtocol::vlessVision },
             { u"vlessreality"_s, NodeProtocol::vlessReality },
             { u"vless-reality"_s, NodeProtocol::vlessReality },
             { u"ss"_s, NodeProtocol::shadowsocks },
             { u"socks"_s, NodeProtocol::socks5 },
             { u"wg"_s, NodeProtocol::wireGuard },
             { u"hy2"_s, NodeProtocol::hysteria2 },
             { u"https"_s, NodeProtocol::http },
             { u"trusttunnel"_s, NodeProtocol::trustTunnel },
             { u""_s, NodeProtocol::unknown },
             { u"VLESS"_s, NodeProtocol::unknown },
             { u"shadowsocks"_s, NodeProtocol::unknown },
             { std::nullopt, NodeProtocol::unknown },
         }) {
        EXPECT_EQ(nodeProtocolFromKey(c.key), c.protocol) << c.key.value_or(u"<none>"_s).toStdString();
    }
    // Aliases are only read. The key written for a protocol must lead back to the same protocol,
    // or a stored node would change its protocol on loading.
    for (const auto protocol : allNodeProtocols()) {
        EXPECT_EQ(nodeProtocolFromKey(nodeProtocolKey(protocol)), protocol);
    }
    EXPECT_EQ(nodeIpTypeFromKey(u"家庭宽带IP"_s), NodeIpType::home);
    EXPECT_EQ(nodeIpTypeFromKey(u"IDC机房IP"_s), NodeIpType::idc);
    EXPECT_EQ(nodeIpTypeFromKey(u"IPLC"_s), NodeIpType::unknown);
}

TEST(NodeTest, CountryFlagsAndNames)
{
    EXPECT_EQ(flagEmoji(u"us"_s), u"🇺🇸"_s);
    EXPECT_EQ(flagEmoji(u"US"_s), u"🇺🇸"_s);
    // A code that is not two characters long gets the globe instead of a flag.
    for (const auto &code : { u""_s, u"USA"_s, u"U"_s }) {
        EXPECT_EQ(flagEmoji(code), u"🌐"_s);
    }
    // Blanks and case are ignored, and "uk" is accepted beside "gb" for the same country.
    EXPECT_EQ(countryName(u" gb "_s), u"英国"_s);
    EXPECT_EQ(countryName(u"uk"_s), u"英国"_s);
    EXPECT_EQ(countryName(u"CC"_s), u"科科斯（基林）群岛"_s);
    EXPECT_EQ(countryName(u"XK"_s), u"科索沃"_s);
    EXPECT_EQ(countryName(u"ZZ"_s), u"未知"_s);
    // Every listed code has a name of its own.
    for (const auto &code : { u"AD"_s, u"CD"_s, u"EU"_s, u"KP"_s, u"PS"_s, u"UM"_s, u"ZW"_s }) {
        // Compared with the fallback name that an unlisted code such as ZZ gets.
        EXPECT_NE(countryName(code), u"未知"_s) << code.toStdString();
    }
}

} // namespace
} // namespace vesk
