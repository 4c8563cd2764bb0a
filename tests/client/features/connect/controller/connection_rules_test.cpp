// The connection engine's pure rules: which members a group preflight tries first and keeps, what one
// configuration must carry, when a group counts as unchanged, the extra loopback ports, and core proxy
// names mapped back to nodes.

#include "client/core/errors/app_exception.h"
#include "client/features/connect/controller/connection_scope.h"
#include "client/features/connect/controller/group_preflight.h"
#include "client/features/connect/controller/proxy_node_ids.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

// Each test feeds nodes from member and groups from groupOf into one rule and compares the result,
// mostly as lists of ids through idsOf. Ages are counted back from the fixed kNow, so the clock
// decides nothing. A node's test URL and a group's health-check URL share the default kGroupUrl,
// so a test result counts for the group unless a case changes one of them. Only the last port
// check asks the real system for a value.
const QDateTime kNow = QDateTime::fromString(u"2026-03-01T12:00:00Z"_s, Qt::ISODate);
const QString kGroupUrl = u"http://127.0.0.1:9/generate_204"_s;

// A node with a connection test: `latency` -1 untested, 0 failed; `hoursAgo` the test's age.
Node member(qint64 id, qint64 latency = -1, double hoursAgo = 1, const QString &url = kGroupUrl)
{
    Node node;
    node.id = id;
    node.name = u"N%1"_s.arg(id);
    node.link = u"trojan://pw@127.0.0.1:%1#N%1"_s.arg(id);
    node.latencyMs = latency;
    // With latency -1 the test time, URL and status keep their defaults. member(2, 90, 30) is N2,
    // active, tested 30 hours before kNow, at 06:00 on 28 February.
    if (latency >= 0) {
        node.connectionTestedAt = kNow.addSecs(static_cast<qint64>(-hoursAgo * 3600));
        node.connectionTestUrl = url;
        node.status = latency > 0 ? NodeStatus::active : NodeStatus::unreachable;
    }
    return node;
}

// The ids are not checked against any nodes, so a test can name a missing node or repeat one.
NodeGroup groupOf(std::vector<qint64> ids, qint64 id = 7)
{
    NodeGroup group;
    group.id = id;
    group.name = u"G%1"_s.arg(id);
    group.strategy = NodeGroupStrategy::fallback;
    group.nodeIds = std::move(ids);
    group.healthCheckUrl = kGroupUrl;
    return group;
}

// The order is kept, so comparing the result checks the ranking as well as the membership.
std::vector<qint64> idsOf(const std::vector<Node> &nodes)
{
    std::vector<qint64> ids;
    for (const Node &node : nodes) {
        ids.push_back(node.id);
    }
    return ids;
}

struct OrderCase {
    const char *name;
    std::vector<Node> nodes;
    std::optional<qint64> lastWinner; // its link is the stored last link
    std::vector<qint64> expected;
};

TEST(GroupPreflightOrder, RanksMembers)
{
    // In each case the expected order differs from the member order, so handing the members back
    // unranked would fail them all. An age of 1 hour counts as fresh and 30 hours as stale. In the
    // fourth case 4 (100 ms) and 3 (500 ms) are stale successes, 2 is untested and 1 failed, which
    // gives 4, 3, 2, 1.
    const std::vector<OrderCase> cases {
        { "fresh last winner beats a faster fresh member", { member(1, 40), member(2, 300) }, 2, { 2, 1 } },
        { "a fresh member beats a stale last winner", { member(1, 300, 30), member(2, 90) }, 1, { 2, 1 } },
        { "two fresh members by latency", { member(1, 200), member(2, 90) }, std::nullopt, { 2, 1 } },
        { "stale successes by latency, then untested, then failed",
            { member(1, 0), member(2), member(3, 500, 30), member(4, 100, 30) }, std::nullopt, { 4, 3, 2, 1 } },
        { "a success with another URL is not fresh", { member(1, 10, 1, u"http://other.invalid/"_s), member(2, 300) },
            std::nullopt, { 2, 1 } },
        { "the last winner comes before older successes even after its test failed",
            { member(1), member(2, 0), member(3, 400, 30) }, 2, { 2, 3, 1 } },
    };
    for (const OrderCase &test : cases) {
        std::vector<qint64> ids = idsOf(test.nodes);
        std::optional<QString> lastLink;
        for (const Node &node : test.nodes) {
            // The rule knows the last winner by its link, not its id. Without a winner lastLink
            // stays empty.
            if (test.lastWinner && node.id == *test.lastWinner) {
                lastLink = node.link;
            }
        }
        const NodeGroup group = groupOf(ids);
        EXPECT_EQ(idsOf(orderedNodeGroupCandidates(group, test.nodes, lastLink, kNow)), test.expected) << test.name;
    }
}

