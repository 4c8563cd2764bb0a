/*
 * Covers how the exit in use is worked out and how real traffic can prove that it works.
 * ProxyEgressTarget::resolve walks from the probe group through the current members to a leaf, and
 * ProxyTrafficActivity compares that leaf's download counter between two reports of the same run
 * and path. A separate check tells whether a configuration's rules send anything through a proxy
 * at all. The helpers build the configuration, the core's replies and ready-made targets, so no
 * core is running here.
 */
#include "client/core/mihomo/health/proxy_egress_target.h"
#include "client/core/mihomo/health/proxy_traffic_activity.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using namespace std::chrono_literals;

const QString kDefaultUrl = QStringLiteral("https://check.test/generate_204");

// Two nested selectors above a url-test group. The number 7 among Auto's members is deliberate:
// entries that are not text must be left out of the member list.
Json groupsConfig()
{
    return Json::parse(R"({
        "proxy-groups": [
            {"name": "Proxy", "type": "select", "proxies": ["HK", "Auto", "Chain"]},
            {"name": "Chain", "type": "select", "proxies": ["Auto"]},
            {"name": "Auto", "type": "url-test", "url": "http://auto.test/204", "proxies": ["A", "B", 7, "C"]}
        ]})");
}

// The selection for the Proxy group, which takes precedence over the "now" the core reports for
// it.
std::vector<std::pair<QString, QString>> selecting(const char *member)
{
    return { { QStringLiteral("Proxy"), QString::fromLatin1(member) } };
}

