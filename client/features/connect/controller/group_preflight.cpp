/*
 * Ranks the members of a node group for a connect attempt, then builds the group that runs once
 * one of them has won. Both steps resolve the members from the same group and ask the same
 * freshness question about its health check URL, so with an equal `now` a member ranked as fresh
 * also counts as fresh for the running group.
 */
#include "client/features/connect/controller/group_preflight.h"

#include <algorithm>

namespace vesk {

QString groupPreflightLinkKey(qint64 groupId)
{
    return QStringLiteral("group_preflight_last_link_") + QString::number(groupId);
}

std::vector<Node> orderedNodeGroupCandidates(const NodeGroup &group, const std::vector<Node> &nodes,
    const std::optional<QString> &lastLink, const QDateTime &now)
{
    const std::vector<Node> members = group.resolveMembers(nodes);
    struct Ranked {
        int rank;
        std::size_t position;
        const Node *node;
    };
    // The entries point into `members`, which must stay alive and unchanged until the sorted nodes
    // are copied out.
    std::vector<Ranked> ranked;
    ranked.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Node &member = members[i];
        const bool fresh = member.hasFreshSuccessfulConnectionTest(now, group.healthCheckUrl);
        const bool lastWinner = lastLink && member.link == *lastLink;
        int rank = 0;
        if (fresh && lastWinner) {
            rank = 0;
        } else if (fresh) {
            rank = 1;
        } else if (lastWinner) {
            rank = 2;
        } else if (member.latencyMs > 0) {
            rank = 3;
        } else if (member.latencyMs < 0) {
            rank = 4;
        } else {
            rank = 5;
        }
        ranked.push_back({ rank, i, &member });
    }
    std::sort(ranked.begin(), ranked.end(), [](const Ranked &a, const Ranked &b) {
        if (a.rank != b.rank) {
            return a.rank < b.rank;
        }
        // Latency decides inside ranks 1 and 3 alone: fresh members at 80 and 120 ms come out 80
        // first, while two of rank 4 fall back to their positions. std::sort is not stable, so the
        // position is what keeps ties in member order.
        if ((a.rank == 1 || a.rank == 3) && a.node->latencyMs != b.node->latencyMs) {
            return a.node->latencyMs < b.node->latencyMs;
        }
        return a.position < b.position;
    });
    std::vector<Node> ordered;
    ordered.reserve(ranked.size());
    for (const Ranked &entry : ranked) {
        ordered.push_back(*entry.node);
    }
    return ordered;
}

NodeGroup fastPreflightRuntimeGroup(const NodeGroup &group, const std::vector<Node> &nodes, qint64 winnerId,
    const std::set<qint64> &failedIds, const QDateTime &now)
{
    // The winner goes in without a freshness or failure check; the loop skips it so its id is not
    // added again.
    std::vector<qint64> ids { winnerId };
    for (const Node &member : group.resolveMembers(nodes)) {
        if (member.id == winnerId) {
            continue;
        }
        if (member.hasFreshSuccessfulConnectionTest(now, group.healthCheckUrl) && failedIds.count(member.id) == 0) {
            ids.push_back(member.id);
        }
    }
    return group.copyWith({ .nodeIds = ids });
}

} // namespace vesk
