/*
 * Builds the ready-made policies, choosing their texts by language. Each rule list ends in a
 * catch-all that settles the traffic the rules before it did not name, so a policy consists of its
 * exceptions followed by its default.
 */
#include "client/features/policy/store/builtin_policies.h"

#include "client/core/i18n/app_i18n.h"

namespace vesk {
namespace {

// Both texts are picked for the language here, so the policy holds plain strings and must be built
// again when the language changes.
Policy builtin(qint64 id, const QString &emoji, const TextPair &name, const TextPair &description,
    const QString &language, std::vector<Rule> rules)
{
    Policy policy;
    policy.id = id;
    policy.name = AppI18n::pick(name, language);
    policy.description = AppI18n::pick(description, language);
    policy.emoji = emoji;
    policy.isBuiltin = true;
    policy.rules = std::move(rules);
    return policy;
}

// A match rule has no value to compare, hence the empty string. It belongs at the end of a list.
Rule matchRule(RuleAction action)
{
    return Rule(action, RuleType::match, QString());
}

} // namespace

std::vector<Policy> builtinPoliciesForLanguage(const QString &language)
{
    std::vector<Policy> policies;
    // The ids are literals that do not depend on the language, so a policy can be found again by
    // id after the texts change.
    policies.push_back(builtin(1, QStringLiteral("⚡"), { QStringLiteral("Smart Routing"), QStringLiteral("智能分流") },
        { QStringLiteral("Direct for LAN and China, proxy everything else."),
            QStringLiteral("局域网和中国流量直连，其他流量走代理。") },
        language,
        { Rule(RuleAction::direct, RuleType::geosite, QStringLiteral("private")),
            Rule(RuleAction::direct, RuleType::geosite, QStringLiteral("cn")),
            Rule(RuleAction::direct, RuleType::geoip, QStringLiteral("private,cn")), matchRule(RuleAction::proxy) }));
    policies.push_back(builtin(2, QStringLiteral("🌐"), { QStringLiteral("Global Proxy"), QStringLiteral("全局代理") },
        { QStringLiteral("Route all traffic through the selected node."), QStringLiteral("所有流量均通过当前节点。") },
        language, { matchRule(RuleAction::proxy) }));
    policies.push_back(
        builtin(3, QStringLiteral("🛡"), { QStringLiteral("Blocked Sites"), QStringLiteral("被墙代理") },
            { QStringLiteral("Proxy GFW-listed domains and connect directly otherwise."),
                QStringLiteral("GFW 分类域名走代理，其余流量直连。") },
            language,
            { Rule(RuleAction::proxy, RuleType::geosite, QStringLiteral("gfw")), matchRule(RuleAction::direct) }));
    policies.push_back(builtin(4, QStringLiteral("○"), { QStringLiteral("Direct"), QStringLiteral("全局直连") },
        { QStringLiteral("Temporarily bypass all proxy rules."), QStringLiteral("临时关闭所有代理规则。") }, language,
        { matchRule(RuleAction::direct) }));
    return policies;
}

} // namespace vesk
