/*
 * Holds the proxies, groups and built-in outbounds of the loaded configuration and works out which
 * member each group currently uses. Loading replaces the entries and their name index; selections
 * and recorded delays then steer the choice, which the chain, the delay plan and the JSON views
 * all follow. Public methods that touch this state take the one mutex and hand over to the helpers
 * ending in Locked, which expect it to be held already. The mutex is not recursive, so a helper
 * must not call a public method that locks.
 */
#include "tools/standin-core/outbounds.h"

#include <algorithm>
#include <climits>

namespace vesk::standin {

namespace {

// Bounds the recursion through nested groups, which could otherwise run forever when groups list
// each other.
constexpr int kMaxDepth = 32;
constexpr std::size_t kHistoryLength = 10;

// The lookup ignores case through toLower; a type missing from the table keeps its spelling apart
// from a capital first letter, so "foo" is shown as "Foo".
std::string proxyTypeName(const std::string &type)
{
    static const std::map<std::string, std::string> names = {
        { "ss", "Shadowsocks" },
        { "ssr", "ShadowsocksR" },
        { "vmess", "Vmess" },
        { "vless", "Vless" },
        { "trojan", "Trojan" },
        { "hysteria", "Hysteria" },
        { "hysteria2", "Hysteria2" },
        { "tuic", "Tuic" },
        { "wireguard", "WireGuard" },
        { "socks5", "Socks5" },
        { "http", "Http" },
        { "snell", "Snell" },
        { "ssh", "Ssh" },
    };
    const auto found = names.find(toLower(type));
    if (found != names.end()) {
        return found->second;
    }
    std::string name = type;
    if (!name.empty()) {
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    }
    return name;
}

std::string groupTypeName(GroupKind kind)
{
    switch (kind) {
    case GroupKind::Select:
        return "Selector";
    case GroupKind::UrlTest:
        return "URLTest";
    case GroupKind::Fallback:
        return "Fallback";
    case GroupKind::LoadBalance:
        return "LoadBalance";
    }
    return "Selector";
}

} // namespace

Outbounds::Outbounds(const Behaviour &behaviour)
    : m_behaviour(behaviour)
{ }

// Builds the new entries and the default target in local variables first, then swaps everything in
// under one lock, so other threads see either the old configuration or the new one and never a
// mixture.
void Outbounds::load(const CoreConfig &config)
{
    std::vector<Entry> entries;
    for (const ProxyEntry &proxy : config.proxies) {
        Entry entry;
        entry.name = proxy.name;
        entry.displayType = proxyTypeName(proxy.type);
        entry.udp = proxy.udp;
        entry.server = proxy.server;
        entry.port = proxy.port;
        entries.push_back(std::move(entry));
    }
    for (const GroupEntry &group : config.groups) {
        Entry entry;
        entry.name = group.name;
        entry.group = true;
        entry.kind = group.kind;
        entry.members = group.members;
        entry.displayType = groupTypeName(group.kind);
        entry.udp = true;
        entry.url = group.url;
        entry.tolerance = group.tolerance;
        entries.push_back(std::move(entry));
    }
    // The built-ins go in last, so on a name clash the index built below points to them and not to
    // a configured entry.
    entries.push_back({ "DIRECT", false, GroupKind::Select, {}, "Direct", true, "", 0, "", 0 });
    entries.push_back({ "REJECT", false, GroupKind::Select, {}, "Reject", true, "", 0, "", 0 });
    entries.push_back({ "REJECT-DROP", false, GroupKind::Select, {}, "RejectDrop", true, "", 0, "", 0 });

    std::string defaultTarget = "DIRECT";
    // Only groups are looked at here: a plain proxy called "Proxy" does not become the default,
    // and the MATCH rules decide instead.
    const bool hasProxyGroup = std::any_of(
        config.groups.begin(), config.groups.end(), [](const GroupEntry &group) { return group.name == "Proxy"; });
    if (hasProxyGroup) {
        defaultTarget = "Proxy";
    } else {
        for (const RuleEntry &rule : config.rules) {
            if (rule.type == "MATCH") {
                defaultTarget = rule.target;
                break;
            }
        }
    }

    std::lock_guard lock(m_mutex);
    m_entries = std::move(entries);
    m_index.clear();
    // For duplicate names the later position overwrites the earlier one, so the last entry wins a
    // lookup.
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        m_index[m_entries[i].name] = i;
    }
    std::map<std::string, std::string> selected;
    // Selections are rebuilt from the new entries, which drops those of groups that are gone or no
    // longer of the select kind. An old choice survives only if the group still lists that member;
    // otherwise the group returns to its first one.
    for (const Entry &entry : m_entries) {
        if (!entry.group || entry.kind != GroupKind::Select) {
            continue;
        }
        const auto previous = m_selected.find(entry.name);
        const bool keep = previous != m_selected.end()
            && std::find(entry.members.begin(), entry.members.end(), previous->second) != entry.members.end();
        selected[entry.name] = keep ? previous->second : entry.members.front();
    }
    m_selected = std::move(selected);
    // Results of names that left the configuration go, so a later outbound reusing such a name
    // starts untested. The iterator comes from erase because erasing invalidates the old one.
    for (auto it = m_history.begin(); it != m_history.end();) {
        it = m_index.count(it->first) != 0 ? std::next(it) : m_history.erase(it);
    }
    for (auto it = m_fastest.begin(); it != m_fastest.end();) {
        it = m_index.count(it->first) != 0 ? std::next(it) : m_fastest.erase(it);
    }
    m_defaultTarget = defaultTarget;
}

