/*
 * Checks the item tree that TrayMenuBuilder::build makes from a plain TrayMenuInput, without
 * drawing a menu. Each menu test fills an input, builds, and then either compares a whole level as
 * strings through shape or picks one item by its key through byKey. Labels depend on the active
 * language, which is shared state, so it has to be set before build runs. The last test leaves the
 * builder out and checks that ids written into keys are read back only by the matching parser.
 */
#include "client/core/i18n/app_i18n.h"
#include "client/features/tray/tray_menu.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using Kind = TrayMenuItem::Kind;

// Looks at the given level only, so an item inside a submenu is not found from the top. The result
// refers into `menu`, which must outlive it. A miss marks the test as failed but lets it run on
// with a default item.
const TrayMenuItem &byKey(const std::vector<TrayMenuItem> &menu, const QString &key)
{
    for (const auto &item : menu) {
        if (item.key == key) {
            return item;
        }
    }
    ADD_FAILURE() << "no item " << key.toStdString();
    // Static, so that the returned reference stays valid after the function ends.
    static const TrayMenuItem none;
    return none;
}

// Turns one level into strings, so that a single comparison covers order, kind, text and state. A
// submenu shows as its own line without its children; pass its `items` to see those. The disabled
// state of a check item is not shown.
std::vector<QString> shape(const std::vector<TrayMenuItem> &items)
{
    std::vector<QString> out;
    for (const auto &item : items) {
        switch (item.kind) {
        case Kind::separator: out.push_back(QStringLiteral("---")); break;
        case Kind::submenu: out.push_back(QStringLiteral(">") + item.label + (item.disabled ? QStringLiteral(" [off]") : QString())); break;
        case Kind::check: out.push_back((item.checked ? QStringLiteral("[x] ") : QStringLiteral("[ ] ")) + item.label); break;
        case Kind::plain: out.push_back(item.label + (item.disabled ? QStringLiteral(" [off]") : QString())); break;
        }
    }
    return out;
}

class TrayMenuTest : public ::testing::Test {
protected:
    // Runs before every test, so the Chinese set by one test does not reach the next.
    void SetUp() override { AppI18n::setActiveLanguage(QStringLiteral("en")); }
};

TEST_F(TrayMenuTest, TopLevelOrderAndTextsWhileDisconnected)
{
    TrayMenuInput input;
    input.tunnelModeText = QStringLiteral("System proxy");
    const auto menu = TrayMenuBuilder::build(input);
    // The two spaces in "Current node:  [off]" are intended: the label ends in a space because no
    // node name was given, and shape adds " [off]" with its own.
    EXPECT_EQ(shape(menu), (std::vector<QString> {
        QStringLiteral("Vesk — Disconnected · — [off]"), QStringLiteral("---"),
        QStringLiteral("Current node:  [off]"), QStringLiteral(">Switch node [off]"), QStringLiteral(">Select policy [off]"),
        QStringLiteral("Process routing..."), QStringLiteral("---"), QStringLiteral("System proxy: Off"),
        QStringLiteral("Tunnel mode: System proxy [off]"), QStringLiteral("---"), QStringLiteral("Connect"),
        QStringLiteral("---"), QStringLiteral("Show Vesk"), QStringLiteral("[ ] Floating window"), QStringLiteral("Quit Vesk") }));
    EXPECT_TRUE(byKey(menu, TrayMenuKey::kOpenNodes).items.empty());
}

TEST_F(TrayMenuTest, ConnectionItemAndStatusLineFollowTheStatus)
{
    struct Row {
        MihomoStatus status;
        QString header;
        QString connectionKey;
    };
    // Recovering still offers Disconnect, while connecting and disconnecting offer Connect.
    const std::vector<Row> rows {
        { MihomoStatus::connecting, QStringLiteral("Vesk — Connecting · —"), TrayMenuKey::kConnect },
        { MihomoStatus::connected, QStringLiteral("Vesk — Connected · 01:02:03"), TrayMenuKey::kDisconnect },
        { MihomoStatus::recovering, QStringLiteral("Vesk — Connection issue, recovering · —"), TrayMenuKey::kDisconnect },
        { MihomoStatus::disconnecting, QStringLiteral("Vesk — Disconnecting · —"), TrayMenuKey::kConnect },
        { MihomoStatus::error, QStringLiteral("Vesk — Error · —"), TrayMenuKey::kConnect },
    };
    for (const auto &row : rows) {
        TrayMenuInput input;
        input.status = row.status;
        input.connectedTime = row.status == MihomoStatus::connected ? QStringLiteral("01:02:03") : QStringLiteral("—");
        input.systemProxyEnabled = true;
        const auto menu = TrayMenuBuilder::build(input);
        EXPECT_EQ(menu.front().label, row.header);
        // Checked by position, separators included: index 10 is the slot that holds "Connect" in
        // the disconnected menu above. An item added before it shifts this number.
        EXPECT_EQ(menu[10].key, row.connectionKey) << row.header.toStdString();
        EXPECT_EQ(byKey(menu, TrayMenuKey::kSystemProxy).label, QStringLiteral("System proxy: Auto"));
    }
}

