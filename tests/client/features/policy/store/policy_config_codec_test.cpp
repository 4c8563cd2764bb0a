/*
 * Exercises the JSON form in which a policy is exported and imported. The tests pin the exact
 * encoded text, send a policy through encode and decode, and feed decode broken or older input to
 * see which error or default comes back. Failures are compared by message through one helper, so
 * the wording is part of what is checked. The last test covers the file name derived from a policy
 * name and the size limit.
 */
#include "client/core/errors/app_exception.h"
#include "client/features/policy/store/builtin_policies.h"
#include "client/features/policy/store/policy_config_codec.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

// Turns the outcome of a decode into a string that can be compared. Input that decodes gives "no
// failure", which matches none of the expected messages. An exception that is not a FormatError is
// not caught here and fails the calling test.
QString decodeFailure(const QString &text)
{
    try {
        PolicyConfigCodec::decode(text);
        return u"no failure"_s;
    } catch (const FormatError &error) {
        return error.message();
    }
}

TEST(PolicyConfigCodec, EncodesTheStoredFormWithoutIdAsCustom)
{
    Policy policy = builtinPoliciesForLanguage(u"en"_s)[2];
    // Built-in policies get fresh rule ids at each call, so the ids are fixed here to make the
    // exact text comparison possible.
    policy.rules[0].id = u"r1"_s;
    policy.rules[1].id = u"r2"_s;
    // The whole text is compared, so key order, the two-space indentation and the unescaped emoji
    // count too. The policy id is left out, is_builtin is false although the source is a built-in
    // policy, unset options become empty strings, and sort_order is the rule's position, 0 and
    // then 1.
    EXPECT_EQ(PolicyConfigCodec::encode(policy), QStringLiteral(R"({
  "schema": "vesk.policy",
  "version": 1,
  "policy": {
    "name": "Blocked Sites",
    "description": "Proxy GFW-listed domains and connect directly otherwise.",
    "emoji": "🛡",
    "is_builtin": false,
    "rules": [
      {
        "id": "r1",
        "rule_type": "geosite",
        "match_value": "gfw",
        "action": "proxy",
        "dns_mode": "",
        "network": "",
        "port": "",
        "sort_order": 0
      },
      {
        "id": "r2",
        "rule_type": "match",
        "match_value": "",
        "action": "direct",
        "dns_mode": "",
        "network": "",
        "port": "",
        "sort_order": 1
      }
    ]
  }
})"));
}

TEST(PolicyConfigCodec, RoundTripGivesANewCustomPolicy)
{
    Policy policy;
    // An id and the built-in flag are set so that the checks below can show that neither survives
    // the round trip. The padded name likewise shows the trimming.
    policy.id = 1004;
    policy.isBuiltin = true;
    policy.name = u"  Work  "_s;
    policy.description = u"d"_s;
    policy.emoji = u"🌐"_s;
    policy.rules = { Rule(RuleAction::block, RuleType::domain, u"ads.test"_s, u"x1"_s, RuleDnsMode::foreign,
                         RuleNetwork::udp, u"443"_s),
        Rule(RuleAction::proxy, RuleType::match, QString(), u"x2"_s) };
    const Policy back = PolicyConfigCodec::decode(PolicyConfigCodec::encode(policy));
    EXPECT_EQ(back.id, std::nullopt);
    EXPECT_FALSE(back.isBuiltin);
    EXPECT_EQ(back.name, u"Work"_s);
    EXPECT_EQ(back.description, u"d"_s);
    EXPECT_EQ(back.emoji, u"🌐"_s);
    EXPECT_EQ(back.rules, policy.rules);
}

TEST(PolicyConfigCodec, DecodeChecks)
{
    // Each entry gets one step further than the checks before it: syntax, root type, schema and
    // version, policy object, name, rules. The blank name comes with a rule, so the name is what
    // fails. Numbers in the rules array do not count as rules, so [1, 2] gives the same message as
    // an empty or absent list.
    const std::pair<const char *, const char *> cases[] = {
        { "{", "Invalid JSON configuration" },
        { "", "Invalid JSON configuration" },
        { "[1]", "Configuration root must be an object" },
        { R"({"schema": "vesk.policy", "version": "1", "policy": {}})", "Unsupported Vesk policy configuration" },
        { R"({"schema": "Vesk.policy", "version": 1, "policy": {}})", "Unsupported Vesk policy configuration" },
        { R"({"version": 1, "policy": {}})", "Unsupported Vesk policy configuration" },
        { R"({"schema": "vesk.policy", "version": 2, "policy": {}})", "Unsupported Vesk policy configuration" },
        { R"({"schema": "vesk.policy", "version": 1, "policy": []})", "Configuration does not contain a policy" },
        { R"({"schema": "vesk.policy", "version": 1})", "Configuration does not contain a policy" },
        { R"({"schema": "vesk.policy", "version": 1, "policy": {"name": "  ", "rules": [{}]}})",
            "Policy name cannot be empty" },
        { R"({"schema": "vesk.policy", "version": 1, "policy": {"name": "a", "rules": []}})",
            "Policy must contain at least one rule" },
        { R"({"schema": "vesk.policy", "version": 1, "policy": {"name": "a"}})",
            "Policy must contain at least one rule" },
        { R"({"schema": "vesk.policy", "version": 1, "policy": {"name": "a", "rules": [1, 2]}})",
            "Policy must contain at least one rule" },
    };
    for (const auto &[text, message] : cases) {
        EXPECT_EQ(decodeFailure(QString::fromUtf8(text)), QString::fromUtf8(message)) << text;
    }
    // A name of the wrong JSON type raises TypeError instead of FormatError, so this case cannot
    // go through decodeFailure.
    EXPECT_THROW(PolicyConfigCodec::decode(
                     uR"({"schema": "vesk.policy", "version": 1, "policy": {"name": 5, "rules": [{}]}})"_s),
        TypeError);
}

