/*
 * Builds the DNS part of the core's configuration from the policy. Two questions about the rules
 * come first: where unmatched traffic goes, and whether private networks are all that bypasses the
 * proxy. The answers choose the main resolvers and the built-in per-domain entries, after which
 * the rules' own DNS modes add to or override those entries.
 */
#include "client/features/policy/config/dns_section.h"

#include "client/features/policy/config/core_config_constants.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

} // namespace

// The first match rule decides, and a policy without one counts as proxied. Match rules after the
// first are not looked at.
bool dnsUsesProxyByDefault(const Policy &policy)
{
    for (const Rule &rule : policy.rules) {
        if (rule.type == RuleType::match) {
            return rule.action == RuleAction::proxy;
        }
    }
    return true;
}

// True when the default is the proxy and each direct rule before the match rule is a geosite or
// geoip rule naming just "private". A policy with no direct rules passes as well; values "private"
// and "cn" in one direct rule make it false.
bool dnsHasOnlyPrivateBypasses(const Policy &policy)
{
    if (!dnsUsesProxyByDefault(policy)) {
        return false;
    }
    for (const Rule &rule : policy.rules) {
        if (rule.type == RuleType::match) {
            break;
        }
        if (rule.action != RuleAction::direct) {
            continue;
        }
        if (rule.type != RuleType::geosite && rule.type != RuleType::geoip) {
            return false;
        }
        const QStringList values = splitRuleValues(rule.matchValue);
        if (values.isEmpty()) {
            return false;
        }
        for (const QString &value : values) {
            if (value != QLatin1String("private")) {
                return false;
            }
        }
    }
    return true;
}

Json buildDnsSection(const Policy &policy)
{
    const bool proxyByDefault = dnsUsesProxyByDefault(policy);
    const bool onlyPrivate = dnsHasOnlyPrivateBypasses(policy);
    const Json remote = textList(remoteResolvers());
    const Json domestic = textList(domesticResolvers());
    const Json &main = proxyByDefault ? remote : domestic;

    // A later entry for a key that is present already replaces its pair and keeps the key's first
    // position. (Indexed by hand: the ordered JSON map looks keys up linearly.)
    std::vector<std::pair<std::string, const Json *>> entries;
    std::unordered_map<std::string, std::size_t> indexOf;
    // Stores the address of the list, not a copy, so `pair` must outlive the loop that fills
    // nameserverPolicy. `remote` and `domestic` do.
    const auto put = [&entries, &indexOf](std::string key, const Json &pair) {
        const auto [it, inserted] = indexOf.try_emplace(key, entries.size());
        if (inserted) {
            entries.emplace_back(std::move(key), &pair);
        } else {
            entries[it->second].second = &pair;
        }
    };
    put("geosite:private", domestic);
    if (!onlyPrivate) {
        put("geosite:cn", domestic);
        put("geosite:geolocation-!cn,gfw", remote);
    }
    put(toUtf8(viberDomainSuffix()), remote);
    for (const Rule &rule : policy.rules) {
        if (!ruleTypeHasDnsMode(rule.type) || rule.dnsMode == RuleDnsMode::automatic) {
            continue;
        }
        // When just private networks bypass the proxy, a rule's china mode adds no entry, in line
        // with the built-in "geosite:cn" entry left out above.
        if (rule.dnsMode == RuleDnsMode::china && onlyPrivate) {
            continue;
        }
        const Json &pair = rule.dnsMode == RuleDnsMode::china ? domestic : remote;
        for (const QString &value : splitRuleValues(rule.matchValue)) {
            // A geosite rule for "cn" with a remote mode yields "geosite:cn"; if that key is
            // already second in the list, it stays second and now points to the remote resolvers.
            const QString key = rule.type == RuleType::geosite ? QStringLiteral("geosite:") + value : value;
            put(toUtf8(key), pair);
        }
    }
    Json nameserverPolicy = Json::object();
    // Appending to the underlying vector skips the key search of a normal insert; for 1000 keys
    // that search would cost about 500,000 comparisons.
    auto &map = nameserverPolicy.get_ref<Json::object_t &>();
    map.reserve(entries.size());
    for (const auto &[key, pair] : entries) {
        map.emplace_back(key, *pair); // keys are distinct already
    }

    Json dns = Json::object();
    dns["enable"] = true;
    dns["ipv6"] = true;
    dns["enhanced-mode"] = "fake-ip";
    dns["fake-ip-range"] = "198.18.0.1/16";
    dns["fake-ip-filter-mode"] = "blacklist";
    dns["fake-ip-filter"] = textList({ QStringLiteral("geosite:private"), QStringLiteral("geosite:connectivity-check"),
        QStringLiteral("+.lan"), QStringLiteral("+.local"), messagingLoginHost() });
    dns["respect-rules"] = true;
    dns["default-nameserver"] = textList(bootstrapResolvers());
    // Node host names are resolved directly, since a lookup through the proxy would need the very
    // connection it is meant to set up.
    dns["proxy-server-nameserver"] = domestic;
    dns["direct-nameserver"] = main;
    dns["direct-nameserver-follow-policy"] = true;
    dns["nameserver"] = main;
    dns["nameserver-policy"] = std::move(nameserverPolicy);
    return dns;
}

} // namespace vesk::core_config
