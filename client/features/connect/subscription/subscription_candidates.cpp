/*
 * Chooses which nodes of a subscription to try and walks through them until one carries traffic.
 * The upper functions are plain filters over node lists and a given time: membership, freshness of
 * the update and its tests, and the order by latency. connectSubscriptionCandidates takes such an
 * ordered list and works only through the operations passed to it. Because each wait lets
 * something else take over, it asks isCurrent again after waiting and gives up with no result once
 * that is false.
 */
#include "client/features/connect/subscription/subscription_candidates.h"

#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/node_probe_url.h"

#include <algorithm>
#include <exception>
#include <set>

namespace vesk {

namespace {

bool isUsableMember(const Node &node)
{
    return node.status != NodeStatus::disabled && node.status != NodeStatus::expired;
}

// Not after `now` and less than 24 hours before it.
bool isWithinFreshness(const QDateTime &time, const QDateTime &now)
{
    // Negative when `time` lies after `now`, as after the clock was set back; such a time counts
    // as stale.
    const qint64 age = time.msecsTo(now);
    return age >= 0 && age < kSubscriptionFreshnessMs;
}

} // namespace

bool subscriptionUpdateIsFresh(const NodeSubscription &subscription, const QDateTime &now)
{
    return subscription.updatedAt && isWithinFreshness(*subscription.updatedAt, now);
}

std::vector<Node> subscriptionMembers(const NodeSubscription &subscription, const std::vector<Node> &nodes)
{
    // The set only answers membership, so duplicate ids do no harm, ids without a node are
    // ignored, and the result keeps the order of `nodes`.
    const std::set<qint64> ids(subscription.nodeIds.begin(), subscription.nodeIds.end());
    std::vector<Node> members;
    for (const Node &node : nodes) {
        if (ids.count(node.id) && isUsableMember(node)) {
            members.push_back(node);
        }
    }
    return members;
}

bool subscriptionTestsAreFresh(
    const NodeSubscription &subscription, const std::vector<Node> &nodes, const QDateTime &now)
{
    if (!subscriptionUpdateIsFresh(subscription, now)) {
        return false;
    }
    const std::vector<Node> members = subscriptionMembers(subscription, nodes);
    // Needed because all_of is true for an empty range: a subscription without usable members
    // would count as tested.
    if (members.empty()) {
        return false;
    }
    const QString url = defaultNodeProbeUrl();
    // Asks only whether each member was tested, not whether it passed. A test at 09:00 does not
    // count after an update at 10:00, nor does one against another probe URL. Reading updatedAt
    // relies on the check at the top.
    return std::all_of(members.begin(), members.end(), [&](const Node &node) {
        return node.connectionTestedAt && node.connectionTestUrl == url
            && *node.connectionTestedAt >= *subscription.updatedAt && isWithinFreshness(*node.connectionTestedAt, now);
    });
}

std::vector<Node> orderedSubscriptionCandidates(
    const NodeSubscription &subscription, const std::vector<Node> &nodes, const QDateTime &now)
{
    std::vector<Node> candidates;
    for (const Node &node : subscriptionMembers(subscription, nodes)) {
        if (node.hasFreshSuccessfulConnectionTest(now)) {
            candidates.push_back(node);
        }
    }
    // The id breaks ties, so equal latencies give the same order each time; std::sort alone does
    // not promise that.
    std::sort(candidates.begin(), candidates.end(), [](const Node &left, const Node &right) {
        if (left.latencyMs != right.latencyMs) {
            return left.latencyMs < right.latencyMs;
        }
        return left.id < right.id;
    });
    return candidates;
}

int subscriptionTestProgressStep(int total)
{
    // Rounds up to keep a run at about 50 reports: 50 gives 1, 51 gives 2 and 1000 gives 20. Above
    // 3200 the limit of 64 holds, so reports grow more numerous.
    const int step = total <= 0 ? 1 : (total + 49) / 50;
    return std::clamp(step, 1, 64);
}

QCoro::Task<std::optional<Node>> connectSubscriptionCandidates(
    std::vector<Node> candidates, SubscriptionCandidateOperations operations)
{
    const int count = static_cast<int>(candidates.size());
    for (int index = 0; index < count; ++index) {
        const Node &candidate = candidates[static_cast<std::size_t>(index)];
        if (!operations.isCurrent()) {
            co_return std::nullopt;
        }
        if (!operations.isEligible(candidate)) {
            continue;
        }
        // Counts positions in the list, so skipped candidates leave gaps in the numbers.
        operations.reportAttempt(index + 1, count);
        co_await operations.stopCore();
        if (!operations.isCurrent()) {
            co_return std::nullopt;
        }

        // The outcome is carried out of the try block in these variables because a coroutine
        // cannot co_await inside a catch handler.
        qint64 latency = 0;
        std::optional<QString> failure;
        std::exception_ptr notTheNodes;
        try {
            Node attempt = candidate;
            co_await operations.connectCandidate(std::move(attempt));
            if (!operations.isCurrent()) {
                co_await operations.stopCore();
                co_return std::nullopt;
            }
            latency = co_await operations.verifyEgress();
        } catch (...) {
            const std::exception_ptr caught = std::current_exception();
            // endsWalk is optional; without it, every error counts against the candidate and the
            // walk goes on.
            if (operations.endsWalk && operations.endsWalk(caught)) {
                notTheNodes = caught;
            } else {
                failure = errorText(caught);
            }
        }
        if (notTheNodes) {
            // Every further candidate would fail the same way, and none of them is to blame.
            std::rethrow_exception(notTheNodes);
        }
        if (failure) {
            if (operations.isCurrent()) {
                operations.reportFailure(candidate, *failure);
            }
            latency = 0;
        }

        // From here the core may be running with this candidate, so leaving without success stops
        // it first.
        if (!operations.isCurrent()) {
            co_await operations.stopCore();
            co_return std::nullopt;
        }
        // Eligibility may have changed during the attempt; the result is then not recorded.
        if (!operations.isEligible(candidate)) {
            co_await operations.stopCore();
            continue;
        }
        Node tried = candidate;
        // Anything below 1 is recorded as 0, the value for a failed attempt, and the walk moves
        // on.
        const qint64 recorded = latency < 1 ? 0 : latency;
        co_await operations.recordResult(std::move(tried), recorded);
        if (!operations.isCurrent()) {
            co_await operations.stopCore();
            co_return std::nullopt;
        }
        // Success leaves the core running on this node.
        if (latency > 0) {
            co_return candidate;
        }
    }
    // Inside the loop the next round stops the core; after the last candidate this does it.
    if (operations.isCurrent()) {
        co_await operations.stopCore();
    }
    co_return std::nullopt;
}

} // namespace vesk