TEST(PolicyConfigCodec, DamagedOrHostileFilesAreFormatErrors)
{
    // Within the page's 1 MiB limit; before, the nesting crashed the app and the numbers escaped as the JSON
    // library's own exceptions.
    const QString deep = QString(40000, u'[') + QString(40000, u']');
    // Here the nesting sits inside an otherwise valid envelope, so it is reached as the value of
    // "rules" and not at the root. The brackets make up 200000 characters, well below the 1048576
    // byte limit.
    const QString deepPolicy = uR"({"schema": "vesk.policy", "version": 1, "policy": {"name": "a", "rules": )"_s
        + QString(100000, u'[') + QString(100000, u']') + u"}}"_s;
    const QString cases[] = {
        deep,
        deepPolicy,
        u"1e400"_s,
        uR"({"schema": "vesk.policy", "version": 1e999, "policy": {}})"_s,
        uR"({"schema": "vesk.policy", "version": 1, "policy": {"name": "a", "rules": [{"sort_order": -1e400}]}})"_s,
    };
    for (const QString &text : cases) {
        // The message is cut to 80 characters because the nested inputs are up to about 200000
        // characters long.
        EXPECT_EQ(decodeFailure(text), u"Invalid JSON configuration"_s) << text.left(80).toStdString();
    }
}

TEST(PolicyConfigCodec, DecodeDefaultsAndOlderRuleKeys)
{
    // The version 1.0 counts as 1, and the id and is_builtin in the file are ignored. A missing
    // name gets a default, unlike a blank one, which is refused. The older keys "type" and "value"
    // are still read: "DOMAIN" matches regardless of case, and the bare "a.test" becomes
    // "full:a.test". A rule without an id is given one.
    const Policy policy = PolicyConfigCodec::decode(uR"({"schema": "vesk.policy", "version": 1.0, "policy": {
        "id": 7, "is_builtin": true, "rules": [{"type": "DOMAIN", "value": "a.test"}, {"rule_type": "match"}]}})"_s);
    EXPECT_EQ(policy.name, u"未命名策略"_s);
    EXPECT_EQ(policy.emoji, u"⚡"_s);
    EXPECT_EQ(policy.id, std::nullopt);
    EXPECT_FALSE(policy.isBuiltin);
    ASSERT_EQ(policy.ruleCount(), 2);
    EXPECT_EQ(policy.rules[0].type, RuleType::domain);
    EXPECT_EQ(policy.rules[0].matchValue, u"full:a.test"_s);
    EXPECT_FALSE(policy.rules[0].id.isEmpty());
}

TEST(PolicyConfigFileName, ReplacesWhatAFileNameCannotHold)
{
    // Forbidden and control characters each become one underscore, and outer spaces and trailing
    // dots are dropped: "a/b: c." turns into "a_b_ c". When nothing is left, as with "..." or an
    // empty name, "vesk-policy" stands in before the suffix.
    const std::pair<QString, QString> cases[] = {
        { u"a/b: c."_s, u"a_b_ c.vesk-policy.json"_s },
        { u"..."_s, u"vesk-policy.vesk-policy.json"_s },
        { u"  Work . . "_s, u"Work.vesk-policy.json"_s },
        { u"<>:\"/\\|?*"_s, u"_________.vesk-policy.json"_s },
        { u"tab\there"_s, u"tab_here.vesk-policy.json"_s },
        { u"智能分流"_s, u"智能分流.vesk-policy.json"_s },
        { QString(), u"vesk-policy.vesk-policy.json"_s },
    };
    for (const auto &[name, expected] : cases) {
        EXPECT_EQ(policyConfigFileName(name), expected) << name.toStdString();
    }
    EXPECT_EQ(PolicyConfigCodec::kMaxFileBytes, 1048576);
}

} // namespace
} // namespace vesk
