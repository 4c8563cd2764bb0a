#pragma once

#include "client/features/policy/models/rule.h"
#include "client/shared/json.h"

#include <QString>

#include <optional>
#include <vector>

namespace vesk {

// A routing policy: a named, ordered list of rules, first match wins. Built-in policies have ids 1 to
// 4, saved custom policies 1001 and up; a policy that was never saved has none. A value type.
struct Policy {
    // Fields of a copy to change; each one left empty keeps the current field. The emoji always stays
    // and an id cannot be removed this way.
    struct Changes {
        std::optional<QString> description {};
        std::optional<qint64> id {};
        std::optional<bool> isBuiltin {};
        std::optional<QString> name {};
        std::optional<std::vector<Rule>> rules {};
    };

    std::optional<qint64> id;
    QString name;
    QString description;
    QString emoji;
    bool isBuiltin = false;
    std::vector<Rule> rules;

    int ruleCount() const { return static_cast<int>(rules.size()); }
    Policy copyWith(const Changes &changes) const;

    // {"id" (only when set), "name", "description", "emoji", "is_builtin", "rules"}; each rule carries
    // "sort_order" equal to its position.
    Json toJson() const;
    // Reads a stored map: missing keys take their defaults ("未命名策略", "", "⚡", false, no rules);
    // rules that are not maps are skipped; a key of the wrong JSON type throws TypeError.
    static Policy fromJson(const Json &map);

    bool operator==(const Policy &) const = default;
};

// The name of a policy stored without one (the same text in every UI language).
QString unnamedPolicyName();

} // namespace vesk
