/*
 * Checks how node groups are read from JSON, written back, copied, resolved against a node list,
 * sorted and split into sections per subscription. Small helpers build nodes and subscriptions
 * with only the fields a test needs, and others reduce the results to id lists or SectionShape
 * values that can be compared in one expectation. The tests share no state and touch no store, so
 * they can run in any order.
 */
#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/node_probe_url.h"
#include "client/features/node_groups/models/node_group.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

// The name falls back to the id as text, so two nodes with the same id need explicit names to be
// told apart in a result.
Node node(qint64 id, qint64 ping = kLatencyUntested, qint64 latency = kLatencyUntested, QString name = {})
{
    Node n;
    n.id = id;
    n.name = name.isEmpty() ? QString::number(id) : name;
    n.pingLatencyMs = ping;
    n.latencyMs = latency;
    return n;
}

std::vector<qint64> ids(const std::vector<Node> &nodes)
{
    std::vector<qint64> result;
    for (const Node &n : nodes) {
        result.push_back(n.id);
    }
    return result;
}

TEST(NodeGroupStrategy, KeysLabelsAndCoreTypes)
{
    EXPECT_EQ(nodeGroupStrategyCoreType(NodeGroupStrategy::leastPing), u"url-test"_s);
    EXPECT_EQ(nodeGroupStrategyCoreType(NodeGroupStrategy::fallback), u"fallback"_s);
    EXPECT_EQ(nodeGroupStrategyCoreType(NodeGroupStrategy::loadBalance), u"load-balance"_s);
    EXPECT_EQ(nodeGroupStrategyLabel(NodeGroupStrategy::fallback), u"📦 主备切换"_s);
    // Each strategy must survive the trip to its key and back. The loop covers a new strategy only
    // if allNodeGroupStrategies() lists it.
    for (const NodeGroupStrategy strategy : allNodeGroupStrategies()) {
        EXPECT_EQ(nodeGroupStrategyFromKey(nodeGroupStrategyKey(strategy)), strategy);
    }
    // Core type names are accepted as keys too. Matching is case-sensitive: "Fallback" is not
    // known, and an unknown or absent key gives leastPing.
    EXPECT_EQ(nodeGroupStrategyFromKey(u"url-test"_s), NodeGroupStrategy::leastPing);
    EXPECT_EQ(nodeGroupStrategyFromKey(u"load-balance"_s), NodeGroupStrategy::loadBalance);
    EXPECT_EQ(nodeGroupStrategyFromKey(u"Fallback"_s), NodeGroupStrategy::leastPing);
    EXPECT_EQ(nodeGroupStrategyFromKey(std::nullopt), NodeGroupStrategy::leastPing);
}

TEST(NodeGroup, ReadsAMapWithOnlyAName)
{
    const NodeGroup group = NodeGroup::fromJson(Json::parse(R"({"name": "G"})"));
    EXPECT_EQ(group.id, std::nullopt);
    EXPECT_EQ(group.name, u"G"_s);
    EXPECT_EQ(group.strategy, NodeGroupStrategy::leastPing);
    EXPECT_TRUE(group.nodeIds.empty());
    EXPECT_EQ(group.subscriptionBinding, std::nullopt);
    EXPECT_EQ(group.healthCheckUrl, defaultNodeProbeUrl());
    EXPECT_EQ(group.interval, 300);
    EXPECT_EQ(group.tolerance, 50);
    EXPECT_EQ(NodeGroup::fromJson(Json::object()).name, u"未命名"_s);
}

TEST(NodeGroup, ReadsStoredValues)
{
    // Node ids may be whole numbers or numeric strings, even with a leading space: " 5" becomes 5.
    // The entries "x", 4.5, null and true are dropped without an error. The repeated 3 stays,
    // because duplicates are removed only when members are resolved.
    const NodeGroup group = NodeGroup::fromJson(Json::parse(R"({
        "id": 7.0, "name": "G", "strategy": "url-test", "node_ids": [3, "4", "x", 4.5, 3, null, true, " 5"],
        "health_check_url": "", "interval": 120.9, "tolerance": 80
    })"));
    EXPECT_EQ(group.id, 7);
    EXPECT_EQ(group.strategy, NodeGroupStrategy::leastPing);
    EXPECT_EQ(group.nodeIds, (std::vector<qint64> { 3, 4, 3, 5 }));
    // An empty URL that is present is kept as it is; only an absent key gives the default.
    EXPECT_EQ(group.healthCheckUrl, QString());
    // A fractional interval is cut, not rounded: 120.9 becomes 120.
    EXPECT_EQ(group.interval, 120);
    EXPECT_EQ(group.tolerance, 80);
    // The core type name is only a way in: a group read with "url-test" is written back under the
    // key "leastPing".
    EXPECT_EQ(group.toJson()["strategy"], "leastPing");

    // A stored URL equal to the former default is replaced by the current default while reading.
    const Json previous = Json::object({ { "health_check_url", toUtf8(previousDefaultNodeProbeUrl()) } });
    EXPECT_EQ(NodeGroup::fromJson(previous).healthCheckUrl, defaultNodeProbeUrl());

    // A field of the wrong type fails the whole group with TypeError instead of falling back to
    // its default. This is stricter than for single entries of node_ids, which are skipped. The
    // streamed text names the failing case.
    for (const char *json : { R"({"name": 1})", R"({"node_ids": {}})", R"({"interval": "60"})", R"({"strategy": 2})",
             R"({"id": "7"})", R"({"health_check_url": false})", R"({"tolerance": []})" }) {
        EXPECT_THROW(NodeGroup::fromJson(Json::parse(json)), TypeError) << json;
    }
}

