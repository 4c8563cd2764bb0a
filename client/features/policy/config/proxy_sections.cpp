#include "client/features/policy/config/proxy_sections.h"

#include "client/core/mihomo/node_probe_url.h"
#include "client/features/policy/config/core_config_constants.h"
#include "client/features/policy/config/outbound_names.h"
#include "client/features/policy/services/proxy_link_parser.h"

#include <QSet>

#include <unordered_map>
#include <unordered_set>

namespace vesk::core_config {
namespace {

Json textList(const QStringList &texts)
{
    Json list = Json::array();
    for (const QString &text : texts) {
        list.push_back(toUtf8(text));
    }
    return list;
}

// Appends `name` unless the list holds it already.
void appendOnce(QStringList &list, QSet<QString> &seen, const QString &name)
{
    if (!seen.contains(name)) {
        seen.insert(name);
        list.append(name);
    }
}

Json nodeGroupEntry(const NodeGroup &group, const QString &name, const QStringList &members)
{
    Json entry = Json::object();
    entry["name"] = toUtf8(name);
    entry["type"] = toUtf8(nodeGroupStrategyCoreType(group.strategy));
    entry["proxies"] = textList(members);
    entry["url"] = toUtf8(group.healthCheckUrl);
    entry["timeout"] = 8000;
    entry["max-failed-times"] = 2;
    entry["interval"] = group.interval;
    entry["lazy"] = true;
    if (group.strategy == NodeGroupStrategy::leastPing) {
        entry["tolerance"] = group.tolerance;
    } else if (group.strategy == NodeGroupStrategy::loadBalance) {
        entry["strategy"] = "consistent-hashing";
    }
    return entry;
}

} // namespace

std::vector<const Node *> usableNodes(const std::vector<Node> &nodes)
{
    std::vector<const Node *> usable;
    usable.reserve(nodes.size());
    for (const Node &node : nodes) {
        if (!node.link.trimmed().isEmpty()) {
            usable.push_back(&node);
        }
    }
    return usable;
}

ProxySections buildProxySections(const YamlBuildInput &input, const std::vector<const Node *> &usable)
{
    OutboundNames names;
    ProxySections sections;

    // Proxies: the translator's entry of each usable node, renamed in place to its unique name.
    QStringList proxyNames;
    proxyNames.reserve(static_cast<qsizetype>(usable.size()));
    // Of several nodes with one id the first counts, as everywhere members are resolved.
    std::unordered_map<qint64, QString> nameById;
    for (const Node *node : usable) {
        Json entry = ProxyLinkParser::parse(*node);
        const QString name = names.take(node->name);
        entry["name"] = toUtf8(name);
        sections.proxies.push_back(std::move(entry));
        proxyNames.append(name);
        nameById.try_emplace(node->id, name);
    }

    // Front proxy: every exit node other than the front node itself is reached through it.
    if (input.frontProxyNodeId) {
        const auto front = nameById.find(*input.frontProxyNodeId);
        if (front != nameById.end()) {
            std::unordered_set<qint64> exitIds;
            if (input.selectedNodeGroup) {
                exitIds.insert(input.selectedNodeGroup->nodeIds.begin(), input.selectedNodeGroup->nodeIds.end());
            } else if (input.selectedNodeId) {
                exitIds.insert(*input.selectedNodeId);
            }
            exitIds.erase(*input.frontProxyNodeId);
            const std::string frontName = toUtf8(front->second);
            for (std::size_t i = 0; i < usable.size(); ++i) {
                if (exitIds.count(usable[i]->id) != 0) {
                    sections.proxies[i]["dialer-proxy"] = frontName;
                }
            }
        }
    }

    // Node groups: the given ones, then the selected group unless one of them has its id.
    std::vector<const NodeGroup *> groups;
    groups.reserve(input.nodeGroups.size() + 1);
    const NodeGroup *selected = input.selectedNodeGroup ? &*input.selectedNodeGroup : nullptr;
    const NodeGroup *standsForSelected = nullptr;
    for (const NodeGroup &group : input.nodeGroups) {
        groups.push_back(&group);
        if (selected && !standsForSelected && selected->id && group.id == selected->id) {
            standsForSelected = &group;
        }
    }
    if (selected && !standsForSelected) {
        groups.push_back(selected);
        standsForSelected = selected;
    }

    QStringList groupNames;
    std::optional<QString> primaryTarget;
    for (const NodeGroup *group : groups) {
        QStringList members;
        QSet<QString> seen;
        for (const qint64 id : group->nodeIds) {
            if (const auto it = nameById.find(id); it != nameById.end()) {
                appendOnce(members, seen, it->second);
            }
        }
        if (members.isEmpty()) {
            continue;
        }
        const QString name = names.take(group->name);
        sections.groups.push_back(nodeGroupEntry(*group, name, members));
        groupNames.append(name);
        if (group == standsForSelected) {
            primaryTarget = name;
        }
    }
    if (!selected && input.selectedNodeId) {
        if (const auto it = nameById.find(*input.selectedNodeId); it != nameById.end()) {
            primaryTarget = it->second;
        }
    }

    // The main select group: the primary target first, then every group and every proxy, once each.
    QStringList mainMembers;
    QSet<QString> seen;
    if (primaryTarget) {
        appendOnce(mainMembers, seen, *primaryTarget);
    }
    for (const QString &name : std::as_const(groupNames)) {
        appendOnce(mainMembers, seen, name);
    }
    for (const QString &name : std::as_const(proxyNames)) {
        appendOnce(mainMembers, seen, name);
    }
    appendOnce(mainMembers, seen, autoGroupName());
    appendOnce(mainMembers, seen, fallbackGroupName());

    Json allProxies = textList(proxyNames);
    const std::string testUrl = toUtf8(defaultNodeProbeUrl());

    Json proxyGroup = Json::object();
    proxyGroup["name"] = toUtf8(proxyGroupName());
    proxyGroup["type"] = "select";
    proxyGroup["proxies"] = textList(mainMembers);
    sections.groups.push_back(std::move(proxyGroup));

    Json autoGroup = Json::object();
    autoGroup["name"] = toUtf8(autoGroupName());
    autoGroup["type"] = "url-test";
    autoGroup["url"] = testUrl;
    autoGroup["interval"] = 300;
    autoGroup["tolerance"] = 50;
    autoGroup["lazy"] = true;
    autoGroup["proxies"] = allProxies;
    sections.groups.push_back(std::move(autoGroup));

    Json fallbackGroup = Json::object();
    fallbackGroup["name"] = toUtf8(fallbackGroupName());
    fallbackGroup["type"] = "fallback";
    fallbackGroup["url"] = testUrl;
    fallbackGroup["interval"] = 60;
    fallbackGroup["lazy"] = true;
    fallbackGroup["proxies"] = std::move(allProxies); // the last use
    sections.groups.push_back(std::move(fallbackGroup));

    return sections;
}

} // namespace vesk::core_config
