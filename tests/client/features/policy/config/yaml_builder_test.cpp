#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/listener/argument_error.h"
#include "client/features/policy/config/usable_nodes.h"
#include "tests/client/features/nodes/services/unsupported_choice_links.h"
#include "tests/client/features/policy/config/builder_fixture.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

using test::baseInput;
using test::makeNode;

Json document(const YamlBuildInput &input)
{
    const QByteArray text = YamlBuilder::build(input).text;
    return Json::parse(text.begin(), text.end());
}

std::vector<std::string> names(const Json &list)
{
    std::vector<std::string> result;
    for (const Json &entry : list) {
        result.push_back(entry.is_object() ? entry["name"].get<std::string>() : entry.get<std::string>());
    }
    return result;
}

const Json &group(const Json &doc, const std::string &name)
{
    for (const Json &entry : doc["proxy-groups"]) {
        if (entry["name"] == name) {
            return entry;
        }
    }
    static const Json none;
    ADD_FAILURE() << "no group " << name;
    return none;
}

Node linked(qint64 id, const QString &name)
{
    return makeNode(id, name, u"ss://YWVzLTI1Ni1nY206cGFzcw@10.0.0.%1:8388"_s.arg(id));
}

NodeGroup nodeGroup(std::optional<qint64> id, const QString &name, std::vector<qint64> members)
{
    NodeGroup g;
    g.id = id;
    g.name = name;
    g.nodeIds = std::move(members);
    return g;
}

QString failure(const YamlBuildInput &input)
{
    try {
        YamlBuilder::build(input);
        return u"no failure"_s;
    } catch (const AppException &error) {
        return error.message();
    }
}

TEST(YamlBuilder, FailsWithoutAUsableNode)
{
    YamlBuildInput input = baseInput();
    input.nodes = { makeNode(1, u"a"_s, u"   "_s), makeNode(2, u"b"_s, QString()) };
    input.nodeGroups = test::sampleGroups();
    input.selectedNodeGroup = test::sampleGroups()[0];
    EXPECT_THROW(YamlBuilder::build(input), FormatError);
    EXPECT_EQ(failure(input), u"没有可用于连接的节点"_s);
    input.nodes.clear();
    EXPECT_EQ(failure(input), u"没有可用于连接的节点"_s);
}

TEST(YamlBuilder, AStoredLinkTheTranslatorRefusesIsLeftOutWithAWarning)
{
    YamlBuildInput input = baseInput();
    input.nodes.insert(input.nodes.begin() + 1, makeNode(8, u"bad"_s, u"foo://x"_s));
    const QStringList before = ConnectionLog::instance().entries();
    const Json doc = document(input);
    // The other six nodes with a link still become proxies, in order.
    ASSERT_EQ(doc["proxies"].size(), 6u);
    EXPECT_EQ(names(group(doc, "Auto")["proxies"]),
        (std::vector<std::string> { "HK", "HK #2", "JP 东京", "direct #2", "Node", "Front" }));
    // The log keeps only its latest lines: once full, a new line leaves the count as it was.
    const QStringList after = ConnectionLog::instance().entries();
    ASSERT_FALSE(after.isEmpty());
    ASSERT_NE(after, before);
    EXPECT_TRUE(
        after.last().contains(u"[WARNING] [config] Node 8 left out of the configuration: Unsupported node protocol: foo / 不支持的节点协议: foo"_s))
        << after.last().toStdString();

    // With nothing else left the build still fails as before, and the port checks come after that.
    input.nodes = { makeNode(8, u"bad"_s, u"foo://x"_s) };
    input.speedTestPort = 0;
    EXPECT_EQ(failure(input), u"没有可用于连接的节点"_s);
}

