#pragma once

#include "client/features/node_groups/models/node_group.h"
#include "client/features/nodes/models/node.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <set>
#include <vector>

namespace vesk {

// The settings key of a group's last preflight winner (its share link): the prefix and the group id.
QString groupPreflightLinkKey(qint64 groupId);

// The order in which a node group's members are tried before a connect: members with a fresh successful
// test for the group's URL (the last winner first, then by latency), then the last winner, members
// with an older success (by latency), never-tested members and finally members whose last test failed;
// remaining ties keep the member order. `now` is UTC.
std::vector<Node> orderedNodeGroupCandidates(const NodeGroup &group, const std::vector<Node> &nodes,
    const std::optional<QString> &lastLink, const QDateTime &now);

// The group handed to the core: the winner first, then the other members that have a fresh successful
// test for the group's URL and did not fail in this preflight, in member order. Everything else of the
// group is kept, its id included.
NodeGroup fastPreflightRuntimeGroup(const NodeGroup &group, const std::vector<Node> &nodes, qint64 winnerId,
    const std::set<qint64> &failedIds, const QDateTime &now);

} // namespace vesk
