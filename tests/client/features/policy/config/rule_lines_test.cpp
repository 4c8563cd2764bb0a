#include "client/features/policy/config/rule_lines.h"
#include "tests/client/features/policy/config/builder_fixture.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

using core_config::customRuleLines;
using core_config::ruleTarget;
using core_config::telegramTarget;

QStringList lines(const Rule &rule)
{
    QStringList result;
    for (const std::string &line : customRuleLines(rule, toUtf8(ruleTarget(rule.action)))) {
        result.append(fromUtf8(line));
    }
    return result;
}

Rule rule(RuleType type, const QString &value, RuleAction action, RuleNetwork network = RuleNetwork::any,
    const QString &port = {})
{
    return Rule(action, type, value, u"id"_s, RuleDnsMode::automatic, network, port);
}

QStringList rules(const YamlBuildInput &input)
{
    QStringList result;
    for (const std::string &line : core_config::buildRules(input)) {
        result.append(fromUtf8(line));
    }
    return result;
}

Policy policyOf(std::vector<Rule> list)
{
    Policy policy;
    policy.rules = std::move(list);
    return policy;
}

TEST(RuleLines, ConditionsByType)
{
    struct Case {
        Rule rule;
        QStringList expected;
    };
    const Case cases[] = {
        { rule(RuleType::geosite, u"cn"_s, RuleAction::direct), { u"GEOSITE,cn,DIRECT"_s } },
        { rule(RuleType::geoip, u"private, cn"_s, RuleAction::direct),
            { u"GEOIP,private,DIRECT"_s, u"GEOIP,cn,DIRECT"_s } },
        { rule(RuleType::geoip, u"1.2.3.0/24"_s, RuleAction::proxy), { u"IP-CIDR,1.2.3.0/24,Proxy"_s } },
        { rule(RuleType::geoip, u"2001:db8::/32, 9.9.9.9, 1.2.3"_s, RuleAction::block),
            { u"IP-CIDR6,2001:db8::/32,REJECT"_s, u"IP-CIDR,9.9.9.9/32,REJECT"_s, u"GEOIP,1.2.3,REJECT"_s } },
        { rule(RuleType::domain, u"*.site.test"_s, RuleAction::block, RuleNetwork::udp, u"443"_s),
            { u"AND,((DOMAIN-SUFFIX,site.test),(NETWORK,udp),(DST-PORT,443)),REJECT"_s } },
        { rule(RuleType::domain, u"full:a.test,keyword:ads"_s, RuleAction::direct, RuleNetwork::tcp),
            { u"AND,((DOMAIN,a.test),(NETWORK,tcp)),DIRECT"_s, u"AND,((DOMAIN-KEYWORD,ads),(NETWORK,tcp)),DIRECT"_s } },
        { rule(RuleType::domain, u"domain:a.test, regexp:^a$, Full:x.test, site.test"_s, RuleAction::proxy),
            { u"DOMAIN,a.test,Proxy"_s, u"DOMAIN-REGEX,^a$,Proxy"_s, u"DOMAIN-SUFFIX,Full:x.test,Proxy"_s,
                u"DOMAIN-SUFFIX,site.test,Proxy"_s } },
        { rule(RuleType::ip, u"2001:db8::1"_s, RuleAction::proxy, RuleNetwork::any, u"1000-2000"_s),
            { u"AND,((IP-CIDR6,2001:db8::1/128),(DST-PORT,1000-2000)),Proxy"_s } },
        { rule(RuleType::ip, u"10.0.0.1, 10.0.0.0/8"_s, RuleAction::direct),
            { u"IP-CIDR,10.0.0.1/32,DIRECT"_s, u"IP-CIDR,10.0.0.0/8,DIRECT"_s } },
        { rule(RuleType::process, u"C:\\Games\\game.exe"_s, RuleAction::direct),
            { u"PROCESS-PATH,C:\\Games\\game.exe,DIRECT"_s } },
        { rule(RuleType::process, u"/usr/bin/app, app.exe"_s, RuleAction::proxy),
            { u"PROCESS-PATH,/usr/bin/app,Proxy"_s, u"PROCESS-NAME,app.exe,Proxy"_s } },
        // No value, no lines.
        { rule(RuleType::domain, u", ,"_s, RuleAction::proxy), {} },
        { rule(RuleType::geosite, u"   "_s, RuleAction::proxy), {} },
        { rule(RuleType::match, QString(), RuleAction::proxy), {} },
        // Every value with every port, in that order.
        { rule(RuleType::domain, u"a.test,b.test"_s, RuleAction::direct, RuleNetwork::any, u"80, 443"_s),
            { u"AND,((DOMAIN-SUFFIX,a.test),(DST-PORT,80)),DIRECT"_s,
                u"AND,((DOMAIN-SUFFIX,a.test),(DST-PORT,443)),DIRECT"_s,
                u"AND,((DOMAIN-SUFFIX,b.test),(DST-PORT,80)),DIRECT"_s,
                u"AND,((DOMAIN-SUFFIX,b.test),(DST-PORT,443)),DIRECT"_s } },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(lines(c.rule), c.expected) << c.rule.matchValue.toStdString();
    }
}

