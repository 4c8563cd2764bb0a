/*
 * Follows the chain of choices that one health check's traffic takes through the groups, and tells
 * from the rules whether anything goes through a proxy at all. The walk in resolve uses two
 * sources: the configuration says which group is automatic and what URL and members it has, while
 * the controller's map says which member a group uses now. Both are only read, and an entry that
 * is missing or has an unexpected type counts as absent instead of raising an error.
 */
#include "client/core/mihomo/health/proxy_egress_target.h"

#include <QSet>

namespace vesk {

namespace {

const Json *findGroup(const Json &config, const QString &name)
{
    const auto groups = config.find("proxy-groups");
    if (groups == config.end() || !groups->is_array()) {
        return nullptr;
    }
    const std::string wanted = toUtf8(name);
    for (const Json &group : *groups) {
        if (group.is_object() && group.contains("name") && group["name"].is_string()
            && group["name"].get<std::string>() == wanted) {
            return &group;
        }
    }
    return nullptr;
}

bool isAutomatic(const Json &group)
{
    const auto type = group.find("type");
    if (type == group.end() || !type->is_string()) {
        return false;
    }
    const std::string text = type->get<std::string>();
    return text == "url-test" || text == "fallback" || text == "load-balance";
}

} // namespace

ProxyEgressTarget ProxyEgressTarget::resolve(const Json &config,
    const std::vector<std::pair<QString, QString>> &selections, const Json &proxies, const QString &defaultUrl)
{
    ProxyEgressTarget target;
    // No selection means no path: the result stays empty, its URL included.
    if (selections.empty()) {
        return target;
    }
    target.probeGroup = selections.front().first;
    target.url = defaultUrl;
    QString current = selections.front().second;
    QStringList visited { target.probeGroup };
    QSet<QString> seen { target.probeGroup };
    const bool hasGroups = config.is_object();
    while (true) {
        // Ends a loop of groups. With Proxy -> Auto -> Proxy the second "Proxy" stops the walk, so
        // pathKey is "Proxy|Auto" and leaf is "Proxy".
        if (seen.contains(current)) {
            break;
        }
        seen.insert(current);
        visited << current;
        // Once an automatic group is found, later ones on the path change neither the URL nor the
        // members. The probe group itself is not tested, as the walk begins at its member.
        if (hasGroups && !target.autoGroup) {
            if (const Json *group = findGroup(config, current); group && isAutomatic(*group)) {
                target.autoGroup = current;
                const auto url = group->find("url");
                target.url = url != group->end() && url->is_string() ? fromUtf8(url->get<std::string>()) : defaultUrl;
                const auto members = group->find("proxies");
                if (members != group->end() && members->is_array()) {
                    for (const Json &member : *members) {
                        if (member.is_string()) {
                            target.autoMembers << fromUtf8(member.get<std::string>());
                        }
                    }
                }
            }
        }
        const std::string key = toUtf8(current);
        // A name the map does not describe, or describes without a non-empty "now", has no further
        // choice below it and becomes the leaf.
        if (!proxies.is_object() || !proxies.contains(key) || !proxies[key].is_object()) {
            break;
        }
        const Json &entry = proxies[key];
        const auto now = entry.find("now");
        if (now == entry.end() || !now->is_string() || now->get<std::string>().empty()) {
            break;
        }
        current = fromUtf8(now->get<std::string>());
    }
    target.pathKey = visited.join(QLatin1Char('|'));
    target.leaf = current;
    return target;
}

bool configSendsThroughProxy(const Json &config)
{
    if (!config.is_object()) {
        return false;
    }
    const auto rules = config.find("rules");
    if (rules == config.end() || !rules->is_array()) {
        return false;
    }
    for (const Json &rule : *rules) {
        if (!rule.is_string()) {
            continue;
        }
        QStringList parts = fromUtf8(rule.get<std::string>()).split(QLatin1Char(','));
        if (parts.size() > 1 && parts.last().trimmed() == QStringLiteral("no-resolve")) {
            parts.removeLast();
        }
        const QString target = parts.last().trimmed();
        if (target != QStringLiteral("DIRECT") && target != QStringLiteral("REJECT")
            && target != QStringLiteral("REJECT-DROP")) {
            return true;
        }
    }
    return false;
}

} // namespace vesk
