#pragma once

#include "client/features/policy/config/yaml_builder.h"

#include <QString>

#include <string>
#include <string_view>
#include <vector>

namespace vesk::core_config {

// The outbound a policy rule's action stands for: "Proxy", "DIRECT" or "REJECT".
QString ruleTarget(RuleAction action);

// The core lines (UTF-8) of one policy rule that is not a match rule: one condition per value, each
// line combined with the network condition and, when ports are given, one line per port.
std::vector<std::string> customRuleLines(const Rule &rule, std::string_view target);

// Where the Telegram block goes: the target of the first geosite or geoip rule listing "telegram",
// else of the first geosite rule listing "gfw" or "geolocation-!cn", else "Proxy".
QString telegramTarget(const Policy &policy);

// The first line of the fixed private-network block: the hot update of a running core replaces the
// process-rule lines between the core's own exemptions and this line.
QString privateNetworkBoundaryLine();

// The whole "rules" section (UTF-8 lines): the core's own exemptions, the process rules (when
// switched on), the private-network block, the Telegram block and the policy's rules, closed by
// "MATCH,Proxy" when the policy has no match rule.
std::vector<std::string> buildRules(const YamlBuildInput &input);

} // namespace vesk::core_config
