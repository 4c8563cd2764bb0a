#pragma once

#include "client/shared/json.h"

#include <QStringList>

namespace vesk {

// Every configuration starts its rules with the core's two self-rules, then the process-rule lines, then the
// policy from this boundary on.
inline constexpr const char *kProcessRuleBoundary = "GEOSITE,private,DIRECT";
inline constexpr const char *kCoreSelfRuleWindows = "PROCESS-NAME,mihomo.exe,DIRECT";
inline constexpr const char *kCoreSelfRule = "PROCESS-NAME,mihomo,DIRECT";

// The rule list with the process-rule lines replaced: the two self-rules, `lines` in order, then every rule
// from the boundary on. Whatever stood before the boundary goes. Throws FormatError
// "当前 Mihomo 配置缺少进程规则边界" when the boundary or either self-rule is missing.
Json mergeProcessRuleOverrides(const Json &rules, const QStringList &lines);

} // namespace vesk
