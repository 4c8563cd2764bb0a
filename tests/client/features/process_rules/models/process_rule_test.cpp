/*
 * Pins how a process rule becomes a comma-separated line of kind, value and destination, which
 * texts are refused on the way, and how the rule is read from and written to JSON. The two ways in
 * differ: the constructor throws FormatError on a text that would split the line, while fromJson
 * takes stored text as it is. For such stored rules the check comes later, when yieldsMihomoLine
 * answers false and toMihomoLine throws. processRuleLines turns a list into lines and leaves out
 * the rules that yield none.
 */
#include "client/core/errors/app_exception.h"
#include "client/features/process_rules/models/process_rule.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

// Builds a rule with a fixed id, so that the exact JSON texts compared below stay predictable. It
// goes through the checking constructor, so a bad value or target throws from this call.
ProcessRule rule(const QString &value, ProcessRuleAction action, std::optional<QString> target = std::nullopt,
    RuleMatchType type = RuleMatchType::processName, bool enabled = true)
{
    return ProcessRule(u"App"_s, type, value, action, std::move(target), std::nullopt, std::nullopt, u"id"_s, enabled);
}

// The action picks the last field: direct and reject write their own word and ignore the target,
// while proxy writes the target. A proxy target is trimmed first, so " Auto " becomes Auto, and a
// missing or blank one falls back to Proxy. The value gets no such trimming.
TEST(ProcessRule, DestinationsAndLines)
{
    struct Case {
        ProcessRule rule;
        const char *line;
    };
    const Case cases[] = {
        { rule(u"chrome.exe"_s, ProcessRuleAction::direct), "PROCESS-NAME,chrome.exe,DIRECT" },
        { rule(u"C:\\Tools\\app.exe"_s, ProcessRuleAction::proxy, std::nullopt, RuleMatchType::processPath),
            "PROCESS-PATH,C:\\Tools\\app.exe,Proxy" },
        { rule(u"game.exe"_s, ProcessRuleAction::proxy, u"Auto"_s), "PROCESS-NAME,game.exe,Auto" },
        { rule(u"a.exe"_s, ProcessRuleAction::proxy, u"  "_s), "PROCESS-NAME,a.exe,Proxy" },
        { rule(u"a.exe"_s, ProcessRuleAction::proxy, u" Auto "_s), "PROCESS-NAME,a.exe,Auto" },
        { rule(u"a.exe"_s, ProcessRuleAction::reject, u"HK"_s), "PROCESS-NAME,a.exe,REJECT" },
        // The value is written exactly as stored.
        { rule(u" chrome.exe "_s, ProcessRuleAction::proxy), "PROCESS-NAME, chrome.exe ,Proxy" },
        { rule(u"Program Files (x86)/x.exe"_s, ProcessRuleAction::direct, std::nullopt, RuleMatchType::processPath),
            "PROCESS-PATH,Program Files (x86)/x.exe,DIRECT" },
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(c.rule.yieldsMihomoLine()) << c.line;
        EXPECT_EQ(c.rule.toMihomoLine(), QString::fromUtf8(c.line));
    }
    // A reject rule keeps its stored target.
    EXPECT_EQ(rule(u"a.exe"_s, ProcessRuleAction::reject, u"HK"_s).targetProxy, u"HK"_s);
}

// Five rules go in and two lines come out, in list order. The blank value, the empty value and the
// disabled rule are passed over without an error, so one unfinished rule does not cost the others
// their lines.
TEST(ProcessRule, OnlyEnabledRulesWithAValueYieldLines)
{
    const std::vector<ProcessRule> rules {
        rule(u"one.exe"_s, ProcessRuleAction::direct),
        rule(u"   "_s, ProcessRuleAction::direct),
        rule(QString(), ProcessRuleAction::proxy),
        rule(u"off.exe"_s, ProcessRuleAction::proxy, std::nullopt, RuleMatchType::processName, false),
        rule(u"two.exe"_s, ProcessRuleAction::reject),
    };
    EXPECT_EQ(
        processRuleLines(rules), (QStringList { u"PROCESS-NAME,one.exe,DIRECT"_s, u"PROCESS-NAME,two.exe,REJECT"_s }));
}

