/*
 * Works out what a core configuration has to contain and supplies a few small values around it. A
 * scope is gathered from the names that process rules target, the runtime group, the exit node and
 * the front proxy. The group signature condenses a group and its resolved members into one string
 * that can be compared. The remaining functions give a one-rule policy and draw loopback ports,
 * trying again when a draw is unusable. No state is kept between calls.
 */
#include "client/features/connect/controller/connection_scope.h"

#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/features/node_groups/models/node_group_strategy.h"

#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>

#include <algorithm>

namespace vesk {

ConnectionConfigurationScope buildConnectionConfigurationScope(const std::vector<NodeGroup> &groups,
    const std::vector<Node> &nodes, std::optional<qint64> frontProxyNodeId, const std::vector<ProcessRule> &rules,
    const std::optional<NodeGroup> &runtimeGroup, const std::optional<Node> &node)
{
    // Targets are matched by name against groups and nodes alike, so a rule naming "A" pulls in a
    // group called "A" as well as nodes called "A".
    std::set<QString> targets;
    for (const ProcessRule &rule : rules) {
        if (!rule.enabled || rule.action != ProcessRuleAction::proxy || !rule.targetProxy) {
            continue;
        }
        const QString target = rule.targetProxy->trimmed();
        if (!target.isEmpty()) {
            targets.insert(target);
        }
    }

    ConnectionConfigurationScope scope;
    for (const NodeGroup &group : groups) {
        // The runtime group must have an id here: comparing two empty ids would match unsaved
        // groups in the list.
        const bool isRuntime = runtimeGroup && runtimeGroup->id && group.id == runtimeGroup->id;
        if (isRuntime || targets.count(group.name) > 0) {
            scope.groups.push_back(group);
        }
    }

    std::set<qint64> wanted;
    if (node) {
        wanted.insert(node->id);
    }
    // Members are taken from the runtime group itself, so they are wanted even when `groups` does
    // not contain it.
    if (runtimeGroup) {
        wanted.insert(runtimeGroup->nodeIds.begin(), runtimeGroup->nodeIds.end());
    }
    for (const NodeGroup &group : scope.groups) {
        wanted.insert(group.nodeIds.begin(), group.nodeIds.end());
    }
    for (const Node &candidate : nodes) {
        if (targets.count(candidate.name) > 0) {
            wanted.insert(candidate.id);
        }
    }
    if (frontProxyNodeId) {
        wanted.insert(*frontProxyNodeId);
    }
    for (const Node &candidate : nodes) {
        if (wanted.count(candidate.id) > 0) {
            scope.nodes.push_back(candidate);
        }
    }
    return scope;
}

QString nodeGroupSignature(const NodeGroup &group, const std::vector<Node> &nodes)
{
    QStringList memberIds;
    for (qint64 id : group.nodeIds) {
        memberIds << QString::number(id);
    }
    QStringList links;
    for (const Node &member : group.resolveMembers(nodes)) {
        links << member.link;
    }
    // A group with id 7 and members 3 and 5 gives "7:<strategy>:<url>:3,5:<links>"; without an id
    // the first field is empty. Reordering the members changes the signature.
    return QStringList { group.id ? QString::number(*group.id) : QString(), nodeGroupStrategyKey(group.strategy),
        group.healthCheckUrl, memberIds.join(QLatin1Char(',')), links.join(QLatin1Char('|')) }
        .join(QLatin1Char(':'));
}

Policy fallbackConnectionPolicy()
{
    Policy policy;
    policy.name = AppI18n::pickCurrent(QStringLiteral("Default proxy"), QStringLiteral("默认代理"));
    policy.emoji = QStringLiteral("⚡");
    policy.isBuiltin = false;
    policy.rules.push_back(Rule(RuleAction::proxy, RuleType::match, QString()));
    return policy;
}

qint64 drawLoopbackPort()
{
    QTcpServer server;
    server.setMaxPendingConnections(0);
    if (!server.listen(QHostAddress(QHostAddress::LocalHost), 0)) {
        return 0;
    }
    const qint64 port = server.serverPort();
    server.close();
    return port;
}

qint64 availableSpeedTestPort(
    qint64 mixedPort, qint64 controllerPort, const std::set<qint64> &exclude, const std::function<qint64()> &draw)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const qint64 port = draw ? draw() : drawLoopbackPort();
        // A failed draw (0) uses up an attempt just as a collision does: with mixed port 8000, the
        // draws 0, 8000, 51000 return 51000 on the third attempt.
        if (port > 0 && port != mixedPort && port != controllerPort && exclude.count(port) == 0) {
            return port;
        }
    }
    throw StateError(QStringLiteral("No local speed test port is available"));
}

} // namespace vesk