// The pointer refers into m_entries, which a reload replaces, so it must not be used after the
// mutex is released.
const Outbounds::Entry *Outbounds::findLocked(const std::string &name) const
{
    const auto found = m_index.find(name);
    return found == m_index.end() ? nullptr : &m_entries[found->second];
}

bool Outbounds::exists(const std::string &name) const
{
    std::lock_guard lock(m_mutex);
    return findLocked(name) != nullptr;
}

bool Outbounds::isGroup(const std::string &name) const
{
    std::lock_guard lock(m_mutex);
    const Entry *entry = findLocked(name);
    return entry != nullptr && entry->group;
}

std::vector<std::string> Outbounds::members(const std::string &group) const
{
    std::lock_guard lock(m_mutex);
    const Entry *entry = findLocked(group);
    return entry == nullptr ? std::vector<std::string> {} : entry->members;
}

std::string Outbounds::defaultTarget() const
{
    std::lock_guard lock(m_mutex);
    return m_defaultTarget;
}

// Keeps two cases apart: no value means never tested, while 0 means the latest test failed.
std::optional<int> Outbounds::lastDelayLocked(const std::string &name) const
{
    const auto found = m_history.find(name);
    if (found == m_history.end() || found->second.empty()) {
        return std::nullopt;
    }
    return found->second.back().delay;
}

// A group is as alive as its current member, so this and nowLocked call each other. Each step
// raises the depth, and at the limit a group counts as not alive, which ends the recursion for
// groups that contain each other. An unknown name is not alive either.
bool Outbounds::aliveLocked(const std::string &name, int depth) const
{
    const Entry *entry = findLocked(name);
    if (entry == nullptr) {
        return false;
    }
    if (entry->group) {
        return depth < kMaxDepth && aliveLocked(nowLocked(*entry, depth + 1), depth + 1);
    }
    const auto last = lastDelayLocked(name);
    return !last || *last > 0; // never tested counts as alive
}

// Finds the member a group uses at this moment. For a url-test group this can also store a new
// pick, even though the method is const, because m_fastest is mutable; the caller's lock covers
// that write too.
std::string Outbounds::nowLocked(const Entry &group, int depth) const
{
    if (group.members.empty()) {
        return {};
    }
    switch (group.kind) {
    case GroupKind::Select: {
        const auto found = m_selected.find(group.name);
        return found == m_selected.end() ? group.members.front() : found->second;
    }
    case GroupKind::UrlTest: {
        std::string best;
        int bestDelay = INT_MAX;
        // Untested and failed members are passed over. A nested group competes only with results
        // recorded under its own name, not with those of its members. On equal delays the member
        // listed first wins.
        for (const std::string &member : group.members) {
            const auto delay = lastDelayLocked(member);
            if (delay && *delay > 0 && *delay < bestDelay) {
                best = member;
                bestDelay = *delay;
            }
        }
        // A reference into the map, so assigning to it below stores the pick for the next call.
        // The first query of a group creates an empty one.
        std::string &kept = m_fastest[group.name];
        const bool keptIsMember = std::find(group.members.begin(), group.members.end(), kept) != group.members.end();
        if (!best.empty()) {
            // With a fastest delay of 100 and a tolerance of 50, a kept member at 140 stays, while
            // one at 160 gives way to the fastest.
            const auto keptDelay = keptIsMember ? lastDelayLocked(kept) : std::nullopt;
            // Stay on the current pick while it is within the tolerance of the fastest, as a real group does.
            if (!(keptDelay && *keptDelay > 0 && *keptDelay <= bestDelay + group.tolerance)) {
                kept = best;
            }
            return kept;
        }
        // No member has a successful result as its latest, so speed cannot decide: the previous
        // pick stays while it is alive, then the first live member is taken, and failing that the
        // first in the list.
        if (keptIsMember && aliveLocked(kept, depth + 1)) {
            return kept;
        }
        for (const std::string &member : group.members) {
            if (aliveLocked(member, depth + 1)) {
                kept = member;
                return kept;
            }
        }
        kept = group.members.front();
        return kept;
    }
    case GroupKind::Fallback:
    case GroupKind::LoadBalance:
        // Past the depth limit the first member is returned without asking whether it is alive.
        if (depth < kMaxDepth) {
            for (const std::string &member : group.members) {
                if (aliveLocked(member, depth + 1)) {
                    return member;
                }
            }
        }
        return group.members.front();
    }
    return group.members.front();
}

