/*
 * Checks how the nodes of a subscription are picked: whether its download and tests are recent
 * enough, in which order its nodes are tried, and how the walk over them ends. The rule tests
 * build nodes and subscriptions with times counted back from one fixed moment, so the outcome does
 * not depend on the day they run. The walk tests hand fake operations to the code; these read the
 * planned outcomes from a Walk, change its state and write a trace, whose order is compared as a
 * whole.
 */
#include "client/core/mihomo/node_probe_url.h"
#include "client/features/connect/subscription/subscription_candidates.h"

#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

using test::runTask;

const QDateTime kNow = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

// Builds a node tested hoursAgo before kNow: tested(2, 0, 1) failed at 11:00, as a latency of 0
// makes it unreachable. Tests that need an expired or disabled node change the status afterwards.
Node tested(qint64 id, qint64 latency, qint64 hoursAgo, QString url = defaultNodeProbeUrl())
{
    Node node;
    node.id = id;
    node.name = u"N%1"_s.arg(id);
    node.latencyMs = latency;
    node.connectionTestedAt = kNow.addSecs(-hoursAgo * 3600);
    node.connectionTestUrl = std::move(url);
    node.status = latency > 0 ? NodeStatus::active : NodeStatus::unreachable;
    return node;
}

// A negative number of hours puts the update after kNow: -1 gives 13:00.
NodeSubscription subscriptionOf(std::vector<qint64> ids, qint64 updatedHoursAgo)
{
    NodeSubscription subscription;
    subscription.id = 7;
    subscription.url = u"http://127.0.0.1:1/sub"_s;
    subscription.nodeIds = std::move(ids);
    subscription.updatedAt = kNow.addSecs(-updatedHoursAgo * 3600);
    return subscription;
}

TEST(SubscriptionFreshness, DecidesWhetherToRefreshAndTest)
{
    struct Case {
        const char *name;
        qint64 updatedHoursAgo;
        std::vector<Node> nodes;
        bool updateFresh;
        bool testsFresh;
    };
    // Its test is recent and successful, so the status alone makes the node unusable.
    Node expired = tested(3, 10, 1);
    expired.status = NodeStatus::expired;
    // The first row was updated at 13:00 the day before and tested at 10:00, and one success among
    // its members is enough. In the second row the test is newer than the update, but a stale
    // download makes the tests stale too. In the third, node 2 was tested six hours ago and the
    // update came five hours ago, so one old test spoils the rest.
    const std::vector<Case> cases {
        { "updated 23 h ago, all tested since, one success", 23, { tested(1, 0, 2), tested(2, 80, 2) }, true, true },
        { "updated 25 h ago", 25, { tested(1, 50, 2) }, false, false },
        { "a member tested before the update", 5, { tested(1, 50, 2), tested(2, 50, 6) }, true, false },
        { "tested with a group's own URL", 5, { tested(1, 50, 2, u"http://127.0.0.1:9/x"_s) }, true, false },
        { "no usable member", 5, { expired }, true, false },
        { "update time in the future", -1, { tested(1, 50, 0) }, false, false },
    };
    for (const Case &c : cases) {
        std::vector<qint64> ids;
        for (const Node &node : c.nodes) {
            ids.push_back(node.id);
        }
        const NodeSubscription subscription = subscriptionOf(ids, c.updatedHoursAgo);
        EXPECT_EQ(subscriptionUpdateIsFresh(subscription, kNow), c.updateFresh) << c.name;
        EXPECT_EQ(subscriptionTestsAreFresh(subscription, c.nodes, kNow), c.testsFresh) << c.name;
    }
}

TEST(SubscriptionCandidates, FastestFreshSuccessesOfUsableMembersFirst)
{
    // With 10 ms it would come first if its status did not rule it out.
    Node disabled = tested(5, 10, 1);
    disabled.status = NodeStatus::disabled;
    const std::vector<Node> nodes { tested(1, 90, 1), tested(2, 0, 1), tested(3, 40, 30), tested(4, 40, 1), disabled,
        tested(6, 40, 1), tested(9, 5, 1) };
    // Node 2 failed and node 3 was tested 30 hours ago, before the update, so both drop out along
    // with 5 and 9. Nodes 4 and 6 tie at 40 ms and come before node 1 with 90. The list names 6
    // before 4, so the tie is not settled by its order.
    const NodeSubscription subscription = subscriptionOf({ 6, 5, 4, 3, 2, 1 }, 2); // 9 is not listed

    std::vector<qint64> order;
    for (const Node &node : orderedSubscriptionCandidates(subscription, nodes, kNow)) {
        order.push_back(node.id);
    }
    EXPECT_EQ(order, (std::vector<qint64> { 4, 6, 1 }));
    // Failed and stale nodes still count as members: 1, 2, 3, 4 and 6.
    EXPECT_EQ(subscriptionMembers(subscription, nodes).size(), 5u) << "every listed node but the disabled one";
}

