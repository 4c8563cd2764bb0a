#include "client/features/policy/config/translated_entries.h"
#include "tests/client/features/policy/config/builder_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

using test::baseInput;

// Each build draws the listeners' credentials from a counter that starts afresh, so two builds of one
// input are comparable.
QByteArray built(YamlBuildInput input)
{
    input.randomBytes = test::countingRandom();
    return YamlBuilder::build(input).text;
}

Node *nodeWithId(YamlBuildInput &input, qint64 id)
{
    for (Node &node : input.nodes) {
        if (node.id == id) {
            return &node;
        }
    }
    return nullptr;
}

// Each rebuild keeps what the previous ones translated; its document must be the one a build with
// nothing kept writes, whatever changed in between.
TEST(TranslatedEntries, RebuildsWriteWhatAFreshBuildWrites)
{
    struct Step {
        const char *what;
        std::function<void(YamlBuildInput &)> change;
        QByteArray mustContain;
    };
    const std::vector<Step> steps {
        { "front proxy before a group", [](YamlBuildInput &) {}, "\"dialer-proxy\": \"Front\"" },
        { "a node's link changes under the same id and name",
            [](YamlBuildInput &input) {
                nodeWithId(input, 7)->link = u"socks5://other:secret@moved.example:2080"_s;
                nodeWithId(input, 2)->link = u"trojan://changed@t2.example.com:8443?sni=t2.example.com#x"_s;
            },
            "t2.example.com" },
        { "a node is renamed, its link unchanged",
            [](YamlBuildInput &input) { nodeWithId(input, 1)->name = u"香港 \"01\""_s; }, "香港 \\\"01\\\"" },
        { "two nodes share one link", [](YamlBuildInput &input) { nodeWithId(input, 3)->link = nodeWithId(input, 2)->link; },
            "t2.example.com" },
        // Kept entries are found in the order the previous build asked for them, and searched for when the
        // order differs.
        { "the list in reverse order",
            [](YamlBuildInput &input) { std::reverse(input.nodes.begin(), input.nodes.end()); }, "t2.example.com" },
        { "a node removed in the middle",
            [](YamlBuildInput &input) {
                input.nodes.erase(input.nodes.begin() + std::ptrdiff_t(input.nodes.size() / 2));
            },
            "\"dialer-proxy\": \"Front\"" },
        { "a node added first",
            [](YamlBuildInput &input) {
                Node added = input.nodes.front();
                added.id = 500;
                added.name = u"Added"_s;
                added.link = u"socks5://added:secret@added.example:1080"_s;
                input.nodes.insert(input.nodes.begin(), added);
            },
            "added.example" },
        { "no front proxy any more", [](YamlBuildInput &input) { input.frontProxyNodeId.reset(); }, "\"Front\"" },
        { "a node behind the front proxy alone",
            [](YamlBuildInput &input) {
                input.selectedNodeGroup.reset();
                input.selectedNodeId = 1;
                input.frontProxyNodeId = 7;
            },
            "\"dialer-proxy\": \"Front\"" },
    };

    core_config::clearTranslatedEntries();
    YamlBuildInput input = baseInput();
    input.frontProxyNodeId = 7;
    input.nodeGroups = test::sampleGroups();
    input.selectedNodeGroup = input.nodeGroups.front();
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change(input);
        const QByteArray kept = built(input);
        core_config::clearTranslatedEntries();
        const QByteArray fresh = built(input);
        EXPECT_EQ(kept.toStdString(), fresh.toStdString());
        EXPECT_TRUE(kept.contains(step.mustContain)) << kept.toStdString();
    }
    EXPECT_FALSE(built(input).contains("front.example"));
}

// A link the translator refuses is refused again after a build that kept the others.
TEST(TranslatedEntries, RefusedLinksStayRefused)
{
    YamlBuildInput input = baseInput();
    const QByteArray before = built(input);
    Node broken;
    broken.id = 99;
    broken.name = u"Broken"_s;
    broken.link = u"vless://@:0"_s;
    ASSERT_THROW(core_config::translatedEntry(broken), std::exception);
    ASSERT_THROW(core_config::translatedEntry(broken), std::exception);
    input.nodes.push_back(broken);
    EXPECT_EQ(built(input).toStdString(), before.toStdString());
}

} // namespace
} // namespace vesk