TEST_F(TrayMenuTest, SwitchNodeSections)
{
    const TrayMenuChoice hk { TrayMenuKey::selectNode(1), QStringLiteral("HK · 40ms"), true };
    const TrayMenuChoice group { TrayMenuKey::selectNodeGroup(12), QStringLiteral("Streaming"), false };
    const TrayMenuChoiceGroup empty { TrayMenuKey::subscriptionNodes(3), QStringLiteral("Sub A"), {} };
    // The same node twice is enough for the count: the label becomes "Sub B (2)".
    const TrayMenuChoiceGroup full { TrayMenuKey::subscriptionNodes(4), QStringLiteral("Sub B"), { hk, hk } };

    struct Row {
        const char *name;
        TrayMenuInput input;
        std::vector<QString> items;
        bool disabled;
    };
    auto with = [](std::vector<TrayMenuChoice> manual, std::vector<TrayMenuChoiceGroup> subs, std::vector<TrayMenuChoice> groups) {
        TrayMenuInput input;
        input.manualNodes = std::move(manual);
        input.subscriptions = std::move(subs);
        input.nodeGroups = std::move(groups);
        return input;
    };
    // A section appears only if its list has entries, with separators just between sections. A
    // subscription without nodes still gets its line, but does not make the submenu usable: alone
    // it leaves "Switch node" disabled, beside a manual node or a group it does not.
    const std::vector<Row> rows {
        { "only empty subscriptions", with({}, { empty }, {}),
            { QStringLiteral("Subscriptions [off]"), QStringLiteral(">Sub A (0) [off]") }, true },
        { "only subscriptions", with({}, { full }, {}),
            { QStringLiteral("Subscriptions [off]"), QStringLiteral(">Sub B (2)") }, false },
        { "manual and groups", with({ hk }, {}, { group }),
            { QStringLiteral("Manual nodes [off]"), QStringLiteral("[x] HK · 40ms"), QStringLiteral("---"),
                QStringLiteral("Node groups [off]"), QStringLiteral("[ ] Streaming") }, false },
        { "all three", with({ hk }, { empty }, { group }),
            { QStringLiteral("Manual nodes [off]"), QStringLiteral("[x] HK · 40ms"), QStringLiteral("---"),
                QStringLiteral("Subscriptions [off]"), QStringLiteral(">Sub A (0) [off]"), QStringLiteral("---"),
                QStringLiteral("Node groups [off]"), QStringLiteral("[ ] Streaming") }, false },
    };
    for (const auto &row : rows) {
        const auto menu = TrayMenuBuilder::build(row.input);
        const auto &nodes = byKey(menu, TrayMenuKey::kOpenNodes);
        EXPECT_EQ(shape(nodes.items), row.items) << row.name;
        EXPECT_EQ(nodes.disabled, row.disabled) << row.name;
    }
}

TEST_F(TrayMenuTest, ChineseTexts)
{
    // Replaces the fixture's English, and must come before build, which writes the texts into the
    // labels.
    AppI18n::setActiveLanguage(QStringLiteral("zh"));
    TrayMenuInput input;
    input.status = MihomoStatus::connected;
    input.floatingWindowEnabled = true;
    const auto menu = TrayMenuBuilder::build(input);
    // No connected time was set, so the dash stands in its place even while connected.
    EXPECT_EQ(menu.front().label, QStringLiteral("Vesk — 已连接 · —"));
    EXPECT_EQ(byKey(menu, TrayMenuKey::kDisconnect).label, QStringLiteral("断开连接"));
    EXPECT_EQ(byKey(menu, TrayMenuKey::kOpenProcessRules).label, QStringLiteral("进程分流..."));
    EXPECT_TRUE(byKey(menu, TrayMenuKey::kFloatingWindow).checked);
}

TEST_F(TrayMenuTest, KeysParseOnlyTheirOwnPrefix)
{
    const QString group = TrayMenuKey::selectNodeGroup(12);
    EXPECT_EQ(TrayMenuKey::selectedNodeId(group), std::nullopt);
    EXPECT_EQ(TrayMenuKey::selectedNodeGroupId(group), 12);
    EXPECT_EQ(TrayMenuKey::selectedPolicyId(group), std::nullopt);
    // What follows the colon is not a number, so the result is no id at all rather than 0.
    EXPECT_EQ(TrayMenuKey::selectedNodeId(QStringLiteral("select_node:abc")), std::nullopt);
    EXPECT_EQ(TrayMenuKey::selectedPolicyId(TrayMenuKey::selectPolicy(7)), 7);
}

} // namespace
} // namespace vesk
