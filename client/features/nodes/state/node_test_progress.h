#pragma once

#include "client/core/state/notifier.h"

#include <optional>

namespace vesk {

// What a user-started node test measures: both (ping, then connection), ping only or connection only.
enum class NodeTestMode { both, ping, connection };

// How a test with progress ended: it ran; none of the asked-for nodes is in the store (nothing ran); or
// another test was running (nothing ran). Callers that wait for their own test tell the three apart.
enum class NodeTestRun { tested, noNodes, busy };

// The one shared progress of the user-started node test. The counts are the last published values
// (see shouldPublishTestProgress), not every finished node.
struct NodeTestProgress {
    int total = 0;
    int pingCompleted = 0;
    int connectionCompleted = 0;
    bool isRunning = false;
    NodeTestMode mode = NodeTestMode::both;

    // Only the counts and the running flag change on a copy; total and mode stay.
    struct Changes {
        std::optional<int> pingCompleted {};
        std::optional<int> connectionCompleted {};
        std::optional<bool> isRunning {};
    };
    NodeTestProgress copyWith(const Changes &changes) const;

    // Finished share within 0..1: both counts over twice the total in mode both, over the total
    // otherwise; 0 when there is nothing to test.
    double fraction() const;

    bool operator==(const NodeTestProgress &) const = default;
};

// Whether a test that has finished `completed` of `total` nodes publishes its progress now: always at
// the end, otherwise every (total + 49) / 50 nodes, that step kept within 1..64. So observers hear about
// 50 reports per phase up to about 3200 nodes and one per 64 nodes beyond, never one per node.
bool shouldPublishTestProgress(int completed, int total);

using NodeTestProgressNotifier = ValueNotifier<NodeTestProgress>;

} // namespace vesk
