/*
 * Builds, copies and converts single routing rules. The constructor stores its arguments
 * unchecked, so copyWith and fromJson each apply the restrictions that tie the value and the DNS
 * mode to the rule type. fromJson also accepts the older spelling and turns its bare domain names
 * into prefixed values, after which toJson writes the current keys alone.
 */
#include "client/features/policy/models/rule.h"

#include "client/shared/record_fields.h"

#include <QUuid>

namespace vesk {
namespace {

constexpr const char *kRuleRecord = "Rule";

QString newRuleId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Puts `prefix` before every value that lacks it (the older core spelling stored bare names).
QString prefixEach(const QString &text, const QString &prefix)
{
    // Splitting first also tidies the list: with "full:", the text "a.com, full:b.com," becomes
    // "full:a.com,full:b.com".
    QStringList values = splitRuleValues(text);
    for (QString &value : values) {
        if (!value.startsWith(prefix)) {
            value.prepend(prefix);
        }
    }
    return values.join(QLatin1Char(','));
}

} // namespace

QStringList splitRuleValues(const QString &text)
{
    QStringList values;
    // The parts are views into `text`, so a string is allocated just for the values that are kept.
    // "a, ,b" gives "a" and "b".
    for (const QStringView part : QStringView(text).split(QLatin1Char(','))) {
        const QStringView trimmed = part.trimmed();
        if (!trimmed.isEmpty()) {
            values.append(trimmed.toString());
        }
    }
    return values;
}

// A new id is made when none is passed; an id that is present but empty is stored as given.
Rule::Rule(RuleAction action, RuleType type, QString value, std::optional<QString> id, RuleDnsMode dnsMode,
    RuleNetwork network, QString port)
    : id(id ? std::move(*id) : newRuleId())
    , type(type)
    , matchValue(std::move(value))
    , action(action)
    , dnsMode(dnsMode)
    , network(network)
    , port(std::move(port))
{ }

Rule Rule::copyWith(const Changes &changes) const
{
    Rule copy = *this;
    // The type is settled first because the value and the DNS mode below depend on the new type,
    // not on the old one.
    copy.type = changes.type.value_or(type);
    copy.matchValue = copy.type == RuleType::match ? QString() : changes.value.value_or(matchValue);
    copy.action = changes.action.value_or(action);
    copy.network = changes.network.value_or(network);
    copy.port = changes.port.value_or(port);
    // Changing a domain rule with mode china to type ip therefore resets the mode, even if the
    // same change asks for foreign.
    copy.dnsMode = ruleTypeHasDnsMode(copy.type) ? changes.dnsMode.value_or(dnsMode) : RuleDnsMode::automatic;
    return copy;
}

Json Rule::toJson(std::optional<qint64> sortOrder) const
{
    Json json = Json::object();
    json["id"] = toUtf8(id);
    json["rule_type"] = toUtf8(ruleTypeKey(type));
    json["match_value"] = toUtf8(matchValue);
    json["action"] = toUtf8(ruleActionKey(action));
    // The constructor may have stored a mode on a type that has none, so the type is checked again
    // before writing.
    json["dns_mode"] = toUtf8(ruleTypeHasDnsMode(type) ? ruleDnsModeKey(dnsMode) : QString());
    json["network"] = toUtf8(ruleNetworkKey(network));
    json["port"] = toUtf8(port);
    if (sortOrder) {
        json["sort_order"] = *sortOrder;
    }
    return json;
}

Rule Rule::fromJson(const Json &map)
{
    using namespace record_fields;
    const std::optional<QString> ruleType = readText(map, "rule_type", kRuleRecord);
    const std::optional<QString> olderType = readText(map, "type", kRuleRecord);
    QString value;
    // The current key wins whenever it is present; "value" is read as a fallback.
    if (const auto current = readText(map, "match_value", kRuleRecord)) {
        value = *current;
    } else if (const auto older = readText(map, "value", kRuleRecord)) {
        value = *older;
    }
    // Values are rewritten only if "rule_type" is absent, since current records already use
    // prefixes. An older DOMAIN rule for "a.com" becomes "full:a.com"; a DOMAIN-SUFFIX value stays
    // bare.
    if (!ruleType && olderType) {
        const QString coreType = olderType->trimmed().toUpper();
        if (coreType == QLatin1String("DOMAIN")) {
            value = prefixEach(value, QStringLiteral("full:"));
        } else if (coreType == QLatin1String("DOMAIN-KEYWORD")) {
            value = prefixEach(value, QStringLiteral("keyword:"));
        }
    }
    // This must follow the prefixing: the older domain spellings all map to RuleType::domain, and
    // the difference between them would be lost.
    const RuleType type = ruleTypeFromKey(ruleType ? ruleType : olderType);
    const std::optional<QString> id = readText(map, "id", kRuleRecord);
    const RuleAction action = ruleActionFromKey(readText(map, "action", kRuleRecord));
    const std::optional<QString> dnsKey = readText(map, "dns_mode", kRuleRecord);
    const RuleDnsMode dnsMode = ruleTypeHasDnsMode(type) ? ruleDnsModeFromKey(dnsKey) : RuleDnsMode::automatic;
    const RuleNetwork network = ruleNetworkFromKey(readText(map, "network", kRuleRecord));
    QString port = readText(map, "port", kRuleRecord).value_or(QString());
    // Unknown and missing types also arrive here as match, so their stored value is dropped too.
    if (type == RuleType::match) {
        value.clear();
    }
    return Rule(action, type, std::move(value), id, dnsMode, network, std::move(port));
}

} // namespace vesk