TEST(NodeGroup, WritesKeysInOrder)
{
    NodeGroup group;
    group.name = u"G"_s;
    group.strategy = NodeGroupStrategy::loadBalance;
    group.nodeIds = { 2, 1 };
    group.healthCheckUrl = QString();
    // The dumped text is compared, so the order of the keys matters as well as their values. The
    // id and the binding are unset here, and their keys are left out rather than written as null.
    EXPECT_EQ(group.toJson().dump(),
        R"({"name":"G","strategy":"loadBalance","node_ids":[2,1],"health_check_url":"","interval":300,"tolerance":50})");

    group.id = 9;
    SubscriptionBinding binding;
    binding.sourceKeys = { u"1\nhttps://sub.test/a"_s };
    binding.extraNodeIds = { u"5"_s };
    group.subscriptionBinding = binding;
    EXPECT_EQ(group.toJson().dump(),
        R"({"id":9,"name":"G","strategy":"loadBalance","node_ids":[2,1],"subscription_binding":)"
        R"({"source_ids":["1\nhttps://sub.test/a"],"excluded_keys":[],"extra_node_ids":["5"],"origin":"subscription"},)"
        R"("health_check_url":"","interval":300,"tolerance":50})");
    EXPECT_EQ(NodeGroup::fromJson(group.toJson()), group);
}

TEST(SubscriptionBinding, ReadsAnyValue)
{
    // A binding is read leniently: null, a list, or a map whose source_ids is not a list gives no
    // binding instead of an exception.
    EXPECT_EQ(SubscriptionBinding::fromJson(Json()), std::nullopt);
    EXPECT_EQ(SubscriptionBinding::fromJson(Json::parse(R"({"source_ids": "a"})")), std::nullopt);
    EXPECT_EQ(SubscriptionBinding::fromJson(Json::parse(R"([1])")), std::nullopt);
    const auto binding = SubscriptionBinding::fromJson(Json::parse(
        R"({"source_ids": ["a", null, "a", 3], "excluded_keys": "x", "extra_node_ids": [4, "4", 5], "origin": "free"})"));
    ASSERT_TRUE(binding);
    // Entries become text before duplicates are dropped, so 4 and "4" collapse into one while 3 is
    // kept as "3". Null is skipped, and an excluded_keys that is not a list reads as empty.
    EXPECT_EQ(binding->sourceKeys, (QStringList { u"a"_s, u"3"_s }));
    EXPECT_TRUE(binding->excludedKeys.isEmpty());
    EXPECT_EQ(binding->extraNodeIds, (QStringList { u"4"_s, u"5"_s }));
    EXPECT_EQ(binding->origin, u"free"_s);
    EXPECT_EQ(SubscriptionBinding::fromJson(Json::parse(R"({"source_ids": []})"))->origin, u"subscription"_s);
}

TEST(NodeGroup, CopyWithNeverClears)
{
    NodeGroup group;
    group.id = 1;
    group.subscriptionBinding = SubscriptionBinding {};
    // Fields left out of the argument keep their value, so an empty optional means "unchanged" and
    // cannot be used to remove an id or a binding.
    const NodeGroup copy = group.copyWith({ .nodeIds = std::vector<qint64> { 4 } });
    EXPECT_EQ(copy.id, 1);
    EXPECT_TRUE(copy.subscriptionBinding.has_value());
    EXPECT_EQ(copy.nodeIds, std::vector<qint64> { 4 });
    EXPECT_EQ(group.copyWith({ .id = 2 }).id, 2);
}

TEST(NodeGroup, ResolvesDistinctMembersInOrder)
{
    NodeGroup group;
    // The second 3 is dropped and 9 matches no node, which leaves 3, 4, 1 in the group's order,
    // not the node list's. Of the two nodes with id 4, the first in the list wins.
    group.nodeIds = { 3, 4, 3, 9, 1 };
    const std::vector<Node> nodes { node(1), node(4, -1, -1, u"first four"_s), node(3),
        node(4, -1, -1, u"second four"_s) };
    const std::vector<Node> members = group.resolveMembers(nodes);
    EXPECT_EQ(ids(members), (std::vector<qint64> { 3, 4, 1 }));
    EXPECT_EQ(members[1].name, u"first four"_s);
}