// Follows the current members downwards and then reverses the path: "Proxy" using "Auto" using
// "node" gives [node, Auto, Proxy]. The target itself is pushed first, so the result is never
// empty, even for an unknown name.
std::vector<std::string> Outbounds::chainLocked(const std::string &target) const
{
    std::vector<std::string> path;
    std::string current = target;
    while (true) {
        path.push_back(current);
        const Entry *entry = findLocked(current);
        if (entry == nullptr || !entry->group || path.size() > kMaxDepth) {
            break;
        }
        const std::string next = nowLocked(*entry, 0);
        // Stops at a group without members or when a name would repeat. If A uses B and B uses A,
        // the chain from A is [B, A], and its leaf is a group.
        if (next.empty() || std::find(path.begin(), path.end(), next) != path.end()) {
            break;
        }
        current = next;
    }
    std::reverse(path.begin(), path.end());
    return path;
}

std::vector<std::string> Outbounds::chain(const std::string &target) const
{
    std::lock_guard lock(m_mutex);
    return chainLocked(target);
}

// The checks run in order and nothing changes unless all pass. The new member applies from the
// next nowLocked call on.
Outbounds::SelectOutcome Outbounds::select(const std::string &group, const std::string &member)
{
    std::lock_guard lock(m_mutex);
    const Entry *entry = findLocked(group);
    if (entry == nullptr) {
        return SelectOutcome::UnknownGroup;
    }
    if (!entry->group || entry->kind != GroupKind::Select) {
        return SelectOutcome::NotSelectable;
    }
    if (std::find(entry->members.begin(), entry->members.end(), member) == entry->members.end()) {
        return SelectOutcome::UnknownMember;
    }
    m_selected[group] = member;
    return SelectOutcome::Selected;
}

Outbounds::DelayPlan Outbounds::planDelay(const std::string &name) const
{
    std::lock_guard lock(m_mutex);
    DelayPlan plan;
    plan.leaf = chainLocked(name).front();
    plan.blocked = isRejectOutbound(plan.leaf);
    const Entry *leaf = findLocked(plan.leaf);
    // An unknown leaf, or a group left as leaf by a cycle or an empty member list, cannot be
    // dialled, so it gets the same fixed 0 as a reject outbound and is not measured.
    if (plan.blocked || leaf == nullptr || leaf->group) {
        plan.delay = 0;
        return plan;
    }
    plan.delay = m_behaviour.configuredDelay(plan.leaf);
    plan.direct = plan.leaf == "DIRECT";
    plan.server = leaf->server;
    plan.port = leaf->port;
    return plan;
}

void Outbounds::recordDelay(const std::string &name, int delay)
{
    std::lock_guard lock(m_mutex);
    // A test can finish after a reload has removed its outbound; its result is dropped here so
    // that no history appears for a name without an entry.
    if (findLocked(name) == nullptr) {
        return;
    }
    auto &samples = m_history[name];
    samples.push_back({ std::chrono::system_clock::now(), delay });
    // The oldest sample leaves first: an eleventh result pushes out the first, and the latest
    // stays at the back, where lastDelayLocked reads it.
    while (samples.size() > kHistoryLength) {
        samples.pop_front();
    }
}

Json Outbounds::entryJsonLocked(const Entry &entry) const
{
    Json json = Json::object();
    json["name"] = entry.name;
    json["type"] = entry.displayType;
    json["udp"] = entry.udp;
    json["alive"] = aliveLocked(entry.name, 0);
    Json history = Json::array();
    if (const auto found = m_history.find(entry.name); found != m_history.end()) {
        for (const Sample &sample : found->second) {
            history.push_back({ { "time", rfc3339(sample.time) }, { "delay", sample.delay } });
        }
    }
    json["history"] = std::move(history);
    if (entry.group) {
        json["now"] = nowLocked(entry, 0);
        json["all"] = entry.members;
        if (!entry.url.empty()) {
            json["testUrl"] = entry.url;
        }
    }
    return json;
}

// One lock spans the whole listing, so all entries describe the same moment and a selection cannot
// change halfway through.
Json Outbounds::proxiesJson() const
{
    std::lock_guard lock(m_mutex);
    Json proxies = Json::object();
    for (const Entry &entry : m_entries) {
        proxies[entry.name] = entryJsonLocked(entry);
    }
    return Json { { "proxies", std::move(proxies) } };
}

std::optional<Json> Outbounds::proxyJson(const std::string &name) const
{
    std::lock_guard lock(m_mutex);
    const Entry *entry = findLocked(name);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return entryJsonLocked(*entry);
}

} // namespace vesk::standin