TEST(GroupPreflightOrder, RepeatsAndMissingNodesAreSkipped)
{
    const std::vector<Node> nodes { member(1), member(2) };
    // 9 has no node and the second 2 is a repeat, so 2 and 1 remain. Both are untested, and the
    // tie keeps the group's order, not that of the node list.
    EXPECT_EQ(idsOf(orderedNodeGroupCandidates(groupOf({ 2, 9, 1, 2 }), nodes, std::nullopt, kNow)),
        (std::vector<qint64> { 2, 1 }));
    EXPECT_TRUE(orderedNodeGroupCandidates(groupOf({ 9 }), nodes, std::nullopt, kNow).empty());
}

TEST(GroupPreflightRuntimeGroup, WinnerFirstThenFreshMembersThatDidNotFail)
{
    const std::vector<Node> nodes { member(1, 80), member(2), member(3, 60), member(4, 70, 30), member(5, 50) };
    const NodeGroup group = groupOf({ 1, 2, 3, 4, 5 });
    // Winner 4 leads although its test is 30 hours old. Of the others, 2 is untested and 5 is
    // passed in as failed, so both drop out despite 5 being the fastest. 1 and 3 keep the group's
    // order, although 3 (60 ms) is faster than 1 (80 ms).
    const NodeGroup runtime = fastPreflightRuntimeGroup(group, nodes, 4, { 5 }, kNow);
    EXPECT_EQ(runtime.nodeIds, (std::vector<qint64> { 4, 1, 3 }));
    EXPECT_EQ(runtime.id, group.id);
    EXPECT_EQ(runtime.name, group.name);
    EXPECT_EQ(runtime.healthCheckUrl, group.healthCheckUrl);
}

// The target is a name, so the scope has to look it up among both groups and nodes.
ProcessRule proxyRule(const QString &target, bool enabled = true)
{
    return ProcessRule(u"App"_s, RuleMatchType::processName, u"app.exe"_s, ProcessRuleAction::proxy, target,
        std::nullopt, std::nullopt, std::nullopt, enabled);
}

TEST(ConnectionScope, CarriesTheExitTheFrontProxyAndRuleTargets)
{
    std::vector<Node> nodes;
    for (qint64 id = 1; id <= 8; ++id) {
        nodes.push_back(member(id));
    }
    NodeGroup exitGroup = groupOf({ 2, 3 }, 20);
    NodeGroup namedGroup = groupOf({ 4, 5 }, 21);
    namedGroup.name = u"Streaming"_s;
    const NodeGroup unrelated = groupOf({ 6 }, 22);
    const std::vector<NodeGroup> groups { exitGroup, namedGroup, unrelated };

    // Node exit, front proxy 8, a rule to the group "Streaming" (with blanks) and one to node "N7".
    const std::vector<ProcessRule> rules { proxyRule(u"  Streaming "_s), proxyRule(u"N7"_s), proxyRule(u"   "_s),
        proxyRule(u"N6"_s, false) };
    // Node 1 is the exit and 8 the front proxy. The trimmed "Streaming" brings group 21 with 4 and
    // 5, and "N7" brings 7. The blank target adds nothing, the disabled rule leaves 6 out, and 2
    // and 3 belong to a group that is neither the exit nor a target.
    ConnectionConfigurationScope scope
        = buildConnectionConfigurationScope(groups, nodes, 8, rules, std::nullopt, nodes[0]);
    EXPECT_EQ(idsOf(scope.nodes), (std::vector<qint64> { 1, 4, 5, 7, 8 }));
    // This must be an ASSERT, since indexing an empty list on the next line would be undefined.
    ASSERT_EQ(scope.groups.size(), 1u);
    EXPECT_EQ(scope.groups[0].name, u"Streaming"_s);

    // Group exit without rules: the runtime group and its members only.
    scope = buildConnectionConfigurationScope(groups, nodes, std::nullopt, {}, exitGroup, std::nullopt);
    // Group 21 is passed in again but nothing refers to it now, so 4 and 5 stay out.
    EXPECT_EQ(idsOf(scope.nodes), (std::vector<qint64> { 2, 3 }));
    ASSERT_EQ(scope.groups.size(), 1u);
    EXPECT_EQ(scope.groups[0].id, exitGroup.id);
}

