#pragma once

#include "client/shared/json.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace vesk {

// Whether a process rule's value is a process name or a full executable path.
enum class RuleMatchType { processName, processPath };
// Where a process rule sends the program's traffic (distinct from the policy rules' RuleAction).
enum class ProcessRuleAction { proxy, direct, reject };

QString ruleMatchTypeKey(RuleMatchType type); // "process_name", "process_path"
QString ruleMatchTypeKeyword(RuleMatchType type); // "PROCESS-NAME", "PROCESS-PATH"
QString processRuleActionKey(ProcessRuleAction action);
// "RuleMatchType.processName": for diagnostics only.
QString debugText(RuleMatchType type);

// The two texts of a process rule that end up in its core rule line.
enum class ProcessRuleField { matchValue, targetProxy };

// Why `text` cannot stand in a core rule line, in the current UI language, or none when it can: a
// comma would start another field of the line, and a line break or other control character would
// split or garble it.
std::optional<QString> processRuleTextProblem(const QString &text, ProcessRuleField field);

// Routes one program, recognised by its process name or executable path, whatever the routing policy
// says. A value type.
//
// Values typed or picked by the user go through the constructor and copyWith, which refuse a match
// value or target that cannot stand in a rule line (FormatError). Stored rules are read as stored, so
// that nothing is lost; such a rule simply yields no line.
struct ProcessRule {
    // Fields of a copy to change; each one left empty keeps the current field. `clearTargetProxy`
    // removes the target even when a new one is given.
    struct Changes {
        std::optional<ProcessRuleAction> action {};
        bool clearTargetProxy = false;
        std::optional<bool> enabled {};
        std::optional<RuleMatchType> matchType {};
        std::optional<qint64> order {};
        std::optional<QString> targetProxy {};
    };

    // A rule without id gets a new random UUID. Throws FormatError for an unusable match value or target.
    ProcessRule(QString appName, RuleMatchType matchType, QString matchValue, ProcessRuleAction action,
        std::optional<QString> targetProxy, std::optional<QString> iconPath, std::optional<QString> executablePath,
        std::optional<QString> id = std::nullopt, bool enabled = true, qint64 order = 0);

    QString id;
    QString appName;
    RuleMatchType matchType;
    QString matchValue; // kept exactly as given
    ProcessRuleAction action;
    std::optional<QString> targetProxy; // none or blank: the main group "Proxy"
    std::optional<QString> iconPath;
    std::optional<QString> executablePath;
    bool enabled = true;
    qint64 order = 0;

    // Throws FormatError when a new target cannot stand in a rule line.
    ProcessRule copyWith(const Changes &changes) const;

    // "REJECT", "DIRECT", the trimmed target, or "Proxy" for no or a blank target.
    QString destination() const;
    // Whether the rule takes part in routing: enabled, a match value that is not blank, and nothing
    // in the value or the target that would break the line.
    bool yieldsMihomoLine() const;
    // The core rule line: keyword, the match value exactly as stored, and the destination, joined by
    // commas ("PROCESS-NAME,chrome.exe,DIRECT"). Throws FormatError for a rule whose value or target
    // would break the line; it never returns a line that splits.
    QString toMihomoLine() const;

    // {"id", "app_name", "match_type", "match_value", "action", "target_proxy"?, "icon_path"?,
    // "executable_path"?, "enabled", "order"}; the optional keys only when set.
    Json toJson() const;
    // Reads a stored map; missing keys and unknown texts take their defaults, a key of the wrong JSON
    // type throws TypeError.
    static ProcessRule fromJson(const Json &map);

    bool operator==(const ProcessRule &) const = default;

private:
    ProcessRule() = default;
};

// The core rule lines of the rules that yield one, in list order: what both the configuration
// builder and the hot update of a running core write.
QStringList processRuleLines(const std::vector<ProcessRule> &rules);

} // namespace vesk