TEST(ProcessRule, TextsThatWouldBreakTheLineAreRefused)
{
    // A comma would add a field: "a,b.exe" would give PROCESS-NAME,a,b.exe,DIRECT, with "a" as the
    // value. A line break would end the line early and let MATCH begin one of its own. U+0085 and
    // U+2028 are line breaks too, and the _s literal keeps its length, so the text with the null
    // character is tested whole.
    const QString bad[]
        = { u"a,b.exe"_s, u"a.exe\nMATCH"_s, u"a.exe\r"_s, u"a\tb.exe"_s, u"a\u0085b"_s, u"a\u2028b"_s, u"a\u0000b"_s };
    // Each text is tried as value and as target, since both end up in the line, and then through
    // processRuleTextProblem, which reports the problem as a result instead of throwing.
    for (const QString &value : bad) {
        EXPECT_THROW(rule(value, ProcessRuleAction::direct), FormatError) << value.toStdString();
        EXPECT_THROW(rule(u"a.exe"_s, ProcessRuleAction::proxy, value), FormatError) << value.toStdString();
        EXPECT_TRUE(processRuleTextProblem(value, ProcessRuleField::matchValue).has_value());
    }
    // EXPECT_THROW cannot look at the message, so the exception is caught by hand. FAIL covers the
    // case where nothing is thrown.
    try {
        rule(u"a,b"_s, ProcessRuleAction::direct);
        FAIL() << "no error";
    } catch (const FormatError &error) {
        EXPECT_EQ(error.message(), u"A process name or path cannot contain a comma"_s);
    }
    // The rule being copied is valid, so the error can come from the new target alone: copyWith
    // must not be a way round the constructor's check.
    EXPECT_THROW(
        rule(u"a.exe"_s, ProcessRuleAction::proxy).copyWith({ .targetProxy = u"HK,no-resolve"_s }), FormatError);

    // A stored rule is read as stored, but it never produces a line that splits.
    const ProcessRule stored = ProcessRule::fromJson(
        Json::parse(R"({"match_value": "evil.exe,DIRECT\nMATCH", "action": "proxy", "target_proxy": "A,B"})"));
    // The \n in the raw string is a JSON escape, so the parsed value holds a real line break.
    // Reading does not throw, which keeps a bad stored rule loadable.
    EXPECT_EQ(stored.matchValue, u"evil.exe,DIRECT\nMATCH"_s);
    EXPECT_FALSE(stored.yieldsMihomoLine());
    EXPECT_THROW(stored.toMihomoLine(), FormatError);
    // The list version skips the rule that toMihomoLine throws on, so a single bad stored entry
    // cannot stop the rest.
    EXPECT_TRUE(processRuleLines({ stored }).isEmpty());
    const ProcessRule badTarget
        = ProcessRule::fromJson(Json::parse(R"({"match_value": "ok.exe", "target_proxy": "A,B"})"));
    EXPECT_FALSE(badTarget.yieldsMihomoLine());
    // ... unless the target is not used.
    EXPECT_TRUE(badTarget.copyWith({ .action = ProcessRuleAction::direct }).yieldsMihomoLine());
}

