#include "client/features/policy/config/proxy_sections.h"

#include "client/core/mihomo/node_probe_url.h"
#include "client/features/policy/config/core_config_constants.h"
#include "client/features/policy/config/outbound_names.h"

#include <cstdint>
#include <optional>
#include <unordered_set>

namespace vesk::core_config {
namespace {

// Names go into several lists (their proxy entry, "Proxy", "Auto", "Fallback" and the node groups),
// so each is held in its JSON form, quoted once.
using QuotedNames = std::vector<std::string>;

void writeNameList(DocumentWriter &writer, const QuotedNames &names)
{
    writer.beginArray();
    for (const std::string &name : names) {
        writer.quoted(name);
    }
    writer.endArray();
}

void writeNodeGroup(DocumentWriter &writer, const NodeGroup &group, const std::string &quotedName,
    const std::vector<std::size_t> &members, const QuotedNames &proxyNames)
{
    writer.beginObject();
    writer.key("name");
    writer.quoted(quotedName);
    writer.key("type");
    writer.string(toUtf8(nodeGroupStrategyCoreType(group.strategy)));
    writer.key("proxies");
    writer.beginArray();
    for (const std::size_t member : members) {
        writer.quoted(proxyNames[member]);
    }
    writer.endArray();
    writer.key("url");
    writer.string(toUtf8(group.healthCheckUrl));
    writer.key("timeout");
    writer.integer(8000);
    writer.key("max-failed-times");
    writer.integer(2);
    // The group keeps what the user typed; the core is never handed a test interval below 1 s or a
    // negative tolerance, which it would reject or misread: the defaults stand in for them.
    const NodeGroup defaults;
    writer.key("interval");
    writer.integer(group.interval >= 1 ? group.interval : defaults.interval);
    writer.key("lazy");
    writer.boolean(true);
    if (group.strategy == NodeGroupStrategy::leastPing) {
        writer.key("tolerance");
        writer.integer(group.tolerance >= 0 ? group.tolerance : defaults.tolerance);
    } else if (group.strategy == NodeGroupStrategy::loadBalance) {
        writer.key("strategy");
        writer.string("consistent-hashing");
    }
    writer.endObject();
}

// The groups to write: the given ones, then the selected group unless one of them has its id (that
// one then stands for it).
struct GroupList {
    std::vector<const NodeGroup *> groups;
    const NodeGroup *standsForSelected = nullptr;
};

GroupList groupList(const YamlBuildInput &input)
{
    GroupList list;
    list.groups.reserve(input.nodeGroups.size() + 1);
    const NodeGroup *selected = input.selectedNodeGroup ? &*input.selectedNodeGroup : nullptr;
    for (const NodeGroup &group : input.nodeGroups) {
        list.groups.push_back(&group);
        if (selected && !list.standsForSelected && selected->id && group.id == selected->id) {
            list.standsForSelected = &group;
        }
    }
    if (selected && !list.standsForSelected) {
        list.groups.push_back(selected);
        list.standsForSelected = selected;
    }
    return list;
}

// One of the two groups the core tests by itself ("Auto", "Fallback") over every proxy, lazily.
void writeAutomaticGroup(DocumentWriter &writer, const std::string &quotedName, std::string_view type,
    const std::string &testUrl, qint64 interval, std::optional<qint64> tolerance, const QuotedNames &proxyNames)
{
    writer.beginObject();
    writer.key("name");
    writer.quoted(quotedName);
    writer.key("type");
    writer.string(type);
    writer.key("url");
    writer.string(testUrl);
    writer.key("interval");
    writer.integer(interval);
    if (tolerance) {
        writer.key("tolerance");
        writer.integer(*tolerance);
    }
    writer.key("lazy");
    writer.boolean(true);
    writer.key("proxies");
    writeNameList(writer, proxyNames);
    writer.endObject();
}

std::size_t referredIdCount(const YamlBuildInput &input)
{
    std::size_t count = 2; // the selected node and the front proxy
    for (const NodeGroup &group : input.nodeGroups) {
        count += group.nodeIds.size();
    }
    return count + (input.selectedNodeGroup ? input.selectedNodeGroup->nodeIds.size() : 0);
}

} // namespace

UsableNodes::UsableNodes(const YamlBuildInput &input)
    : placeOfId(referredIdCount(input))
{
    nodes.reserve(input.nodes.size());
    entries.reserve(input.nodes.size());
    for (const NodeGroup &group : input.nodeGroups) {
        for (const qint64 id : group.nodeIds) {
            placeOfId.want(id);
        }
    }
    if (input.selectedNodeGroup) {
        for (const qint64 id : input.selectedNodeGroup->nodeIds) {
            placeOfId.want(id);
        }
    }
    if (input.selectedNodeId) {
        placeOfId.want(*input.selectedNodeId);
    }
    if (input.frontProxyNodeId) {
        placeOfId.want(*input.frontProxyNodeId);
    }
}

void UsableNodes::add(const Node &node, std::shared_ptr<const TranslatedEntry> entry)
{
    // Of several nodes with one id the first counts, as everywhere members are resolved.
    placeOfId.offer(node.id, static_cast<std::uint32_t>(nodes.size()));
    nodes.push_back(&node);
    entries.push_back(std::move(entry));
}

void writeProxySections(
    DocumentWriter &document, const YamlBuildInput &input, const UsableNodes &usable, std::size_t roomAfter)
{
    OutboundNames names;
    names.reserve(usable.nodes.size() + input.nodeGroups.size() + 1);
    const std::size_t count = usable.nodes.size();

    // The nodes' unique names come first: they depend on the names alone, and the front proxy's name
    // is needed while the entries are written.
    std::vector<std::string> nodeNames;
    nodeNames.reserve(count);
    for (const Node *node : usable.nodes) {
        nodeNames.push_back(names.take(node->name));
    }
    const auto indexOf = [&usable](qint64 id) { return usable.placeOfId.find(id); };

    // Front proxy: every exit node other than the front node itself is reached through it.
    std::string frontName;
    std::unordered_set<qint64> behindFront;
    if (input.frontProxyNodeId) {
        if (const std::optional<std::uint32_t> front = indexOf(*input.frontProxyNodeId)) {
            frontName = nodeNames[*front];
            if (input.selectedNodeGroup) {
                behindFront.insert(input.selectedNodeGroup->nodeIds.begin(), input.selectedNodeGroup->nodeIds.end());
            } else if (input.selectedNodeId) {
                behindFront.insert(*input.selectedNodeId);
            }
            behindFront.erase(*input.frontProxyNodeId);
        }
    }

    // Each entry's text and its name, the name again in "Proxy", "Auto" and "Fallback" and in the groups that
    // list it (quotes, separators and indents included); escapes in names are rare.
    std::size_t room = roomAfter + 4096;
    for (std::size_t i = 0; i < count; ++i) {
        const TranslatedEntry &translated = *usable.entries[i];
        room += translated.beforeName.size() + translated.afterName.size() + 8 + 4 * (nodeNames[i].size() + 12);
    }
    for (const NodeGroup &group : input.nodeGroups) {
        room += 256 + 24 * group.nodeIds.size();
    }
    document.reserve(room);

    // Proxies: the translator's entry of each usable node, renamed in place to its unique name,
    // written as soon as it is made.
    QuotedNames proxyNames;
    proxyNames.reserve(count);
    document.key("proxies");
    document.beginArray();
    const std::string quotedFront = frontName.empty() ? std::string() : quotedText(frontName);
    for (std::size_t i = 0; i < count; ++i) {
        const TranslatedEntry &translated = *usable.entries[i];
        proxyNames.push_back(quotedText(nodeNames[i]));
        const bool dialed = !behindFront.empty() && behindFront.count(usable.nodes[i]->id) != 0;
        if (translated.value) {
            Json entry = *translated.value;
            entry["name"] = std::move(nodeNames[i]);
            if (dialed) {
                entry["dialer-proxy"] = frontName;
            }
            document.value(entry);
        } else if (dialed) {
            // The front proxy goes in as the entry's last member, where the translator's entry would get it.
            const std::string_view after = translated.afterName;
            const std::size_t close = after.rfind('\n');
            document.preformatted({ translated.beforeName, proxyNames.back(), after.substr(0, close), ",",
                translated.memberIndent, "\"dialer-proxy\": ", quotedFront, after.substr(close) });
        } else {
            document.preformatted({ translated.beforeName, proxyNames.back(), translated.afterName });
        }
    }
    document.endArray();

    // Node groups: each keeps its members with a usable node, once each, and gets an entry only when
    // one is left.
    const GroupList list = groupList(input);
    QuotedNames groupNames;
    const std::string *primaryTarget = nullptr;
    std::vector<std::size_t> members;
    // The group number at which a proxy was last listed: repeats of a member id are dropped.
    std::vector<std::uint32_t> listedIn(count, 0);
    std::uint32_t groupNumber = 0;
    groupNames.reserve(list.groups.size());
    document.key("proxy-groups");
    document.beginArray();
    for (const NodeGroup *group : list.groups) {
        ++groupNumber;
        members.clear();
        for (const qint64 id : group->nodeIds) {
            const std::optional<std::uint32_t> member = indexOf(id);
            if (member && listedIn[*member] != groupNumber) {
                listedIn[*member] = groupNumber;
                members.push_back(*member);
            }
        }
        if (members.empty()) {
            continue;
        }
        groupNames.push_back(quotedText(names.take(group->name)));
        writeNodeGroup(document, *group, groupNames.back(), members, proxyNames);
        if (group == list.standsForSelected) {
            primaryTarget = &groupNames.back(); // reserved above: the address stays
        }
    }
    if (!input.selectedNodeGroup && input.selectedNodeId) {
        if (const std::optional<std::uint32_t> selected = indexOf(*input.selectedNodeId)) {
            primaryTarget = &proxyNames[*selected];
        }
    }

    // The main select group: the primary target first, then every group and every proxy, once each.
    // All these names are unique, so the primary target is the one name that could come twice.
    const std::string autoName = quotedText(toUtf8(autoGroupName()));
    const std::string fallbackName = quotedText(toUtf8(fallbackGroupName()));
    document.beginObject();
    document.key("name");
    document.string(toUtf8(proxyGroupName()));
    document.key("type");
    document.string("select");
    document.key("proxies");
    document.beginArray();
    if (primaryTarget) {
        document.quoted(*primaryTarget);
    }
    for (const QuotedNames *nameList : { &groupNames, &proxyNames }) {
        for (const std::string &name : *nameList) {
            if (&name != primaryTarget) {
                document.quoted(name);
            }
        }
    }
    document.quoted(autoName);
    document.quoted(fallbackName);
    document.endArray();
    document.endObject();

    const std::string testUrl = toUtf8(defaultNodeProbeUrl());

    writeAutomaticGroup(document, autoName, "url-test", testUrl, 300, 50, proxyNames);
    writeAutomaticGroup(document, fallbackName, "fallback", testUrl, 60, std::nullopt, proxyNames);

    document.endArray();
}

} // namespace vesk::core_config