// A stored node whose entry holds a choice value the app does not offer would make a core refuse the whole
// configuration: it is no usable node, left out like a link the translator refuses.
TEST(YamlBuilder, AStoredLinkWithAChoiceValueTheAppDoesNotOfferIsLeftOut)
{
    for (const auto &[link, key, message] : test::unsupportedChoiceLinks()) {
        SCOPED_TRACE(link.toStdString());
        const Node bad = makeNode(8, u"bad"_s, link);
        EXPECT_EQ(unusableNodeReason(bad), message);
        YamlBuildInput input = baseInput();
        input.nodes.insert(input.nodes.begin() + 1, bad);
        const Json doc = document(input);
        EXPECT_EQ(names(doc["proxies"]),
            (std::vector<std::string> { "HK", "HK #2", "JP 东京", "direct #2", "Node", "Front" }));
        const QStringList log = ConnectionLog::instance().entries();
        ASSERT_FALSE(log.isEmpty());
        EXPECT_TRUE(log.last().contains(u"[WARNING] [config] Node 8 left out of the configuration: "_s + message))
            << log.last().toStdString();
    }
}

// Leaving out a node the user chose as the exit would connect through another one without a word: a chosen
// exit whose link is refused fails the build, naming the node; other refused nodes are still left out.
TEST(YamlBuilder, AChosenExitWhoseLinkIsRefusedFailsNamingIt)
{
    const Node bad = makeNode(8, u"Broken exit"_s, u"ss://YmYtY2ZiOnRlc3Q@192.168.100.1:8888#x"_s);
    const QString reason = u"cipher: Select a supported value / 请选择支持的值"_s;
    struct Case {
        const char *what;
        std::function<void(YamlBuildInput &)> choose;
        QString expected;
    };
    const std::vector<Case> cases {
        { "selected node", [](YamlBuildInput &in) { in.selectedNodeId = 8; },
            u"The selected node \"Broken exit\" cannot be used: "_s + reason },
        // The group is the exit: beside a usable member a refused one is only left out.
        { "member of the selected group beside a usable one",
            [](YamlBuildInput &in) {
                in.selectedNodeGroup = nodeGroup(40, u"G"_s, { 1, 8 });
            },
            u"no failure"_s },
        { "the only member of the selected group",
            [](YamlBuildInput &in) {
                in.selectedNodeGroup = nodeGroup(40, u"G"_s, { 8, 99 });
            },
            u"Node \"Broken exit\" of the selected group cannot be used: "_s + reason },
        { "member of the listed group that stands for the selected one",
            [](YamlBuildInput &in) {
                in.nodeGroups = { nodeGroup(40, u"G"_s, { 8 }) };
                in.selectedNodeGroup = nodeGroup(40, u"G"_s, { 1 });
            },
            u"Node \"Broken exit\" of the selected group cannot be used: "_s + reason },
        { "front proxy of a selected node",
            [](YamlBuildInput &in) {
                in.selectedNodeId = 1;
                in.frontProxyNodeId = 8;
            },
            u"The front proxy \"Broken exit\" cannot be used: "_s + reason },
        { "not chosen", [](YamlBuildInput &in) { in.selectedNodeId = 1; }, u"no failure"_s },
        { "front proxy without an exit", [](YamlBuildInput &in) { in.frontProxyNodeId = 8; }, u"no failure"_s },
        { "a later node with the same id is usable",
            [](YamlBuildInput &in) {
                in.nodes.push_back(linked(8, u"Good twin"_s));
                in.selectedNodeId = 8;
            },
            u"no failure"_s },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        YamlBuildInput input = baseInput();
        input.nodes.insert(input.nodes.begin(), bad);
        c.choose(input);
        EXPECT_EQ(failure(input), c.expected);
    }
}