// Words are matched exactly, with no trimming or change of case: "PROCESS_PATH" falls back to
// processName and " direct" to proxy. An unknown word and a missing key end at the same default.
TEST(ProcessRule, ReadsStoredMapsExactly)
{
    struct Case {
        const char *json;
        RuleMatchType type;
        ProcessRuleAction action;
    };
    const Case cases[] = {
        { R"({"match_type": "process_path", "action": "direct"})", RuleMatchType::processPath,
            ProcessRuleAction::direct },
        { R"({"match_type": "PROCESS_PATH", "action": "reject"})", RuleMatchType::processName,
            ProcessRuleAction::reject },
        { R"({"action": "block"})", RuleMatchType::processName, ProcessRuleAction::proxy },
        { R"({"action": " direct"})", RuleMatchType::processName, ProcessRuleAction::proxy },
        { R"({})", RuleMatchType::processName, ProcessRuleAction::proxy },
    };
    for (const Case &c : cases) {
        const ProcessRule read = ProcessRule::fromJson(Json::parse(c.json));
        EXPECT_EQ(read.matchType, c.type) << c.json;
        EXPECT_EQ(read.action, c.action) << c.json;
    }
    const ProcessRule defaults = ProcessRule::fromJson(Json::object());
    // The stored map has no id, yet the rule gets a non-empty one, so it can still be told apart
    // by id.
    EXPECT_FALSE(defaults.id.isEmpty());
    EXPECT_EQ(defaults.appName, QString());
    EXPECT_TRUE(defaults.enabled);
    EXPECT_EQ(defaults.order, 0);
    EXPECT_EQ(defaults.targetProxy, std::nullopt);
    EXPECT_EQ(ProcessRule::fromJson(Json::parse(R"({"order": 4.9})")).order, 4);

    // A value of the wrong JSON type is an error, unlike an unknown word or a missing key, which
    // get a default. The order "2" is not converted to a number, though the fraction of 4.9 is
    // simply dropped.
    for (const char *json : { R"({"match_value": 1})", R"({"enabled": "true"})", R"({"order": "2"})", R"({"id": 3})",
             R"({"target_proxy": false})", R"({"app_name": []})" }) {
        EXPECT_THROW(ProcessRule::fromJson(Json::parse(json)), TypeError) << json;
    }
}

// The texts are compared whole, so the order of the keys counts as well as their values. Optional
// fields without a value are left out rather than written as null, as the bare rule shows; the
// full rule must survive a round trip unchanged.
TEST(ProcessRule, WritesOnlyTheKeysItHas)
{
    const ProcessRule bare = rule(u"a.exe"_s, ProcessRuleAction::direct);
    EXPECT_EQ(bare.toJson().dump(),
        R"({"id":"id","app_name":"App","match_type":"process_name","match_value":"a.exe","action":"direct","enabled":true,"order":0})");
    const ProcessRule full(u"Chrome"_s, RuleMatchType::processPath, u"C:\\c.exe"_s, ProcessRuleAction::proxy, u"HK"_s,
        u"icon.png"_s, u"C:\\c.exe"_s, u"id2"_s, false, 3);
    EXPECT_EQ(full.toJson().dump(),
        R"({"id":"id2","app_name":"Chrome","match_type":"process_path","match_value":"C:\\c.exe","action":"proxy",)"
        R"("target_proxy":"HK","icon_path":"icon.png","executable_path":"C:\\c.exe","enabled":false,"order":3})");
    EXPECT_EQ(ProcessRule::fromJson(full.toJson()), full);
}

TEST(ProcessRule, CopyWith)
{
    const ProcessRule base = rule(u"a.exe"_s, ProcessRuleAction::proxy, u"HK"_s);
    // An absent targetProxy means "keep the old one", so removing a target needs its own flag.
    // When both are given, the flag wins and Auto is ignored.
    EXPECT_EQ(base.copyWith({ .clearTargetProxy = true, .targetProxy = u"Auto"_s }).targetProxy, std::nullopt);
    EXPECT_EQ(base.copyWith({ .targetProxy = u"Auto"_s }).targetProxy, u"Auto"_s);
    const ProcessRule moved = base.copyWith({ .enabled = false, .matchType = RuleMatchType::processPath, .order = 5 });
    EXPECT_FALSE(moved.enabled);
    EXPECT_EQ(moved.matchType, RuleMatchType::processPath);
    EXPECT_EQ(moved.order, 5);
    // Fields not named in the copy carry over, so the rule keeps its identity and its target when
    // it is moved or switched off.
    EXPECT_EQ(moved.id, base.id);
    EXPECT_EQ(moved.targetProxy, u"HK"_s);
    EXPECT_EQ(debugText(RuleMatchType::processPath), u"RuleMatchType.processPath"_s);
}

} // namespace
} // namespace vesk
