#pragma once

#include "client/features/nodes/models/node.h"
#include "client/features/nodes/models/node_subscription.h"

#include <QDateTime>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace vesk {

// How long a subscription download, and a node's connection test, count as fresh.
inline constexpr qint64 kSubscriptionFreshnessMs = 24LL * 60 * 60 * 1000;

// The subscription has a last-update time that is not after `now` and less than 24 hours before it.
bool subscriptionUpdateIsFresh(const NodeSubscription &subscription, const QDateTime &now);

// The nodes, in node-list order, whose id the subscription lists and whose stored status is neither
// disabled nor expired.
std::vector<Node> subscriptionMembers(const NodeSubscription &subscription, const std::vector<Node> &nodes);

// The update is fresh, there is at least one member, and every member was tested with the default
// connectivity-check URL at a time not before the last update, not after `now` and less than 24 hours
// before it. Failed tests count as tested.
bool subscriptionTestsAreFresh(
    const NodeSubscription &subscription, const std::vector<Node> &nodes, const QDateTime &now);

// The members with a fresh successful connection test through the default URL, fastest first (ties:
// lower node id first).
std::vector<Node> orderedSubscriptionCandidates(
    const NodeSubscription &subscription, const std::vector<Node> &nodes, const QDateTime &now);

// How many test results pass between two testing-progress updates: ⌈total ÷ 50⌉ limited to 1..64.
int subscriptionTestProgressStep(int total);

// What the candidate walk needs from the controller. Every member must be set.
struct SubscriptionCandidateOperations {
    // The run has not been superseded and the controller still exists.
    std::function<bool()> isCurrent;
    // Attempt `number` (from 1) of `count` starts.
    std::function<void(int number, int count)> reportAttempt;
    // A candidate failed to start or to carry traffic (logged, not raised).
    std::function<void(const Node &node, const QString &error)> reportFailure;
    // The real-connection result of a tried candidate (0: failed).
    std::function<QCoro::Task<>(Node node, qint64 latency)> recordResult;
    // Makes the candidate the exit and starts the core with it.
    std::function<QCoro::Task<>(Node node)> connectCandidate;
    // The candidate may still be used (still listed, usable, not the front proxy, settings unchanged).
    std::function<bool(const Node &node)> isEligible;
    std::function<QCoro::Task<>()> stopCore;
    // The delay through the running core's exit, -1 when no core runs.
    std::function<QCoro::Task<int>()> verifyEgress;
    // A failure to connect that no node causes (administrator rights that cannot be had, no core program): it
    // ends the walk at once and nothing is recorded. May be empty: every failure is then the candidate's.
    std::function<bool(std::exception_ptr failure)> endsWalk {};
};

// Tries the candidates in order: each is connected and its egress proven; the first that carries traffic
// is returned and stays connected. Every tried candidate gets its result recorded, and the core is
// stopped between candidates and after the last failure. Returns none when no candidate passed or the
// run was superseded. Failures of recording or stopping are raised, and so is a failure that endsWalk names
// (nothing recorded for it).
QCoro::Task<std::optional<Node>> connectSubscriptionCandidates(
    std::vector<Node> candidates, SubscriptionCandidateOperations operations);

} // namespace vesk
