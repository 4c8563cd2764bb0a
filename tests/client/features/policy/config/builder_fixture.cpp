#include "tests/client/features/policy/config/builder_fixture.h"

#include <memory>

using namespace Qt::StringLiterals;

namespace vesk::test {

Node makeNode(qint64 id, const QString &name, const QString &link)
{
    Node node;
    node.id = id;
    node.name = name;
    node.link = link;
    return node;
}

std::vector<Node> sampleNodes()
{
    return {
        makeNode(1, u"HK"_s,
            u"vless://11111111-2222-3333-4444-555555555555@hk1.example.com:8443?security=reality&sni=www.apple.com&pbk=TVpndIGOm6i1ws_c6fYDEB0qN0RRXmt4hZKfrLnG0-A&sid=6ba85179&type=tcp&flow=xtls-rprx-vision#HK"_s),
        makeNode(
            2, u"HK"_s, u"trojan://p%40ss@hk2.example.com:443?sni=sni.example&type=ws&path=%2Ftr&host=h.example#HK"_s),
        makeNode(3, u"JP 东京"_s,
            u"vmess://eyJhZGQiOiIxLjIuMy40IiwicG9ydCI6ODA4MCwiaWQiOiJ1IiwiYWlkIjoyLCJuZXQiOiJncnBjIiwicGF0aCI6InN2YyIsInRscyI6IiJ9#name"_s),
        makeNode(4, u"direct"_s, u"ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#name"_s),
        makeNode(5, u"No link"_s, u"   "_s),
        makeNode(6, u"  "_s, u"hy2://pw@hy.example"_s),
        makeNode(7, u"Front"_s, u"socks5://user:pass@front.example:1080"_s),
    };
}

std::vector<NodeGroup> sampleGroups()
{
    const auto group = [](qint64 id, const QString &name, NodeGroupStrategy strategy, std::vector<qint64> members) {
        NodeGroup g;
        g.id = id;
        g.name = name;
        g.strategy = strategy;
        g.nodeIds = std::move(members);
        g.healthCheckUrl = u"https://check.example/generate_204"_s;
        return g;
    };
    NodeGroup fast = group(11, u"Fast"_s, NodeGroupStrategy::leastPing, { 1, 2, 5, 99 });
    fast.interval = 120;
    fast.tolerance = 80;
    return {
        fast,
        group(12, u"Backup"_s, NodeGroupStrategy::fallback, { 3, 1, 3 }),
        group(13, u"HK"_s, NodeGroupStrategy::loadBalance, { 2, 3 }),
        group(14, u"Empty"_s, NodeGroupStrategy::leastPing, { 5 }),
    };
}

Policy everyRulePolicy()
{
    Policy policy;
    policy.id = 1001;
    policy.name = u"Every rule"_s;
    policy.emoji = u"⚡"_s;
    policy.rules = {
        Rule(RuleAction::direct, RuleType::geosite, u"private"_s, u"r1"_s),
        Rule(RuleAction::proxy, RuleType::geosite, u"geolocation-!cn, telegram"_s, u"r2"_s, RuleDnsMode::foreign),
        Rule(RuleAction::direct, RuleType::geoip, u"private, cn, 1.2.3.0/24"_s, u"r3"_s),
        Rule(RuleAction::proxy, RuleType::domain,
            u"*.site.test, full:a.test, keyword:ads, regexp:^x\\.test$, domain:b.test"_s, u"r4"_s, RuleDnsMode::china,
            RuleNetwork::udp, u"443"_s),
        Rule(RuleAction::block, RuleType::ip, u"10.1.2.3, 2001:db8::1, 192.168.0.0/16"_s, u"r5"_s,
            RuleDnsMode::automatic, RuleNetwork::any, u"1000-2000, 3000"_s),
        Rule(RuleAction::direct, RuleType::process, u"C:\\Games\\game.exe, steam.exe"_s, u"r6"_s,
            RuleDnsMode::automatic, RuleNetwork::tcp),
        Rule(RuleAction::proxy, RuleType::match, QString(), u"r7"_s),
        Rule(RuleAction::direct, RuleType::geosite, u"cn"_s, u"r8"_s, RuleDnsMode::china),
    };
    return policy;
}

Policy smartRoutingPolicy()
{
    Policy policy;
    policy.id = 1;
    policy.name = u"Smart Routing"_s;
    policy.description = u"Direct for LAN and China, proxy everything else."_s;
    policy.emoji = u"⚡"_s;
    policy.isBuiltin = true;
    policy.rules = {
        Rule(RuleAction::direct, RuleType::geosite, u"private"_s, u"s1"_s),
        Rule(RuleAction::direct, RuleType::geosite, u"cn"_s, u"s2"_s),
        Rule(RuleAction::direct, RuleType::geoip, u"private,cn"_s, u"s3"_s),
        Rule(RuleAction::proxy, RuleType::match, QString(), u"s4"_s),
    };
    return policy;
}

std::vector<ProcessRule> sampleProcessRules()
{
    return {
        ProcessRule(u"Chrome"_s, RuleMatchType::processName, u"chrome.exe"_s, ProcessRuleAction::direct, std::nullopt,
            std::nullopt, std::nullopt, u"p1"_s),
        ProcessRule(u"Tool"_s, RuleMatchType::processPath, u"C:\\Tools\\app.exe"_s, ProcessRuleAction::proxy,
            u" Auto "_s, std::nullopt, std::nullopt, u"p2"_s),
        ProcessRule(u"Off"_s, RuleMatchType::processName, u"off.exe"_s, ProcessRuleAction::reject, std::nullopt,
            std::nullopt, std::nullopt, u"p3"_s, false),
        ProcessRule(u"Blank"_s, RuleMatchType::processName, u"  "_s, ProcessRuleAction::direct, std::nullopt,
            std::nullopt, std::nullopt, u"p4"_s),
        ProcessRule(u"Game"_s, RuleMatchType::processName, u"game.exe"_s, ProcessRuleAction::reject, std::nullopt,
            std::nullopt, std::nullopt, u"p5"_s),
    };
}

std::function<QByteArray(int)> countingRandom()
{
    auto next = std::make_shared<int>(0);
    return [next](int count) {
        QByteArray bytes;
        for (int i = 0; i < count; ++i) {
            bytes.append(static_cast<char>((*next)++ & 0xff));
        }
        return bytes;
    };
}

YamlBuildInput baseInput()
{
    YamlBuildInput input;
    input.apiPort = 9090;
    input.mixedPort = 7890;
    input.sourceGeoPort = 17891;
    input.speedTestPort = 17892;
    input.nodes = sampleNodes();
    input.policy = smartRoutingPolicy();
    input.randomBytes = countingRandom();
    return input;
}

} // namespace vesk::test
