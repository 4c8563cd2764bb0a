/*
 * Builds the comma-separated rule lines of process rules and converts the rules to and from stored
 * JSON. One text check, processRuleTextProblem, serves both ways of handling a bad text: the
 * constructor, copyWith and toMihomoLine turn its answer into a FormatError, while
 * yieldsMihomoLine turns it into false. fromJson leaves the check out, so a rule with an unusable
 * text still loads and is held back later, when processRuleLines asks yieldsMihomoLine before it
 * builds a line.
 */
#include "client/features/process_rules/models/process_rule.h"

#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/shared/record_fields.h"

#include <QUuid>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vesk {
namespace {

constexpr const char *kRecord = "Process rule";

[[noreturn]] void wrongType(const char *key, const char *expected, const Json &value)
{
    record_fields::wrongType(kRecord, key, expected, value);
}

const Json *member(const Json &map, const char *key)
{
    return record_fields::member(map, key);
}

std::optional<QString> readText(const Json &map, const char *key)
{
    return record_fields::readText(map, key, kRecord);
}

std::optional<qint64> readInteger(const Json &map, const char *key)
{
    return record_fields::readInteger(map, key, kRecord);
}

// Goes by Unicode category, one UTF-16 unit at a time. Characters outside the basic plane pass,
// because their surrogate halves have a category of their own.
bool breaksLine(QChar c)
{
    switch (c.category()) {
    case QChar::Other_Control: // C0 and C1 controls: line feed, carriage return, tab, NEL, ...
    case QChar::Separator_Line: // U+2028
    case QChar::Separator_Paragraph: // U+2029
        return true;
    default:
        return false;
    }
}

void requireUsable(const std::optional<QString> &text, ProcessRuleField field)
{
    if (!text) {
        return;
    }
    if (const auto problem = processRuleTextProblem(*text, field)) {
        throw FormatError(*problem);
    }
}

} // namespace

// fromJson compares against the literal "process_path"; if the two drift apart, path rules are
// read back as name rules.
QString ruleMatchTypeKey(RuleMatchType type)
{
    return type == RuleMatchType::processPath ? QStringLiteral("process_path") : QStringLiteral("process_name");
}

QString ruleMatchTypeKeyword(RuleMatchType type)
{
    return type == RuleMatchType::processPath ? QStringLiteral("PROCESS-PATH") : QStringLiteral("PROCESS-NAME");
}

QString processRuleActionKey(ProcessRuleAction action)
{
    switch (action) {
    case ProcessRuleAction::proxy:
        return QStringLiteral("proxy");
    case ProcessRuleAction::direct:
        return QStringLiteral("direct");
    case ProcessRuleAction::reject:
        return QStringLiteral("reject");
    }
    return QStringLiteral("proxy");
}

QString debugText(RuleMatchType type)
{
    return type == RuleMatchType::processPath ? QStringLiteral("RuleMatchType.processPath")
                                              : QStringLiteral("RuleMatchType.processName");
}

std::optional<QString> processRuleTextProblem(const QString &text, ProcessRuleField field)
{
    const bool isValue = field == ProcessRuleField::matchValue;
    if (text.contains(QLatin1Char(','))) {
        return isValue ? AppI18n::pickCurrent(QStringLiteral("A process name or path cannot contain a comma"),
                   QStringLiteral("进程名或路径不能包含逗号"))
                       : AppI18n::pickCurrent(QStringLiteral("A proxy target cannot contain a comma"),
                           QStringLiteral("代理目标不能包含逗号"));
    }
    for (const QChar c : text) {
        if (breaksLine(c)) {
            return isValue ? AppI18n::pickCurrent(
                       QStringLiteral("A process name or path cannot contain line breaks or control characters"),
                       QStringLiteral("进程名或路径不能包含换行符或控制字符"))
                           : AppI18n::pickCurrent(
                               QStringLiteral("A proxy target cannot contain line breaks or control characters"),
                               QStringLiteral("代理目标不能包含换行符或控制字符"));
        }
    }
    return std::nullopt;
}

ProcessRule::ProcessRule(QString appName, RuleMatchType matchType, QString matchValue, ProcessRuleAction action,
    std::optional<QString> targetProxy, std::optional<QString> iconPath, std::optional<QString> executablePath,
    std::optional<QString> id, bool enabled, qint64 order)
    : id(id ? std::move(*id) : QUuid::createUuid().toString(QUuid::WithoutBraces))
    , appName(std::move(appName))
    , matchType(matchType)
    , matchValue(std::move(matchValue))
    , action(action)
    , targetProxy(std::move(targetProxy))
    , iconPath(std::move(iconPath))
    , executablePath(std::move(executablePath))
    , enabled(enabled)
    , order(order)
{
    // The parameters share the members' names and have been moved from by now, so this-> is needed
    // to check the stored texts.
    requireUsable(this->matchValue, ProcessRuleField::matchValue);
    requireUsable(this->targetProxy, ProcessRuleField::targetProxy);
}