TEST(RuleLines, TelegramTarget)
{
    EXPECT_EQ(telegramTarget(policyOf({})), u"Proxy"_s);
    EXPECT_EQ(telegramTarget(policyOf({ rule(RuleType::match, {}, RuleAction::direct) })), u"Proxy"_s);
    EXPECT_EQ(
        telegramTarget(policyOf({ rule(RuleType::geoip, u"private, Telegram"_s, RuleAction::direct) })), u"DIRECT"_s);
    // Listing "telegram" wins over an earlier "gfw" rule.
    EXPECT_EQ(telegramTarget(policyOf({ rule(RuleType::geosite, u"gfw"_s, RuleAction::block),
                  rule(RuleType::geosite, u"telegram"_s, RuleAction::direct) })),
        u"DIRECT"_s);
    EXPECT_EQ(telegramTarget(policyOf({ rule(RuleType::domain, u"telegram"_s, RuleAction::direct),
                  rule(RuleType::geosite, u"geolocation-!cn"_s, RuleAction::block) })),
        u"REJECT"_s);
    // "gfw" only counts under geosite.
    EXPECT_EQ(telegramTarget(policyOf({ rule(RuleType::geoip, u"gfw"_s, RuleAction::direct) })), u"Proxy"_s);
}

TEST(RuleLines, SectionOrder)
{
    YamlBuildInput input = test::baseInput();
    input.policy = policyOf({});
    input.processRules = test::sampleProcessRules();
    QStringList section = rules(input);
    ASSERT_EQ(section.size(), 2 + 10 + 20 + 1);
    EXPECT_EQ(section[0], u"PROCESS-NAME,mihomo.exe,DIRECT"_s);
    EXPECT_EQ(section[1], u"PROCESS-NAME,mihomo,DIRECT"_s);
    EXPECT_EQ(section[2], core_config::privateNetworkBoundaryLine());
    EXPECT_EQ(section[11], u"IP-CIDR6,fe80::/10,DIRECT,no-resolve"_s);
    for (int i = 12; i < 18; ++i) {
        EXPECT_TRUE(section[i].startsWith(u"DOMAIN-SUFFIX,"_s) && section[i].endsWith(u",Proxy"_s))
            << section[i].toStdString();
    }
    for (int i = 18; i < 27; ++i) {
        EXPECT_TRUE(section[i].startsWith(u"IP-CIDR,"_s) && section[i].endsWith(u",Proxy,no-resolve"_s))
            << section[i].toStdString();
    }
    for (int i = 27; i < 32; ++i) {
        EXPECT_TRUE(section[i].startsWith(u"IP-CIDR6,"_s) && section[i].endsWith(u",Proxy,no-resolve"_s))
            << section[i].toStdString();
    }
    EXPECT_EQ(section.last(), u"MATCH,Proxy"_s);

    // Process rules go between the exemptions and the boundary.
    input.processRoutingEnabled = true;
    section = rules(input);
    EXPECT_EQ(section.mid(2, 4),
        (QStringList { u"PROCESS-NAME,chrome.exe,DIRECT"_s, u"PROCESS-PATH,C:\\Tools\\app.exe,Auto"_s,
            u"PROCESS-NAME,game.exe,REJECT"_s, core_config::privateNetworkBoundaryLine() }));

    // A single direct match rule: the Telegram block still goes through the proxy, and no final MATCH,Proxy.
    input.policy = policyOf({ rule(RuleType::match, {}, RuleAction::direct) });
    section = rules(input);
    EXPECT_EQ(section.last(), u"MATCH,DIRECT"_s);
    EXPECT_EQ(section.count(u"MATCH,Proxy"_s), 0);
    EXPECT_TRUE(section.contains(u"DOMAIN-SUFFIX,t.me,Proxy"_s));

    // Several match rules give several lines; later rules stay.
    input.policy = policyOf({ rule(RuleType::match, {}, RuleAction::block),
        rule(RuleType::geosite, u"cn"_s, RuleAction::direct), rule(RuleType::match, {}, RuleAction::proxy) });
    section = rules(input);
    EXPECT_EQ(
        section.mid(section.size() - 3), (QStringList { u"MATCH,REJECT"_s, u"GEOSITE,cn,DIRECT"_s, u"MATCH,Proxy"_s }));

    // A policy listing "telegram" under a direct geoip rule sends the block straight out.
    input.policy = policyOf({ rule(RuleType::geoip, u"telegram"_s, RuleAction::direct) });
    section = rules(input);
    EXPECT_TRUE(section.contains(u"DOMAIN-SUFFIX,telegram.org,DIRECT"_s));
    EXPECT_TRUE(section.contains(u"IP-CIDR6,2001:b28:f23d::/48,DIRECT,no-resolve"_s));
    EXPECT_EQ(section.last(), u"MATCH,Proxy"_s);
}

} // namespace
} // namespace vesk