TEST(ConnectionScope, GroupSignatureFollowsMembersAndTheirLinks)
{
    std::vector<Node> nodes { member(1), member(2) };
    const NodeGroup group = groupOf({ 1, 2 });
    const QString signature = nodeGroupSignature(group, nodes);
    EXPECT_EQ(signature, nodeGroupSignature(group, nodes));

    // Each copy changes one thing only, so a failing check names the part the signature misses.
    // Member order counts too: { 2, 1 } has the same members as the original.
    NodeGroup reordered = group;
    reordered.nodeIds = { 2, 1 };
    NodeGroup otherUrl = group;
    otherUrl.healthCheckUrl = u"http://127.0.0.1:9/other"_s;
    NodeGroup otherStrategy = group;
    otherStrategy.strategy = NodeGroupStrategy::loadBalance;
    std::vector<Node> relinked = nodes;
    // The id and name stay the same; the new link alone must change the signature.
    relinked[1].link = u"trojan://other@127.0.0.1:2#N2"_s;
    EXPECT_NE(signature, nodeGroupSignature(reordered, nodes));
    EXPECT_NE(signature, nodeGroupSignature(otherUrl, nodes));
    EXPECT_NE(signature, nodeGroupSignature(otherStrategy, nodes));
    EXPECT_NE(signature, nodeGroupSignature(group, relinked));
    // Latencies are not part of it: a test result alone keeps the last runtime group.
    std::vector<Node> retested = nodes;
    retested[0].latencyMs = 42;
    EXPECT_EQ(signature, nodeGroupSignature(group, retested));
}

TEST(ConnectionScope, FallbackPolicyIsOneMatchAllToTheProxy)
{
    const Policy policy = fallbackConnectionPolicy();
    EXPECT_FALSE(policy.id);
    ASSERT_EQ(policy.rules.size(), 1u);
    EXPECT_EQ(policy.rules[0].type, RuleType::match);
    EXPECT_EQ(policy.rules[0].action, RuleAction::proxy);
    // A match rule applies to all traffic, so it has no value to compare with.
    EXPECT_TRUE(policy.rules[0].matchValue.isEmpty());
}

TEST(LoopbackPorts, SkipsReservedPortsAndGivesUpAfterFiveDraws)
{
    std::vector<qint64> draws { 7890, 9090, 4000, 4001, 0, 4002 };
    std::size_t next = 0;
    // Both captures are by reference: next counts the draws, and the list can be replaced for the
    // second round.
    const auto draw = [&draws, &next] { return draws[next++]; };
    // 7890 and 9090 are the two ports passed in and 4000 is on the extra list, so the fourth draw,
    // 4001, is taken. A count of 4 shows that nothing was drawn after it.
    EXPECT_EQ(availableSpeedTestPort(7890, 9090, { 4000 }, draw), 4001);
    EXPECT_EQ(next, 4u);

    next = 0;
    // Five reserved ports in a row use up the attempts. 4003 would be acceptable as the sixth, and
    // the count of 5 proves it was not reached.
    draws = { 7890, 9090, 4000, 7890, 9090, 4003 };
    EXPECT_THROW(availableSpeedTestPort(7890, 9090, { 4000 }, draw), StateError);
    EXPECT_EQ(next, 5u);

    // The system's own choice: a real free loopback port, never a reserved one.
    const qint64 port = availableSpeedTestPort(7890, 9090);
    EXPECT_GT(port, 0);
    EXPECT_NE(port, 7890);
}

TEST(ProxyNodeIds, PairsProxiesWithLinkedNodesByPosition)
{
    std::vector<Node> nodes { member(1), member(2), member(3) };
    nodes[1].link = u"  "_s;
    const QByteArray config = R"({"proxies": [{"name": "A"}, "junk", {"name": "C"}]})";
    // Node 2 has a blank link and "junk" is not an object, so neither appears in the map: A
    // belongs to node 1 and C to node 3.
    EXPECT_EQ(proxyNodeIdsFromConfig(config, nodes), (std::map<QString, qint64> { { u"A"_s, 1 }, { u"C"_s, 3 } }));

    const QByteArray oneProxy = R"({"proxies": [{"name": "A"}]})";
    // One proxy against two linked nodes leaves it open which node it came from, so the map is
    // empty instead of pairing A with node 1.
    EXPECT_TRUE(proxyNodeIdsFromConfig(oneProxy, nodes).empty());
    // Text that is not JSON, and an object where the list should be, also give an empty map, not
    // an exception.
    EXPECT_TRUE(proxyNodeIdsFromConfig("not json", nodes).empty());
    EXPECT_TRUE(proxyNodeIdsFromConfig(R"({"proxies": {}})", nodes).empty());

    // A stored link the translator refuses has no proxy either: the others still pair up.
    nodes[1].link = u"vless://host:443"_s;
    EXPECT_EQ(proxyNodeIdsFromConfig(config, nodes), (std::map<QString, qint64> { { u"A"_s, 1 }, { u"C"_s, 3 } }));
}

} // namespace
} // namespace vesk