TEST(NodeGroup, SortsMembers)
{
    const std::vector<Node> nodes { node(1, -1), node(2, 80), node(3, 0), node(4, 40), node(5, 80) };
    // Positive pings come first in rising order: 40, then the two 80s in their input order. Both
    // -1 and 0 count as having no usable time and go last, also in input order, so 1 precedes 3.
    EXPECT_EQ(ids(sortNodeGroupMembers(nodes, NodeGroupMemberSort::ping)), (std::vector<qint64> { 4, 2, 5, 1, 3 }));
    EXPECT_EQ(ids(sortNodeGroupMembers(nodes, NodeGroupMemberSort::original)), (std::vector<qint64> { 1, 2, 3, 4, 5 }));
    // The proxy sort reads the connection latency, not the ping.
    const std::vector<Node> tested { node(1, 10, 0), node(2, 90, 30), node(3, 5, 20) };
    // The latencies 0, 30 and 20 give 3, 2, 1; sorting by ping would have given 3, 1, 2.
    EXPECT_EQ(ids(sortNodeGroupMembers(tested, NodeGroupMemberSort::proxy)), (std::vector<qint64> { 3, 2, 1 }));
}

NodeSubscription subscription(qint64 id, std::vector<qint64> nodeIds)
{
    NodeSubscription sub;
    sub.id = id;
    sub.name = u"sub %1"_s.arg(id);
    sub.nodeIds = std::move(nodeIds);
    return sub;
}

// The parts of a section that the tests compare. An empty subscriptionId marks the section of
// nodes that no subscription lists.
struct SectionShape {
    std::optional<qint64> subscriptionId;
    std::vector<qint64> nodeIds;
    bool hasTested;
    bool operator==(const SectionShape &) const = default;
};

std::vector<SectionShape> shapes(const std::vector<NodeGroupMemberSection> &sections)
{
    std::vector<SectionShape> result;
    for (const auto &section : sections) {
        result.push_back({ section.subscription ? std::optional(section.subscription->id) : std::nullopt,
            ids(section.nodes), section.hasTested });
    }
    return result;
}

TEST(NodeGroupMemberSections, GroupsNodesByTheirFirstSubscription)
{
    // Node 2 is listed by both subscriptions and belongs to the first; node 7 belongs to none; the
    // second node with id 3 is ignored; subscription 30 has no nodes and no section; subscription
    // 10 repeats and counts once.
    const std::vector<Node> nodes { node(1, -1, 50), node(2, 20, -1), node(3, 10, -1), node(7, 40, -1), node(3, 1, 1),
        node(4, 5, -1) };
    const std::vector<NodeSubscription> subscriptions { subscription(10, { 1, 2 }), subscription(20, { 2, 3, 4 }),
        subscription(30, { 99 }), subscription(10, { 3 }) };
    // Sorting applies inside each section, while the sections follow the order of the
    // subscriptions after the one without a subscription. Section 20 shows that a ping alone does
    // not make a section tested.
    const auto sections = nodeGroupMemberSections(nodes, subscriptions, NodeGroupMemberSort::ping);
    const std::vector<SectionShape> expected {
        { std::nullopt, { 7 }, false },
        { 10, { 2, 1 }, true }, // node 1 has a connection latency of 50: tested
        { 20, { 4, 3 }, false },
    };
    EXPECT_EQ(shapes(sections), expected);
    EXPECT_EQ(sections[1].subscription->name, u"sub 10"_s);
}

TEST(NodeGroupMemberSections, KeepsOnlySuccessfulSubscriptionNodesWhenAsked)
{
    Node failedWithTime = node(3, 10, 0);
    // A latency of 0 does not count as tested by itself, as node 9 shows below with the same
    // latency and no test time. The time set here is what makes section 20 tested.
    failedWithTime.connectionTestedAt = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    Node untested = node(5, 10, -1);
    const std::vector<Node> nodes { node(9, -1, 0), node(1, -1, 30), node(2, -1, 0), node(4, -1, 10), failedWithTime,
        untested };
    const std::vector<NodeSubscription> subscriptions { subscription(10, { 1, 2, 4 }), subscription(20, { 3 }),
        subscription(30, { 5 }), subscription(40, {}) };
    // The last argument keeps only nodes with a positive latency in subscription sections: section
    // 10 loses node 2 and lists node 4 (10) before node 1 (30).
    const auto sections = nodeGroupMemberSections(nodes, subscriptions, NodeGroupMemberSort::proxy, true);
    const std::vector<SectionShape> expected {
        { std::nullopt, { 9 }, false }, // never reduced, though its node failed
        { 10, { 4, 1 }, true }, { 20, {}, true }, // all failed; tested by its test time
        { 30, {}, false }, // untested
        { 40, {}, false }, // empty subscriptions get a section too
    };
    EXPECT_EQ(shapes(sections), expected);
}

} // namespace
} // namespace vesk
