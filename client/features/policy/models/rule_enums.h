#pragma once

#include <QString>

#include <array>
#include <optional>

namespace vesk {

// What a policy rule's values are matched against, in index order.
enum class RuleType { geosite, geoip, domain, ip, process, match };
// What happens on a match: the group "Proxy", "DIRECT" or "REJECT" of the core configuration.
enum class RuleAction { proxy, direct, block };
// Resolver choice for the names a geosite or domain rule covers.
enum class RuleDnsMode { automatic, china, foreign };
// Transport condition added to every value of a rule.
enum class RuleNetwork { any, tcp, udp };

const std::array<RuleType, 6> &allRuleTypes();
const std::array<RuleAction, 3> &allRuleActions();
const std::array<RuleDnsMode, 3> &allRuleDnsModes();
const std::array<RuleNetwork, 3> &allRuleNetworks();

// Stored keys ("geosite", "proxy", "cn", "tcp"; automatic and any are "").
QString ruleTypeKey(RuleType type);
QString ruleActionKey(RuleAction action);
QString ruleDnsModeKey(RuleDnsMode mode);
QString ruleNetworkKey(RuleNetwork network);

// Readers of stored and older keys: the text is trimmed and lower-cased first; none and unknown
// texts give the fallback member (match, proxy, automatic, any). Never fail.
RuleType ruleTypeFromKey(const std::optional<QString> &key);
RuleAction ruleActionFromKey(const std::optional<QString> &key);
RuleDnsMode ruleDnsModeFromKey(const std::optional<QString> &key);
RuleNetwork ruleNetworkFromKey(const std::optional<QString> &key);

// "RuleType.geosite", "RuleAction.block", ...: for diagnostics only.
QString debugText(RuleType type);
QString debugText(RuleAction action);
QString debugText(RuleDnsMode mode);
QString debugText(RuleNetwork network);

// Whether a rule of this type carries a DNS mode of its own (geosite and domain rules).
inline bool ruleTypeHasDnsMode(RuleType type)
{
    return type == RuleType::geosite || type == RuleType::domain;
}

} // namespace vesk
