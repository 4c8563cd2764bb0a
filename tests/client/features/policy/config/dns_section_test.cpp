#include "client/features/policy/config/core_config_constants.h"
#include "client/features/policy/config/dns_section.h"
#include "client/features/policy/store/builtin_policies.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

using namespace core_config;

Rule dnsRule(RuleType type, const QString &value, RuleAction action, RuleDnsMode dns = RuleDnsMode::automatic)
{
    return Rule(action, type, value, u"id"_s, dns);
}

Policy dnsPolicy(std::vector<Rule> list)
{
    Policy policy;
    policy.rules = std::move(list);
    return policy;
}

std::string first(const QStringList &pair)
{
    return toUtf8(pair.front());
}

// The keys of "nameserver-policy" with the first resolver of each one's pair.
std::vector<std::pair<std::string, std::string>> policyEntries(const Json &dns)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (auto it = dns["nameserver-policy"].begin(); it != dns["nameserver-policy"].end(); ++it) {
        entries.emplace_back(it.key(), (*it)[0].get<std::string>());
    }
    return entries;
}

TEST(DnsSection, PolicyQuestions)
{
    const Rule privateGeosite = dnsRule(RuleType::geosite, u"private"_s, RuleAction::direct);
    const Rule matchProxy = dnsRule(RuleType::match, {}, RuleAction::proxy);
    EXPECT_TRUE(dnsUsesProxyByDefault(dnsPolicy({})));
    EXPECT_TRUE(dnsUsesProxyByDefault(dnsPolicy({ matchProxy, dnsRule(RuleType::match, {}, RuleAction::direct) })));
    EXPECT_FALSE(dnsUsesProxyByDefault(dnsPolicy({ dnsRule(RuleType::match, {}, RuleAction::block), matchProxy })));

    EXPECT_TRUE(dnsHasOnlyPrivateBypasses(dnsPolicy({ privateGeosite, matchProxy })));
    EXPECT_TRUE(dnsHasOnlyPrivateBypasses(dnsPolicy({ dnsRule(RuleType::geoip, u" private , private"_s, RuleAction::direct),
        dnsRule(RuleType::geosite, u"cn"_s, RuleAction::proxy), matchProxy })));
    EXPECT_FALSE(dnsHasOnlyPrivateBypasses(
        dnsPolicy({ dnsRule(RuleType::geoip, u"private,cn"_s, RuleAction::direct), matchProxy })));
    EXPECT_FALSE(
        dnsHasOnlyPrivateBypasses(dnsPolicy({ dnsRule(RuleType::domain, u"private"_s, RuleAction::direct), matchProxy })));
    EXPECT_FALSE(
        dnsHasOnlyPrivateBypasses(dnsPolicy({ dnsRule(RuleType::geosite, u" , "_s, RuleAction::direct), matchProxy })));
    EXPECT_FALSE(
        dnsHasOnlyPrivateBypasses(dnsPolicy({ dnsRule(RuleType::geosite, u"Private"_s, RuleAction::direct), matchProxy })));
    // A direct dnsRule after the first match dnsRule is not looked at.
    EXPECT_TRUE(dnsHasOnlyPrivateBypasses(
        dnsPolicy({ privateGeosite, matchProxy, dnsRule(RuleType::geosite, u"cn"_s, RuleAction::direct) })));
    // Asked of a policy that does not proxy by default: false.
    EXPECT_FALSE(
        dnsHasOnlyPrivateBypasses(dnsPolicy({ privateGeosite, dnsRule(RuleType::match, {}, RuleAction::direct) })));
}

TEST(DnsSection, BuiltinPolicies)
{
    const std::string remote = first(remoteResolvers());
    const std::string domestic = first(domesticResolvers());
    const std::vector<Policy> builtins = builtinPoliciesForLanguage(u"en"_s);
    const std::vector<std::pair<std::string, std::string>> full { { "geosite:private", domestic },
        { "geosite:cn", domestic }, { "geosite:geolocation-!cn,gfw", remote },
        { toUtf8(viberDomainSuffix()), remote } };
    const std::pair<const char *, std::string> mains[] = { { "Smart Routing", remote }, { "Global Proxy", remote },
        { "Blocked Sites", domestic }, { "Direct", domestic } };
    for (std::size_t i = 0; i < builtins.size(); ++i) {
        const Json dns = buildDnsSection(builtins[i]);
        EXPECT_EQ(builtins[i].name.toStdString(), mains[i].first);
        EXPECT_EQ(dns["nameserver"][0], mains[i].second) << mains[i].first;
        EXPECT_EQ(dns["direct-nameserver"], dns["nameserver"]);
        EXPECT_EQ(dns["proxy-server-nameserver"][0], domestic);
        if (i == 1) {
            const std::vector<std::pair<std::string, std::string>> onlyPrivate { { "geosite:private", domestic },
                { toUtf8(viberDomainSuffix()), remote } };
            EXPECT_EQ(policyEntries(dns), onlyPrivate);
        } else {
            EXPECT_EQ(policyEntries(dns), full) << mains[i].first;
        }
    }
}

TEST(DnsSection, RuleEntries)
{
    const std::string remote = first(remoteResolvers());
    const std::string domestic = first(domesticResolvers());
    const std::string viber = toUtf8(viberDomainSuffix());

    // A single blocking match dnsRule: domestic main pair and all fixed entries.
    Json dns = buildDnsSection(dnsPolicy({ dnsRule(RuleType::match, {}, RuleAction::block) }));
    EXPECT_EQ(dns["nameserver"][0], domestic);
    EXPECT_EQ(policyEntries(dns).size(), 4u);

    // Later modes for a key replace its pair and keep its first place.
    dns = buildDnsSection(dnsPolicy({ dnsRule(RuleType::geosite, u"cn"_s, RuleAction::proxy, RuleDnsMode::foreign),
        dnsRule(RuleType::geosite, u"cn"_s, RuleAction::direct, RuleDnsMode::china),
        dnsRule(RuleType::domain, u"full:a.test, b.test"_s, RuleAction::proxy, RuleDnsMode::foreign),
        dnsRule(RuleType::geoip, u"jp"_s, RuleAction::proxy, RuleDnsMode::foreign) }));
    const std::vector<std::pair<std::string, std::string>> expected { { "geosite:private", domestic },
        { "geosite:cn", domestic }, { "geosite:geolocation-!cn,gfw", remote }, { viber, remote },
        { "full:a.test", remote }, { "b.test", remote } };
    EXPECT_EQ(policyEntries(dns), expected);

    // With only private bypasses, china rules add nothing and foreign ones add their values.
    dns = buildDnsSection(dnsPolicy({ dnsRule(RuleType::geosite, u"private"_s, RuleAction::direct),
        dnsRule(RuleType::domain, u"cn.test"_s, RuleAction::proxy, RuleDnsMode::china),
        dnsRule(RuleType::domain, u"x.test"_s, RuleAction::proxy, RuleDnsMode::foreign),
        dnsRule(RuleType::match, {}, RuleAction::proxy) }));
    const std::vector<std::pair<std::string, std::string>> leakProof { { "geosite:private", domestic },
        { viber, remote }, { "x.test", remote } };
    EXPECT_EQ(policyEntries(dns), leakProof);
}

} // namespace
} // namespace vesk