// A selected group holding one entry the core would refuse is written with its other members and connects
// through them; the refused node is left out with a WARNING, and choosing it alone fails naming it.
TEST(YamlBuilder, ASelectedGroupConnectsThroughItsUsableMembers)
{
    // A WireGuard key of 3 bytes: the summary reads, the core would refuse the entry.
    const Node bad = makeNode(8, u"Short key"_s,
        u"wg://a2V5@wg.example?publickey=bmXOC%2BF1FxEMF9dyiK2H5%2F1SUtzH0JuVo51h2wPfgyo%3D&address=10.0.0.2"_s);
    YamlBuildInput input = baseInput();
    input.nodes.insert(input.nodes.begin(), bad);
    input.selectedNodeGroup = nodeGroup(40, u"G"_s, { 8, 1, 2 });
    const Json doc = document(input);
    EXPECT_EQ(names(group(doc, "G")["proxies"]), (std::vector<std::string> { "HK", "HK #2" }));
    EXPECT_EQ(
        names(doc["proxies"]), (std::vector<std::string> { "HK", "HK #2", "JP 东京", "direct #2", "Node", "Front" }));
    // The log keeps what follows a key name out of its lines, whatever it is.
    const QStringList log = ConnectionLog::instance().entries();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_TRUE(log.last().contains(u"[WARNING] [config] Node 8 left out of the configuration: private-key: "_s))
        << log.last().toStdString();

    input.selectedNodeGroup.reset();
    input.selectedNodeId = 8;
    EXPECT_EQ(failure(input),
        u"The selected node \"Short key\" cannot be used: private-key: Base64 of 32 bytes / 32 字节的 Base64"_s);
}

TEST(YamlBuilder, PortChecksInOrder)
{
    struct Case {
        qint64 speedTest;
        qint64 sourceGeo;
        const char *message;
    };
    const Case cases[] = {
        { 0, 17891, "Invalid argument (speedTestPort): 0" },
        { 65536, 17891, "Invalid argument (speedTestPort): 65536" },
        { 7890, 17891, "Invalid argument (speedTestPort): 7890" },
        { 9090, 17891, "Invalid argument (speedTestPort): 9090" },
        { 0, 0, "Invalid argument (speedTestPort): 0" }, // the speed-test port is checked first
        { 17892, 17892, "Invalid argument (sourceGeoPort): 17892" },
        { 17892, 7890, "Invalid argument (sourceGeoPort): 7890" },
        { 17892, 9090, "Invalid argument (sourceGeoPort): 9090" },
        { 17892, -5, "Invalid argument (sourceGeoPort): -5" },
        { 17892, 70000, "Invalid argument (sourceGeoPort): 70000" },
    };
    for (const Case &c : cases) {
        YamlBuildInput input = baseInput();
        input.speedTestPort = c.speedTest;
        input.sourceGeoPort = c.sourceGeo;
        EXPECT_THROW(YamlBuilder::build(input), ArgumentError);
        EXPECT_EQ(failure(input), QString::fromUtf8(c.message));
    }
    YamlBuildInput edges = baseInput();
    edges.speedTestPort = 1;
    edges.sourceGeoPort = 65535;
    EXPECT_NO_THROW(YamlBuilder::build(edges));
}

TEST(YamlBuilder, ListenerSettingErrorsComeLast)
{
    YamlBuildInput input = baseInput();
    input.mixedPort = 0;
    EXPECT_EQ(failure(input), u"Invalid argument (port): 0"_s);
    input.mixedPort = 7890;
    input.proxyListeners = { true, u"8.8.8.8"_s };
    EXPECT_EQ(failure(input), u"Invalid argument (lanAddress): \"8.8.8.8\""_s);
    // The mixed port and the controller port are not compared with each other.
    input.proxyListeners = {};
    input.apiPort = 7890;
    EXPECT_NO_THROW(YamlBuilder::build(input));
}

