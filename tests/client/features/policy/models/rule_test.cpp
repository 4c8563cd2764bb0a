#include "client/core/errors/app_exception.h"
#include "client/features/policy/models/rule.h"

#include <QUuid>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

Rule read(const char *json)
{
    return Rule::fromJson(Json::parse(json));
}

TEST(RuleEnums, ReadKeysAndOlderSpellings)
{
    const std::pair<const char *, RuleType> types[] = {
        { "geosite", RuleType::geosite },
        { " GeoIP ", RuleType::geoip },
        { "domain", RuleType::domain },
        { "DOMAIN-SUFFIX", RuleType::domain },
        { "domain-keyword", RuleType::domain },
        { "ip", RuleType::ip },
        { "IP-CIDR", RuleType::ip },
        { "ip-cidr6", RuleType::ip },
        { "process", RuleType::process },
        { "PROCESS-NAME", RuleType::process },
        { "process-path", RuleType::process },
        { "match", RuleType::match },
        { "FINAL", RuleType::match },
        { "", RuleType::match },
    };
    for (const auto &[key, type] : types) {
        EXPECT_EQ(ruleTypeFromKey(QString::fromUtf8(key)), type) << key;
    }
    EXPECT_EQ(ruleTypeFromKey(std::nullopt), RuleType::match);

    const std::pair<const char *, RuleAction> actions[] = {
        { "direct", RuleAction::direct },
        { "REJECT", RuleAction::block },
        { " block ", RuleAction::block },
        { "Proxy", RuleAction::proxy },
        { "drop", RuleAction::proxy },
    };
    for (const auto &[key, action] : actions) {
        EXPECT_EQ(ruleActionFromKey(QString::fromUtf8(key)), action) << key;
    }
    EXPECT_EQ(ruleActionFromKey(std::nullopt), RuleAction::proxy);
    EXPECT_EQ(ruleDnsModeFromKey(u" CN"_s), RuleDnsMode::china);
    EXPECT_EQ(ruleDnsModeFromKey(u"foreign"_s), RuleDnsMode::foreign);
    EXPECT_EQ(ruleDnsModeFromKey(u"china"_s), RuleDnsMode::automatic);
    EXPECT_EQ(ruleNetworkFromKey(u"UDP"_s), RuleNetwork::udp);
    EXPECT_EQ(ruleNetworkFromKey(u"quic"_s), RuleNetwork::any);

    // Every member's stored key reads back as that member.
    for (const RuleType type : allRuleTypes()) {
        EXPECT_EQ(ruleTypeFromKey(ruleTypeKey(type)), type);
    }
    for (const RuleDnsMode mode : allRuleDnsModes()) {
        EXPECT_EQ(ruleDnsModeFromKey(ruleDnsModeKey(mode)), mode);
    }
    EXPECT_EQ(debugText(RuleType::geoip), u"RuleType.geoip"_s);
    EXPECT_EQ(debugText(RuleDnsMode::china), u"RuleDnsMode.china"_s);
}

TEST(Rule, ReadsStoredAndOlderForms)
{
    struct Case {
        const char *json;
        RuleType type;
        const char *value;
        RuleAction action;
    };
    const Case cases[] = {
        { R"({"rule_type": "match", "match_value": "x"})", RuleType::match, "", RuleAction::proxy },
        { R"({"type": "DOMAIN", "value": "a.test, b.test,"})", RuleType::domain, "full:a.test,full:b.test",
            RuleAction::proxy },
        { R"({"type": "DOMAIN-KEYWORD", "value": "keyword:ads, track"})", RuleType::domain, "keyword:ads,keyword:track",
            RuleAction::proxy },
        { R"({"type": "DOMAIN-SUFFIX", "value": "a.test"})", RuleType::domain, "a.test", RuleAction::proxy },
        { R"({"type": "IP-CIDR6", "value": "2001:db8::/32", "action": "REJECT"})", RuleType::ip, "2001:db8::/32",
            RuleAction::block },
        // The current key decides and no prefix is added.
        { R"({"rule_type": "domain", "type": "DOMAIN", "match_value": "a.test"})", RuleType::domain, "a.test",
            RuleAction::proxy },
        // "match_value" wins over the older "value".
        { R"({"rule_type": "geosite", "match_value": "cn", "value": "gfw", "action": "direct"})", RuleType::geosite,
            "cn", RuleAction::direct },
        { R"({})", RuleType::match, "", RuleAction::proxy },
    };
    for (const Case &c : cases) {
        const Rule rule = read(c.json);
        EXPECT_EQ(rule.type, c.type) << c.json;
        EXPECT_EQ(rule.matchValue, QString::fromUtf8(c.value)) << c.json;
        EXPECT_EQ(rule.action, c.action) << c.json;
    }
}

