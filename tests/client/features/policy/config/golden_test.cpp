#include "tests/client/features/policy/config/builder_fixture.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

// The expected documents were checked by hand against the configuration format, key by key.
QString golden(const char *name)
{
    QFile file(QStringLiteral(VESK_GOLDEN_DIR "/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "missing golden file " << name;
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

// Compares line by line, so that a failure names the first differing line.
void expectDocument(const QByteArray &actual, const char *goldenName)
{
    const QStringList got = QString::fromUtf8(actual).split(u'\n');
    const QStringList want = golden(goldenName).split(u'\n');
    for (qsizetype i = 0; i < std::min(got.size(), want.size()); ++i) {
        ASSERT_EQ(got[i], want[i]) << goldenName << " line " << i + 1;
    }
    EXPECT_EQ(got.size(), want.size()) << goldenName;
}

TEST(YamlBuilderGolden, GroupBehindFrontProxyWithLanListenerTunAndProcessRules)
{
    YamlBuildInput input = test::baseInput();
    input.nodeGroups = test::sampleGroups();
    input.selectedNodeGroup = test::sampleGroups()[1];
    input.frontProxyNodeId = 7;
    input.policy = test::everyRulePolicy();
    input.processRoutingEnabled = true;
    input.processRules = test::sampleProcessRules();
    input.proxyListeners = { true, u"192.168.1.20"_s };
    input.enableTun = true;
    input.secret = u"s3cret"_s;
    expectDocument(YamlBuilder::build(input).text, "group_front_lan_tun.json");
}

TEST(YamlBuilderGolden, SelectedNodeWithListenersAndTunOff)
{
    YamlBuildInput input = test::baseInput();
    input.nodeGroups = test::sampleGroups();
    input.selectedNodeId = 2;
    input.processRules = test::sampleProcessRules(); // process routing is off: none is written
    input.proxyListeners = { false, u"192.168.1.20"_s };
    input.secret = QString();
    expectDocument(YamlBuilder::build(input).text, "node_lan_off_tun_off.json");
}

TEST(YamlBuilderGolden, NodeBehindFrontProxyWithOnlyPrivateBypasses)
{
    YamlBuildInput input = test::baseInput();
    input.nodes = { test::sampleNodes()[2], test::sampleNodes()[6] };
    input.selectedNodeId = 3;
    input.frontProxyNodeId = 7;
    input.policy.rules = {
        Rule(RuleAction::direct, RuleType::geoip, u"private"_s, u"g1"_s),
        Rule(RuleAction::proxy, RuleType::domain, u"full:cn.test"_s, u"g2"_s, RuleDnsMode::china),
        Rule(RuleAction::proxy, RuleType::domain, u"foreign.test"_s, u"g3"_s, RuleDnsMode::foreign),
        Rule(RuleAction::proxy, RuleType::match, QString(), u"g4"_s),
    };
    input.secret = u"secret-2"_s;
    expectDocument(YamlBuilder::build(input).text, "front_proxy_private_bypasses.json");
}

} // namespace
} // namespace vesk