TEST(YamlBuilder, UniqueNames)
{
    YamlBuildInput input = baseInput();
    input.nodes = { linked(1, u"HK"_s), linked(2, u"HK"_s), linked(3, u"HK #2"_s), linked(4, u" Auto "_s),
        linked(5, u""_s), linked(6, u"  "_s), linked(7, u"direct"_s), linked(8, u"proxy"_s), linked(9, u"Reject"_s),
        linked(10, u"hk"_s), linked(11, u"proxy"_s) };
    input.nodeGroups = { nodeGroup(20, u"HK"_s, { 1 }), nodeGroup(21, u"Node"_s, { 2 }),
        nodeGroup(22, u"Nothing"_s, { 99 }), nodeGroup(23, u"PROXY"_s, { 8 }), nodeGroup(24, u"proxy"_s, { 8 }) };
    const Json doc = document(input);
    EXPECT_EQ(names(doc["proxies"]),
        (std::vector<std::string> { "HK", "HK #2", "HK #2 #2", "Auto #2", "Node", "Node #2", "direct #2", "proxy #2",
            "Reject #2", "hk", "proxy #3" }));
    // Groups are named after every node, and only groups that keep a member get a name.
    EXPECT_EQ(names(doc["proxy-groups"]),
        (std::vector<std::string> { "HK #3", "Node #3", "PROXY #2", "proxy #4", "Proxy", "Auto", "Fallback" }));
}

TEST(YamlBuilder, ManyEqualNamesTakeTheNextFreeSuffix)
{
    YamlBuildInput input = baseInput();
    input.nodes.clear();
    for (int i = 1; i <= 600; ++i) {
        // One node in the middle already carries a name the others would get.
        input.nodes.push_back(
            makeNode(i, i == 300 ? u"X #500"_s : u"X"_s, u"ss://YWVzLTI1Ni1nY206cGFzcw@n%1.example.com:8388"_s.arg(i)));
    }
    const std::vector<std::string> all = names(document(input)["proxies"]);
    ASSERT_EQ(all.size(), 600u);
    EXPECT_EQ(all[0], "X");
    EXPECT_EQ(all[1], "X #2");
    EXPECT_EQ(all[299], "X #500");
    EXPECT_EQ(all[499], "X #499"); // the 499th "X"
    EXPECT_EQ(all[500], "X #501"); // the 500th: "X #500" is taken
    EXPECT_EQ(all[599], "X #600");
}

TEST(YamlBuilder, ProxiesFollowTheUsableNodesInOrder)
{
    YamlBuildInput input = baseInput();
    const Json doc = document(input);
    // Nodes 1, 2, 3, 4, 6 and 7 have links; node 5 has none.
    ASSERT_EQ(doc["proxies"].size(), 6u);
    EXPECT_EQ(doc["proxies"][4]["server"], "hy.example");
    for (const Json &entry : doc["proxies"]) {
        EXPECT_EQ(entry.begin().key(), "name"); // the name keeps its place
        EXPECT_FALSE(entry.contains("dialer-proxy"));
    }
    const std::vector<std::string> all { "HK", "HK #2", "JP 东京", "direct #2", "Node", "Front" };
    EXPECT_EQ(names(group(doc, "Auto")["proxies"]), all);
    EXPECT_EQ(names(group(doc, "Fallback")["proxies"]), all);
    EXPECT_EQ(names(group(doc, "Proxy")["proxies"]),
        (std::vector<std::string> { "HK", "HK #2", "JP 东京", "direct #2", "Node", "Front", "Auto", "Fallback" }));
}

TEST(YamlBuilder, FrontProxy)
{
    const auto dialers = [](const Json &doc) {
        std::vector<std::string> result;
        for (const Json &entry : doc["proxies"]) {
            if (entry.contains("dialer-proxy")) {
                EXPECT_EQ(entry["dialer-proxy"], "Front");
                EXPECT_EQ(std::prev(entry.end()).key(), "dialer-proxy");
                result.push_back(entry["name"]);
            }
        }
        return result;
    };
    YamlBuildInput input = baseInput();
    input.frontProxyNodeId = 7;
    // A selected group: each member but the front node itself.
    input.selectedNodeGroup = nodeGroup(30, u"G"_s, { 1, 7, 3, 5 });
    input.selectedNodeId = 2; // ignored while a group is selected
    EXPECT_EQ(dialers(document(input)), (std::vector<std::string> { "HK", "JP 东京" }));
    // A selected node: that node only.
    input.selectedNodeGroup.reset();
    EXPECT_EQ(dialers(document(input)), (std::vector<std::string> { "HK #2" }));
    // The front node as the exit: nothing.
    input.selectedNodeId = 7;
    EXPECT_TRUE(dialers(document(input)).empty());
    // A front node without a link is ignored.
    input.selectedNodeId = 2;
    input.frontProxyNodeId = 5;
    EXPECT_TRUE(dialers(document(input)).empty());
    // No exit: nothing.
    input.frontProxyNodeId = 7;
    input.selectedNodeId.reset();
    EXPECT_TRUE(dialers(document(input)).empty());
}

