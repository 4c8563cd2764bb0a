#include "client/core/errors/app_exception.h"
#include "client/features/policy/models/policy.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

TEST(Policy, MissingKeysTakeDefaults)
{
    const Policy policy = Policy::fromJson(Json::object());
    EXPECT_EQ(policy.id, std::nullopt);
    EXPECT_EQ(policy.name, u"未命名策略"_s);
    EXPECT_EQ(policy.description, QString());
    EXPECT_EQ(policy.emoji, u"⚡"_s);
    EXPECT_FALSE(policy.isBuiltin);
    EXPECT_EQ(policy.ruleCount(), 0);
}

TEST(Policy, ReadsIdsRulesAndSkipsNonMaps)
{
    const Policy policy = Policy::fromJson(Json::parse(R"({
        "id": 1001.0, "name": "Mine", "description": "d", "emoji": "🌐", "is_builtin": false,
        "rules": [{"rule_type": "geosite", "match_value": "cn", "action": "direct"}, 3, "x",
                  {"rule_type": "match", "action": "proxy"}]
    })"));
    EXPECT_EQ(policy.id, 1001);
    EXPECT_EQ(policy.ruleCount(), 2);
    EXPECT_EQ(policy.rules[0].type, RuleType::geosite);
    EXPECT_EQ(policy.rules[1].type, RuleType::match);
}

TEST(Policy, WrongJsonTypesAreTypeErrors)
{
    for (const char *json : { R"({"name": 5})", R"({"rules": {}})", R"({"id": "1001"})", R"({"is_builtin": "true"})",
             R"({"emoji": []})", R"({"description": 1})", R"({"rules": [{"rule_type": 3}]})" }) {
        EXPECT_THROW(Policy::fromJson(Json::parse(json)), TypeError) << json;
    }
}

TEST(Policy, WritesKeysInOrderWithSortOrders)
{
    Policy policy;
    policy.name = u"P"_s;
    policy.emoji = u"⚡"_s;
    policy.rules = { Rule(RuleAction::direct, RuleType::geosite, u"cn"_s, u"a"_s),
        Rule(RuleAction::proxy, RuleType::match, QString(), u"b"_s) };
    const Json unsaved = policy.toJson();
    EXPECT_FALSE(unsaved.contains("id"));
    EXPECT_EQ(unsaved.dump(),
        R"({"name":"P","description":"","emoji":"⚡","is_builtin":false,"rules":[)"
        R"({"id":"a","rule_type":"geosite","match_value":"cn","action":"direct","dns_mode":"","network":"","port":"","sort_order":0},)"
        R"({"id":"b","rule_type":"match","match_value":"","action":"proxy","dns_mode":"","network":"","port":"","sort_order":1}]})");

    policy.id = 7;
    policy.isBuiltin = true;
    const Json saved = policy.toJson();
    EXPECT_EQ(saved.begin().key(), "id");
    EXPECT_EQ(Policy::fromJson(saved), policy);
}

TEST(Policy, CopyWithKeepsEmojiAndId)
{
    Policy policy;
    policy.id = 3;
    policy.name = u"a"_s;
    policy.emoji = u"🛡"_s;
    const Policy copy = policy.copyWith({ .description = u"d"_s, .isBuiltin = true, .name = u"b"_s });
    EXPECT_EQ(copy.id, 3);
    EXPECT_EQ(copy.name, u"b"_s);
    EXPECT_EQ(copy.description, u"d"_s);
    EXPECT_TRUE(copy.isBuiltin);
    EXPECT_EQ(copy.emoji, u"🛡"_s);
    EXPECT_EQ(copy.copyWith({ .id = 9 }).id, 9);
}

} // namespace
} // namespace vesk