TEST(SubscriptionCandidates, TestingProgressStep)
{
    // The step is 1 even for a count of 0, so it can serve as a divisor. A step of 3 cuts 120 into
    // 40 parts, and 64 cuts 10000 into about 156.
    EXPECT_EQ(subscriptionTestProgressStep(0), 1);
    EXPECT_EQ(subscriptionTestProgressStep(10), 1);
    EXPECT_EQ(subscriptionTestProgressStep(120), 3);
    EXPECT_EQ(subscriptionTestProgressStep(10000), 64);
}

// The walk over fake operations: each candidate's outcome by id, and a trace of the calls.
struct Walk {
    std::map<qint64, int> delays; // verify result per connected node; absent: the connect fails
    std::set<qint64> ineligible;
    std::optional<qint64> supersedeAt; // the run becomes superseded once this node is connected
    bool current = true;
    std::optional<qint64> connected;
    QStringList trace;

    // The callbacks keep a pointer to this Walk, so it must stay in place until the run has ended.
    SubscriptionCandidateOperations operations()
    {
        SubscriptionCandidateOperations ops;
        ops.isCurrent = [this] { return current; };
        ops.reportAttempt = [this](int number, int count) { trace << u"attempt %1/%2"_s.arg(number).arg(count); };
        ops.reportFailure = [this](const Node &node, const QString &) { trace << u"failed %1"_s.arg(node.id); };
        // The node is taken by value because a coroutine keeps a copy of such a parameter, while a
        // reference could outlive its target.
        ops.recordResult = [this](Node node, qint64 latency) -> QCoro::Task<> {
            trace << u"record %1=%2"_s.arg(node.id).arg(latency);
            co_return;
        };
        ops.connectCandidate = [this](Node node) -> QCoro::Task<> {
            // A missing id throws before connected is set, so a failed start leaves no node marked
            // as running.
            if (!delays.count(node.id)) {
                throw std::runtime_error("core did not start");
            }
            connected = node.id;
            // An empty supersedeAt equals no id. The run is superseded after the node is
            // connected, which leaves a running core for it to clean up.
            if (supersedeAt == node.id) {
                current = false;
            }
            co_return;
        };
        ops.isEligible = [this](const Node &node) { return !ineligible.count(node.id); };
        ops.stopCore = [this]() -> QCoro::Task<> {
            trace << u"stop"_s;
            connected.reset();
            co_return;
        };
        // Needs a connected node, so it may run after a successful connectCandidate and before the
        // next stopCore.
        ops.verifyEgress = [this]() -> QCoro::Task<int> { co_return delays.at(*connected); };
        return ops;
    }
};

std::vector<Node> candidates(std::initializer_list<qint64> ids)
{
    std::vector<Node> nodes;
    for (const qint64 id : ids) {
        nodes.push_back(tested(id, 10, 1));
    }
    return nodes;
}

TEST(SubscriptionCandidateWalk, FailedStartsAndDeadExitsMoveOnToTheFirstNodeThatPasses)
{
    Walk walk;
    walk.delays = { { 2, 0 }, { 3, 70 }, { 4, 30 } }; // 1 does not start, 2 carries nothing
    walk.ineligible = { 5 };
    const std::optional<Node> winner
        = runTask(connectSubscriptionCandidates(candidates({ 5, 1, 2, 3, 4 }), walk.operations()));
    ASSERT_TRUE(winner);
    EXPECT_EQ(winner->id, 3);
    EXPECT_EQ(walk.connected, 3) << "the winner stays connected";
    // Node 5 is not eligible: it uses up number 1 without a report, so the trace starts at 2/5. A
    // stop comes before each connect. Node 1 gives both a failure and a 0, while node 2 connects
    // and gives just the 0. Node 4 is not tried although 30 is less than 70, because the first
    // node that passes wins.
    EXPECT_EQ(walk.trace,
        (QStringList { u"attempt 2/5"_s, u"stop"_s, u"failed 1"_s, u"record 1=0"_s, u"attempt 3/5"_s, u"stop"_s,
            u"record 2=0"_s, u"attempt 4/5"_s, u"stop"_s, u"record 3=70"_s }));
}

TEST(SubscriptionCandidateWalk, NoWinnerStopsTheCoreAndSupersededRunsRecordNothing)
{
    Walk none;
    none.delays = { { 1, 0 } };
    EXPECT_FALSE(runTask(connectSubscriptionCandidates(candidates({ 1 }), none.operations())));
    // The second stop ends the core of node 1, which connected but carried nothing and has no next
    // candidate to replace it.
    EXPECT_EQ(none.trace, (QStringList { u"attempt 1/1"_s, u"stop"_s, u"record 1=0"_s, u"stop"_s }));
    EXPECT_FALSE(none.connected);

    Walk superseded;
    superseded.delays = { { 1, 40 } };
    superseded.supersedeAt = 1;
    EXPECT_FALSE(runTask(connectSubscriptionCandidates(candidates({ 1, 2 }), superseded.operations())));
    // The first stop precedes the connect and the second follows the loss of the run. Node 1 would
    // have passed with 40 but is not recorded, and node 2 is not attempted.
    EXPECT_EQ(superseded.trace, (QStringList { u"attempt 1/2"_s, u"stop"_s, u"stop"_s }));
    EXPECT_FALSE(superseded.connected) << "a superseded run leaves no core of its own running";
}

} // namespace
} // namespace vesk