TEST(YamlBuilder, MainGroupStartsWithThePrimaryTarget)
{
    YamlBuildInput input = baseInput();
    input.nodeGroups = test::sampleGroups();

    // A selected group without a usable member gets no entry: "Proxy" starts with the first group.
    input.selectedNodeGroup = nodeGroup(40, u"Dead"_s, { 5, 99 });
    Json doc = document(input);
    EXPECT_EQ(names(group(doc, "Proxy")["proxies"]).front(), "Fast");
    EXPECT_EQ(doc["proxy-groups"].size(), 6u);

    // ... and without any group entry, with the first proxy.
    input.nodeGroups.clear();
    doc = document(input);
    EXPECT_EQ(names(group(doc, "Proxy")["proxies"]).front(), "HK");

    // A selected group that is also listed stands once, as the listed group's entry.
    input.nodeGroups = test::sampleGroups();
    input.selectedNodeGroup = nodeGroup(13, u"Other name"_s, { 1 });
    doc = document(input);
    EXPECT_EQ(names(doc["proxy-groups"]),
        (std::vector<std::string> { "Fast", "Backup", "HK #3", "Proxy", "Auto", "Fallback" }));
    const std::vector<std::string> members = names(group(doc, "Proxy")["proxies"]);
    EXPECT_EQ(members,
        (std::vector<std::string> {
            "HK #3", "Fast", "Backup", "HK", "HK #2", "JP 东京", "direct #2", "Node", "Front", "Auto", "Fallback" }));

    // An unlisted selected group comes after the listed ones.
    input.selectedNodeGroup = nodeGroup(41, u"Mine"_s, { 4, 4, 1 });
    doc = document(input);
    EXPECT_EQ(names(doc["proxy-groups"])[3], "Mine");
    EXPECT_EQ(names(group(doc, "Mine")["proxies"]), (std::vector<std::string> { "direct #2", "HK" }));
    EXPECT_EQ(names(group(doc, "Proxy")["proxies"]).front(), "Mine");

    // A selected node without a link is no primary target.
    input.selectedNodeGroup.reset();
    input.selectedNodeId = 5;
    doc = document(input);
    EXPECT_EQ(names(group(doc, "Proxy")["proxies"]).front(), "Fast");
}

TEST(YamlBuilder, GroupEntriesByStrategy)
{
    YamlBuildInput input = baseInput();
    input.nodeGroups = test::sampleGroups();
    const Json doc = document(input);
    const Json &fast = group(doc, "Fast");
    EXPECT_EQ(fast.dump(),
        R"({"name":"Fast","type":"url-test","proxies":["HK","HK #2"],"url":"https://check.example/generate_204",)"
        R"("timeout":8000,"max-failed-times":2,"interval":120,"lazy":true,"tolerance":80})");
    EXPECT_FALSE(group(doc, "Backup").contains("tolerance"));
    EXPECT_FALSE(group(doc, "Backup").contains("strategy"));
    EXPECT_EQ(group(doc, "HK #3")["strategy"], "consistent-hashing");
    EXPECT_FALSE(group(doc, "HK #3").contains("tolerance"));
    // Repeated member ids are written once.
    EXPECT_EQ(names(group(doc, "Backup")["proxies"]), (std::vector<std::string> { "JP 东京", "HK" }));
}

