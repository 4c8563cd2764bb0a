/*
 * Swaps the process-rule lines of a rule list by building a new array, so the input stays
 * untouched and a failed check leaves nothing half merged.
 */
#include "client/core/mihomo/process_rule_merge.h"

#include "client/core/errors/app_exception.h"

#include <algorithm>

namespace vesk {

Json mergeProcessRuleOverrides(const Json &rules, const QStringList &lines)
{
    // For anything but an array the range is empty, so the searches find nothing and the check
    // below throws.
    const auto begin = rules.is_array() ? rules.begin() : rules.end();
    const auto boundary = std::find(begin, rules.end(), Json(kProcessRuleBoundary));
    const bool selfRules = std::find(begin, rules.end(), Json(kCoreSelfRuleWindows)) != rules.end()
        && std::find(begin, rules.end(), Json(kCoreSelfRule)) != rules.end();
    if (boundary == rules.end() || !selfRules) {
        throw FormatError(QStringLiteral("当前 Mihomo 配置缺少进程规则边界"));
    }
    Json merged = Json::array({ kCoreSelfRuleWindows, kCoreSelfRule });
    for (const QString &line : lines) {
        merged.push_back(line.toStdString());
    }
    // Copying starts at the boundary itself, so a result can be merged again: [self, self, old,
    // boundary, x] with the line "new" gives [self, self, new, boundary, x].
    for (auto rule = boundary; rule != rules.end(); ++rule) {
        merged.push_back(*rule);
    }
    return merged;
}

} // namespace vesk