TEST(ProxyEgressTarget, FollowsTheCurrentMembersToTheLeaf)
{
    const Json proxies = Json::parse(R"({"Proxy": {"now": "Chain"}, "Chain": {"now": "Auto"},
        "Auto": {"now": "B"}, "B": {"type": "Vmess"}, "HK": {"type": "Shadowsocks"}})");

    // The core's reply says Proxy is on Chain, but the selection says HK and wins. HK has no
    // "now", so the walk ends there after one step, with the default address because no url-test
    // group was passed.
    const ProxyEgressTarget node = ProxyEgressTarget::resolve(groupsConfig(), selecting("HK"), proxies, kDefaultUrl);
    EXPECT_EQ(node.pathKey, QStringLiteral("Proxy|HK"));
    EXPECT_EQ(node.leaf, QStringLiteral("HK"));
    EXPECT_EQ(node.url, kDefaultUrl);
    EXPECT_FALSE(node.autoGroup.has_value());
    EXPECT_TRUE(node.autoMembers.isEmpty());

    // The selection gives Chain, then the reply leads from Chain to Auto and from Auto to B.
    // Passing Auto replaces the default address with that group's own and fills in its members.
    const ProxyEgressTarget group
        = ProxyEgressTarget::resolve(groupsConfig(), selecting("Chain"), proxies, kDefaultUrl);
    EXPECT_EQ(group.probeGroup, QStringLiteral("Proxy"));
    EXPECT_EQ(group.pathKey, QStringLiteral("Proxy|Chain|Auto|B"));
    EXPECT_EQ(group.leaf, QStringLiteral("B"));
    EXPECT_EQ(group.autoGroup, QStringLiteral("Auto"));
    EXPECT_EQ(group.url, QStringLiteral("http://auto.test/204"));
    EXPECT_EQ(group.autoMembers, (QStringList { QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C") }));
}

TEST(ProxyEgressTarget, ALoopOfGroupsEndsAtTheRepeatedName)
{
    // The walk goes X, Y and back to X. The path key holds each name once, and the repeated X
    // becomes the leaf, so a cyclic reply cannot keep the walk going. The configuration is empty,
    // so the steps come from the reply alone.
    const Json proxies = Json::parse(R"({"X": {"now": "Y"}, "Y": {"now": "X"}})");
    const ProxyEgressTarget target = ProxyEgressTarget::resolve(Json::object(), selecting("X"), proxies, kDefaultUrl);
    EXPECT_EQ(target.pathKey, QStringLiteral("Proxy|X|Y"));
    EXPECT_EQ(target.leaf, QStringLiteral("X"));
}

TEST(ProxyEgress, OnlyConfigurationsWithAProxyRuleAreProbed)
{
    const struct {
        const char *rules;
        bool proxied;
    } cases[] = {
        { R"(["DOMAIN,a.test,DIRECT", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "MATCH,REJECT"])", false },
        { R"(["GEOIP,CN,REJECT-DROP,no-resolve", "MATCH,DIRECT"])", false },
        { R"(["DOMAIN,a.test,DIRECT", "IP-CIDR,1.1.1.1/32,Proxy,no-resolve"])", true },
        { R"(["MATCH,Proxy"])", true },
        { R"([])", false },
    };
    for (const auto &entry : cases) {
        Json config { { "rules", Json::parse(entry.rules) } };
        EXPECT_EQ(configSendsThroughProxy(config), entry.proxied) << entry.rules;
    }
    EXPECT_FALSE(configSendsThroughProxy(Json::object()));
}

// A core reply with counters for a single leaf. Upload stays at 10, so only the download can show
// growth.
Json report(const char *session, const char *leaf, qint64 download)
{
    Json outbounds = Json::object();
    outbounds[leaf] = { { "upload", 10 }, { "download", download } };
    return { { "connections", Json::array() },
        { "veskTraffic", { { "version", 1 }, { "session", session }, { "outbounds", outbounds } } } };
}

ProxyEgressTarget target(const QString &path, const QString &leaf)
{
    ProxyEgressTarget target;
    target.probeGroup = QStringLiteral("Proxy");
    target.pathKey = path;
    target.leaf = leaf;
    return target;
}

TEST(ProxyTrafficActivity, GrowingDownloadOfOneRunAndPathProvesTheExit)
{
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    const ProxyEgressTarget hk = target(QStringLiteral("Proxy|HK"), QStringLiteral("HK"));

    ProxyTrafficActivity activity;
    EXPECT_FALSE(activity.observe(report("s1", "HK", 100), hk, start, 60s)); // only arms
    EXPECT_TRUE(activity.observe(report("s1", "HK", 5000), hk, start.addSecs(30), 60s));
    EXPECT_FALSE(activity.observe(report("s1", "HK", 5000), hk, start.addSecs(60), 60s)); // no growth
    // The last report was at 60 s, so 61 s have passed and the growth from 5000 to 9000 no longer
    // counts. The report still becomes the new base.
    EXPECT_FALSE(activity.observe(report("s1", "HK", 9000), hk, start.addSecs(121), 60s)); // too long ago
    // Exactly 60 s after the report at 121 s, so the limit itself is allowed. Measured from the
    // report at 60 s it would be too late.
    EXPECT_TRUE(activity.observe(report("s1", "HK", 9500), hk, start.addSecs(181), 60s));
    EXPECT_FALSE(activity.observe(report("s2", "HK", 9900), hk, start.addSecs(211), 60s)); // new core run
    // The leaf stays HK and only the path key differs, so the key alone is enough to start over.
    const ProxyEgressTarget jp = target(QStringLiteral("Proxy|JP"), QStringLiteral("HK"));
    EXPECT_FALSE(activity.observe(report("s2", "HK", 9950), jp, start.addSecs(241), 60s)); // new path
    EXPECT_TRUE(activity.observe(report("s2", "HK", 9999), jp, start.addSecs(271), 60s));
}

TEST(ProxyTrafficActivity, ReportsWithoutUsableCountersClearTheMemory)
{
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    const ProxyEgressTarget hk = target(QStringLiteral("Proxy|HK"), QStringLiteral("HK"));
    Json wrongVersion = report("s1", "HK", 200);
    wrongVersion["veskTraffic"]["version"] = 2;
    Json fractional = report("s1", "HK", 200);
    fractional["veskTraffic"]["outbounds"]["HK"]["download"] = 200.5;
    // Besides the two altered reports: no traffic section, an empty session, and counters that
    // lack the target's leaf.
    const Json unusable[]
        = { Json::object(), wrongVersion, fractional, report("", "HK", 200), report("s1", "JP", 200) };
    for (const Json &reply : unusable) {
        // Each case starts from a fresh memory armed at 100, so a usable report of 200 after 30 s
        // would have been proof.
        ProxyTrafficActivity activity;
        activity.observe(report("s1", "HK", 100), hk, start, 60s);
        EXPECT_FALSE(activity.observe(reply, hk, start.addSecs(30), 60s)) << reply.dump();
        // The old base is dropped as well, so the next usable report can only arm again.
        EXPECT_FALSE(activity.session.has_value()) << reply.dump();
    }

    // Direct and blocked leaves are never proven by counters, whatever their case.
    for (const char *leaf : { "direct", " DIRECT ", "REJECT-DROP", "reject" }) {
        ProxyTrafficActivity activity;
        const ProxyEgressTarget path = target(QStringLiteral("Proxy|x"), QString::fromLatin1(leaf));
        activity.observe(report("s1", leaf, 100), path, start, 60s);
        // The counter grows from 100 to 900 under exactly this leaf name in the same run, so the
        // name is the only ground for refusal.
        EXPECT_FALSE(activity.observe(report("s1", leaf, 900), path, start.addSecs(30), 60s)) << leaf;
    }
}

} // namespace
} // namespace vesk