// A group stores its interval and tolerance as typed; the core gets the defaults for values it cannot use.
TEST(YamlBuilder, GroupIntervalBelowOneAndNegativeToleranceUseTheDefaults)
{
    YamlBuildInput input = baseInput();
    input.nodeGroups = test::sampleGroups();
    const struct {
        qint64 interval;
        qint64 tolerance;
        qint64 writtenInterval;
        qint64 writtenTolerance;
    } rows[] = { { 0, -5, 300, 50 }, { -60, 0, 300, 0 }, { 1, 1, 1, 1 } };
    for (const auto &row : rows) {
        for (NodeGroup &group : input.nodeGroups) {
            group.interval = row.interval;
            group.tolerance = row.tolerance;
        }
        const Json doc = document(input);
        EXPECT_EQ(group(doc, "Fast")["interval"], row.writtenInterval) << row.interval;
        EXPECT_EQ(group(doc, "Fast")["tolerance"], row.writtenTolerance) << row.tolerance;
        EXPECT_EQ(group(doc, "Backup")["interval"], row.writtenInterval) << row.interval;
    }
}

TEST(YamlBuilder, OptionalKeys)
{
    YamlBuildInput input = baseInput();
    input.secret = QString();
    Json doc = document(input);
    EXPECT_FALSE(doc.contains("secret"));
    EXPECT_FALSE(doc.contains("tun"));
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        keys.push_back(it.key());
    }
    const auto profile = std::find(keys.begin(), keys.end(), "profile");
    ASSERT_NE(profile, keys.end());
    EXPECT_EQ(*std::next(profile), "dns");
    EXPECT_EQ(names(doc["listeners"]), (std::vector<std::string> { "vesk-map-source", "vesk-speed-test" }));

    input.secret = u"abc"_s;
    input.apiPort = 19090;
    doc = document(input);
    EXPECT_EQ(doc["secret"], "abc");
    EXPECT_EQ(doc["external-controller"], "127.0.0.1:19090");
}

TEST(YamlBuilder, LoopbackListenersGetFreshCredentialsEveryBuild)
{
    YamlBuildInput input = baseInput();
    input.randomBytes = nullptr; // the system's generator
    const YamlBuildResult first = YamlBuilder::build(input);
    const YamlBuildResult second = YamlBuilder::build(input);
    const QRegularExpression hex128(u"^[0-9a-f]{32}$"_s);
    for (const ListenerCredentials *c : { &first.mapSourceCredentials, &first.speedTestCredentials }) {
        EXPECT_TRUE(hex128.match(c->username).hasMatch());
        EXPECT_TRUE(hex128.match(c->password).hasMatch());
    }
    EXPECT_NE(first.mapSourceCredentials, first.speedTestCredentials);
    EXPECT_NE(first.mapSourceCredentials, second.mapSourceCredentials);
    EXPECT_NE(first.speedTestCredentials, second.speedTestCredentials);

    // The document carries exactly the credentials of the result.
    const Json doc = Json::parse(first.text.begin(), first.text.end());
    const Json &users = doc["listeners"][0]["users"];
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0]["username"], toUtf8(first.mapSourceCredentials.username));
    EXPECT_EQ(users[0]["password"], toUtf8(first.mapSourceCredentials.password));
    EXPECT_EQ(doc["listeners"][1]["users"][0]["password"], toUtf8(first.speedTestCredentials.password));
}

TEST(YamlBuilder, TextIsIndentedUtf8)
{
    const QByteArray text = YamlBuilder::build(baseInput()).text;
    EXPECT_TRUE(text.startsWith("{\n  \"mixed-port\": 7890,\n  \"allow-lan\": false,"));
    EXPECT_TRUE(text.contains(u"\"name\": \"JP 东京\""_s.toUtf8()));
    EXPECT_FALSE(text.contains("\\u"));
}

} // namespace
} // namespace vesk