// Starts from a full copy, so the id and the match value carry over; Changes has no field for
// them. Only a new target is checked: a stored rule with an unusable match value can still be
// switched off or reordered.
ProcessRule ProcessRule::copyWith(const Changes &changes) const
{
    ProcessRule copy = *this;
    copy.action = changes.action.value_or(action);
    copy.enabled = changes.enabled.value_or(enabled);
    copy.matchType = changes.matchType.value_or(matchType);
    copy.order = changes.order.value_or(order);
    if (changes.clearTargetProxy) {
        copy.targetProxy.reset();
    } else if (changes.targetProxy) {
        requireUsable(changes.targetProxy, ProcessRuleField::targetProxy);
        copy.targetProxy = changes.targetProxy;
    }
    return copy;
}

// For reject and direct the stored target is ignored but kept, so switching back to proxy through
// copyWith brings it into use again.
QString ProcessRule::destination() const
{
    switch (action) {
    case ProcessRuleAction::reject:
        return QStringLiteral("REJECT");
    case ProcessRuleAction::direct:
        return QStringLiteral("DIRECT");
    case ProcessRuleAction::proxy:
        break;
    }
    const QString target = targetProxy.value_or(QString()).trimmed();
    return target.isEmpty() ? QStringLiteral("Proxy") : target;
}

// Checks the destination rather than the raw target: a stored target "a,b" does not hold back a
// direct rule, and "HK" with a trailing line feed passes because destination trims it. The two
// text checks are the ones toMihomoLine throws on, so a rule accepted here gets its line.
bool ProcessRule::yieldsMihomoLine() const
{
    return enabled && !matchValue.trimmed().isEmpty()
        && !processRuleTextProblem(matchValue, ProcessRuleField::matchValue)
        && !processRuleTextProblem(destination(), ProcessRuleField::targetProxy);
}

// Looks at neither enabled nor blankness: a disabled rule still gets a line, and an empty match
// value leaves the middle field empty. Callers that want just the active rules ask
// yieldsMihomoLine first.
QString ProcessRule::toMihomoLine() const
{
    requireUsable(matchValue, ProcessRuleField::matchValue);
    const QString target = destination();
    requireUsable(target, ProcessRuleField::targetProxy);
    return ruleMatchTypeKeyword(matchType) + QLatin1Char(',') + matchValue + QLatin1Char(',') + target;
}

Json ProcessRule::toJson() const
{
    Json json = Json::object();
    json["id"] = toUtf8(id);
    json["app_name"] = toUtf8(appName);
    json["match_type"] = toUtf8(ruleMatchTypeKey(matchType));
    json["match_value"] = toUtf8(matchValue);
    json["action"] = toUtf8(processRuleActionKey(action));
    if (targetProxy) {
        json["target_proxy"] = toUtf8(*targetProxy);
    }
    if (iconPath) {
        json["icon_path"] = toUtf8(*iconPath);
    }
    if (executablePath) {
        json["executable_path"] = toUtf8(*executablePath);
    }
    json["enabled"] = enabled;
    json["order"] = order;
    return json;
}

ProcessRule ProcessRule::fromJson(const Json &map)
{
    if (!map.is_object()) {
        throw TypeError(QStringLiteral("A process rule must be a map, not %1").arg(jsonTypeName(map)));
    }
    // The private default constructor leaves matchType and action uninitialised, so both have to
    // be assigned below whatever the map holds.
    ProcessRule rule;
    const std::optional<QString> id = readText(map, "id");
    // Without a stored id each read draws a new one, so two reads of the same map give rules that
    // compare unequal.
    rule.id = id ? *id : QUuid::createUuid().toString(QUuid::WithoutBraces);
    rule.appName = readText(map, "app_name").value_or(QString());
    rule.matchValue = readText(map, "match_value").value_or(QString());
    // Exact comparisons: stored keys are written by this app only.
    rule.matchType = readText(map, "match_type") == QStringLiteral("process_path") ? RuleMatchType::processPath
                                                                                   : RuleMatchType::processName;
    // An absent text equals neither literal, so a missing action ends as proxy just as an unknown
    // one such as "block" does.
    const std::optional<QString> action = readText(map, "action");
    rule.action = action == QStringLiteral("direct") ? ProcessRuleAction::direct
        : action == QStringLiteral("reject")         ? ProcessRuleAction::reject
                                                     : ProcessRuleAction::proxy;
    rule.targetProxy = readText(map, "target_proxy");
    rule.iconPath = readText(map, "icon_path");
    rule.executablePath = readText(map, "executable_path");
    // A missing key keeps the member's default, true; a number such as 1 is refused rather than
    // converted.
    if (const Json *enabled = member(map, "enabled")) {
        if (!enabled->is_boolean()) {
            wrongType("enabled", "a boolean", *enabled);
        }
        rule.enabled = enabled->get<bool>();
    }
    rule.order = readInteger(map, "order").value_or(0);
    return rule;
}

// Asking first means that one unusable rule is skipped instead of ending the whole list with an
// exception. The order field is not consulted and equal lines are not merged; the sequence of the
// vector decides.
QStringList processRuleLines(const std::vector<ProcessRule> &rules)
{
    QStringList lines;
    for (const ProcessRule &rule : rules) {
        if (rule.yieldsMihomoLine()) {
            lines.append(rule.toMihomoLine());
        }
    }
    return lines;
}

} // namespace vesk
