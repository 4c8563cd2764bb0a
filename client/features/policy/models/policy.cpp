/*
 * Copies routing policies and converts them to and from stored JSON maps. The order of the rules
 * carries meaning, and both directions keep it by walking the list from front to back. Each rule's
 * own conversion is left to Rule, so an error thrown while one rule is read ends the reading of
 * the whole policy.
 */
#include "client/features/policy/models/policy.h"

#include "client/core/errors/app_exception.h"
#include "client/shared/record_fields.h"

namespace vesk {
namespace {

constexpr const char *kPolicyRecord = "Policy";

} // namespace

QString unnamedPolicyName()
{
    return QStringLiteral("未命名策略");
}

Policy Policy::copyWith(const Changes &changes) const
{
    // Starting from a full copy is what preserves the fields Changes does not override, the emoji
    // among them.
    Policy copy = *this;
    if (changes.description) {
        copy.description = *changes.description;
    }
    if (changes.id) {
        copy.id = changes.id;
    }
    if (changes.isBuiltin) {
        copy.isBuiltin = *changes.isBuiltin;
    }
    if (changes.name) {
        copy.name = *changes.name;
    }
    if (changes.rules) {
        copy.rules = *changes.rules;
    }
    return copy;
}

Json Policy::toJson() const
{
    Json json = Json::object();
    if (id) {
        // Leaving the key out keeps "never saved" distinct from any number; fromJson reads its
        // absence back as no id.
        json["id"] = *id;
    }
    json["name"] = toUtf8(name);
    json["description"] = toUtf8(description);
    json["emoji"] = toUtf8(emoji);
    json["is_builtin"] = isBuiltin;
    Json list = Json::array();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        // The position is passed in because a Rule does not know its place. On reading, the array
        // order decides and "sort_order" is not consulted.
        list.push_back(rules[i].toJson(static_cast<qint64>(i)));
    }
    json["rules"] = std::move(list);
    return json;
}

Policy Policy::fromJson(const Json &map)
{
    using namespace record_fields;
    if (!map.is_object()) {
        throw TypeError(QStringLiteral("A policy must be a map, not %1").arg(jsonTypeName(map)));
    }
    Policy policy;
    if (const Json *list = readList(map, "rules", kPolicyRecord)) {
        for (const Json &entry : *list) {
            if (entry.is_object()) {
                policy.rules.push_back(Rule::fromJson(entry));
            }
        }
    }
    policy.id = readInteger(map, "id", kPolicyRecord);
    // value_or steps in for a missing name, while a stored empty text stays as it is if the reader
    // returns it.
    policy.name = readText(map, "name", kPolicyRecord).value_or(unnamedPolicyName());
    policy.description = readText(map, "description", kPolicyRecord).value_or(QString());
    policy.emoji = readText(map, "emoji", kPolicyRecord).value_or(QStringLiteral("⚡"));
    policy.isBuiltin = readBool(map, "is_builtin", kPolicyRecord).value_or(false);
    return policy;
}

} // namespace vesk