TEST(Rule, DnsModeOnlyForGeositeAndDomain)
{
    const Rule geoip = read(R"({"id": "r1", "rule_type": "geoip", "match_value": "cn", "dns_mode": "cn"})");
    EXPECT_EQ(geoip.dnsMode, RuleDnsMode::automatic);
    EXPECT_EQ(geoip.toJson()["dns_mode"], "");

    // Even a field set by hand is written as "" for a type without a DNS mode.
    Rule forced(RuleAction::proxy, RuleType::ip, u"1.2.3.4"_s, u"r2"_s, RuleDnsMode::foreign);
    EXPECT_EQ(forced.toJson()["dns_mode"], "");

    const Rule domain = read(R"({"rule_type": "domain", "match_value": "a.test", "dns_mode": "foreign"})");
    EXPECT_EQ(domain.dnsMode, RuleDnsMode::foreign);
}

TEST(Rule, IdsAreKeptOrMadeFresh)
{
    EXPECT_EQ(read(R"({"id": "keep-me"})").id, u"keep-me"_s);
    const QString first = read(R"({"rule_type": "ip", "match_value": "1.1.1.1"})").id;
    const QString second = read(R"({"rule_type": "ip", "match_value": "1.1.1.1"})").id;
    EXPECT_NE(first, second);
    const QUuid uuid(first);
    EXPECT_FALSE(uuid.isNull());
    EXPECT_EQ(uuid.version(), QUuid::Random);
    EXPECT_EQ(uuid.toString(QUuid::WithoutBraces), first);
}

TEST(Rule, WrongJsonTypesAreTypeErrors)
{
    for (const char *json : { R"({"rule_type": 3})", R"({"type": true})", R"({"match_value": 1})", R"({"value": []})",
             R"({"id": 7})", R"({"action": {}})", R"({"network": 1})", R"({"port": 443})", R"({"dns_mode": 0})" }) {
        EXPECT_THROW(read(json), TypeError) << json;
    }
}

TEST(Rule, WritesKeysInOrder)
{
    const Rule rule(RuleAction::block, RuleType::domain, u"*.site.test"_s, u"id-1"_s, RuleDnsMode::china,
        RuleNetwork::udp, u"443"_s);
    EXPECT_EQ(rule.toJson().dump(),
        R"({"id":"id-1","rule_type":"domain","match_value":"*.site.test","action":"block","dns_mode":"cn","network":"udp","port":"443"})");
    EXPECT_EQ(rule.toJson(4).dump(),
        R"({"id":"id-1","rule_type":"domain","match_value":"*.site.test","action":"block","dns_mode":"cn","network":"udp","port":"443","sort_order":4})");
    EXPECT_EQ(Rule::fromJson(rule.toJson(4)), rule);
}

TEST(Rule, CopyWithAppliesTheRestrictions)
{
    const Rule domain(RuleAction::direct, RuleType::domain, u"a.test"_s, u"id-1"_s, RuleDnsMode::china);

    const Rule asIp = domain.copyWith({ .type = RuleType::ip });
    EXPECT_EQ(asIp.id, u"id-1"_s);
    EXPECT_EQ(asIp.dnsMode, RuleDnsMode::automatic);
    EXPECT_EQ(asIp.matchValue, u"a.test"_s);

    EXPECT_EQ(asIp.copyWith({ .type = RuleType::domain }).dnsMode, RuleDnsMode::automatic);
    EXPECT_EQ(
        asIp.copyWith({ .dnsMode = RuleDnsMode::foreign, .type = RuleType::domain }).dnsMode, RuleDnsMode::foreign);

    const Rule match = domain.copyWith({ .type = RuleType::match, .value = u"ignored"_s });
    EXPECT_EQ(match.matchValue, QString());
    EXPECT_EQ(match.dnsMode, RuleDnsMode::automatic);

    const Rule changed = domain.copyWith(
        { .action = RuleAction::block, .network = RuleNetwork::tcp, .port = u"80"_s, .value = u"b.test"_s });
    EXPECT_EQ(changed.action, RuleAction::block);
    EXPECT_EQ(changed.network, RuleNetwork::tcp);
    EXPECT_EQ(changed.port, u"80"_s);
    EXPECT_EQ(changed.matchValue, u"b.test"_s);
    EXPECT_EQ(changed.dnsMode, RuleDnsMode::china);
    EXPECT_EQ(changed.id, domain.id);
}

TEST(Rule, SplitsValues)
{
    EXPECT_EQ(splitRuleValues(u" a.test , ,b.test,"_s), (QStringList { u"a.test"_s, u"b.test"_s }));
    EXPECT_TRUE(splitRuleValues(u" , ,"_s).isEmpty());
}

} // namespace
} // namespace vesk
