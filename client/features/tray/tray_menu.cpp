/*
 * Turns a snapshot of the app's state into a plain list of menu entries, and makes and reads the
 * string keys that tie an entry to its action. Nothing here touches a widget or keeps state
 * between calls: TrayService fills a TrayMenuInput, passes it to build(), and renders the result
 * or compares it with the last one. That comparison looks at kind, key and nested items, so a
 * changed key or entry count costs a re-render, while a changed label, check or disabled flag is
 * applied in place. A clicked entry's key comes back through TrayService::dispatch.
 */
#include "client/features/tray/tray_menu.h"

#include "client/core/i18n/app_i18n.h"
#include "client/core/i18n/desktop_i18n.h"

#include <algorithm>

namespace vesk {

namespace TrayMenuKey {

namespace {

// Takes the text behind the prefix as a base 10 number: "select_node:42" gives 42, while
// "select_node:" and "select_node:4x" give none. A leading minus sign is accepted. The prefix must
// include its colon, since that is what keeps "select_node_group:7" from being read as a node key.
std::optional<qint64> idAfter(const QString &key, QLatin1String prefix)
{
    if (!key.startsWith(prefix)) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 id = key.mid(prefix.size()).toLongLong(&ok, 10);
    if (!ok) {
        return std::nullopt;
    }
    return id;
}

} // namespace

// The prefixes here must match those in the selected...Id readers below letter for letter, or a
// clicked entry's id can't be read back.
QString selectNode(qint64 id) { return QStringLiteral("select_node:") + QString::number(id); }
QString selectNodeGroup(qint64 id) { return QStringLiteral("select_node_group:") + QString::number(id); }
QString selectPolicy(qint64 id) { return QStringLiteral("select_policy:") + QString::number(id); }
QString subscriptionNodes(qint64 id) { return QStringLiteral("subscription_nodes:") + QString::number(id); }

std::optional<qint64> selectedNodeId(const QString &key) { return idAfter(key, QLatin1String("select_node:")); }

std::optional<qint64> selectedNodeGroupId(const QString &key)
{
    return idAfter(key, QLatin1String("select_node_group:"));
}

std::optional<qint64> selectedPolicyId(const QString &key) { return idAfter(key, QLatin1String("select_policy:")); }

} // namespace TrayMenuKey

namespace TrayMenuBuilder {

namespace {

// Labels are passed on raw; TrayService doubles any "&" when it creates or updates the action, so
// escaping here would show it twice.
TrayMenuItem plain(const QString &key, const QString &label, bool disabled)
{
    TrayMenuItem item;
    item.key = key;
    item.label = label;
    item.disabled = disabled;
    return item;
}

TrayMenuItem separator()
{
    TrayMenuItem item;
    item.kind = TrayMenuItem::Kind::separator;
    item.disabled = true;
    return item;
}

TrayMenuItem submenu(const QString &key, const QString &label, std::vector<TrayMenuItem> items, bool disabled)
{
    TrayMenuItem item;
    item.kind = TrayMenuItem::Kind::submenu;
    item.key = key;
    item.label = label;
    item.items = std::move(items);
    item.disabled = disabled;
    return item;
}

// Keeps the caller's order and copies each check as given; nothing here enforces that only one
// choice is checked.
std::vector<TrayMenuItem> choiceItems(const std::vector<TrayMenuChoice> &choices)
{
    std::vector<TrayMenuItem> items;
    for (const auto &choice : choices) {
        TrayMenuItem item;
        item.kind = TrayMenuItem::Kind::check;
        item.key = choice.key;
        item.label = choice.label;
        item.checked = choice.checked;
        items.push_back(std::move(item));
    }
    return items;
}

void appendSection(std::vector<TrayMenuItem> &items, const std::vector<TrayMenuChoice> &choices, const QString &heading)
{
    if (choices.empty()) {
        return;
    }
    // Without a key the heading gets no click connection when rendered.
    items.push_back(plain(QString(), heading, true));
    for (auto &item : choiceItems(choices)) {
        items.push_back(std::move(item));
    }
}

// Sections come in a fixed order, and a separator goes in only when something already stands above
// it, so the submenu never starts with one.
std::vector<TrayMenuItem> nodeMenuItems(const TrayMenuInput &input)
{
    std::vector<TrayMenuItem> items;
    appendSection(items, input.manualNodes, AppI18n::pickCurrent(QStringLiteral("Manual nodes"), QStringLiteral("手动节点")));
    if (!input.subscriptions.empty()) {
        if (!items.empty()) {
            items.push_back(separator());
        }
        items.push_back(plain(QString(), AppI18n::pickCurrent(QStringLiteral("Subscriptions"), QStringLiteral("订阅节点")), true));
        for (const auto &group : input.subscriptions) {
            // A subscription without nodes stays listed as a disabled "Name (0)" instead of
            // vanishing.
            items.push_back(submenu(group.key,
                group.label + QStringLiteral(" (") + QString::number(group.choices.size()) + QStringLiteral(")"),
                choiceItems(group.choices), group.choices.empty()));
        }
    }
    if (!input.nodeGroups.empty()) {
        if (!items.empty()) {
            items.push_back(separator());
        }
        appendSection(items, input.nodeGroups, AppI18n::pickCurrent(QStringLiteral("Node groups"), QStringLiteral("节点组")));
    }
    return items;
}

} // namespace

QString statusText(MihomoStatus status)
{
    switch (status) {
    case MihomoStatus::disconnected:
        return AppI18n::pickCurrent(QStringLiteral("Disconnected"), QStringLiteral("未连接"));
    case MihomoStatus::connecting:
        return AppI18n::pickCurrent(QStringLiteral("Connecting"), QStringLiteral("连接中"));
    case MihomoStatus::connected:
        return AppI18n::pickCurrent(QStringLiteral("Connected"), QStringLiteral("已连接"));
    case MihomoStatus::recovering:
        return AppI18n::pickCurrent(QStringLiteral("Connection issue, recovering"), QStringLiteral("连接异常，恢复中"));
    case MihomoStatus::disconnecting:
        return AppI18n::pickCurrent(QStringLiteral("Disconnecting"), QStringLiteral("断开中"));
    case MihomoStatus::error:
        return AppI18n::pickCurrent(QStringLiteral("Error"), QStringLiteral("错误"));
    }
    // Reached only by a value outside the cases above.
    return {};
}

std::vector<TrayMenuItem> build(const TrayMenuInput &input)
{
    std::vector<TrayMenuItem> menu;
    // With the input's defaults in English this reads "Vesk — Disconnected · —".
    menu.push_back(plain(TrayMenuKey::kHeader,
        QStringLiteral("Vesk — ") + statusText(input.status) + QStringLiteral(" · ") + input.connectedTime, true));
    menu.push_back(separator());
    menu.push_back(plain(TrayMenuKey::kCurrentNode,
        AppI18n::pickCurrent(QStringLiteral("Current node"), QStringLiteral("当前节点")) + QStringLiteral(": ")
            + input.sourceName,
        true));

    // Subscriptions count only if one of them has a node. With a single empty subscription the
    // submenu does hold a heading and a "(0)" entry, yet nothing in it can be chosen, so it is
    // disabled.
    const bool anySubscriptionChoice = std::any_of(input.subscriptions.begin(), input.subscriptions.end(),
        [](const TrayMenuChoiceGroup &group) { return !group.choices.empty(); });
    const bool noNodes = input.manualNodes.empty() && !anySubscriptionChoice && input.nodeGroups.empty();
    menu.push_back(submenu(TrayMenuKey::kOpenNodes,
        AppI18n::pickCurrent(QStringLiteral("Switch node"), QStringLiteral("切换节点")), nodeMenuItems(input), noNodes));
    menu.push_back(submenu(TrayMenuKey::kOpenPolicy,
        AppI18n::pickCurrent(QStringLiteral("Select policy"), QStringLiteral("选择策略")), choiceItems(input.policies),
        input.policies.empty()));
    menu.push_back(plain(TrayMenuKey::kOpenProcessRules,
        DesktopI18n::key(QStringLiteral("nav.processRules"), AppI18n::activeLanguage()) + QStringLiteral("..."), false));
    menu.push_back(separator());
    // The key is the same for both states, so switching changes just the text and an open menu
    // stays open.
    menu.push_back(plain(TrayMenuKey::kSystemProxy,
        input.systemProxyEnabled ? AppI18n::pickCurrent(QStringLiteral("System proxy: Auto"), QStringLiteral("系统代理: 自动"))
                                 : AppI18n::pickCurrent(QStringLiteral("System proxy: Off"), QStringLiteral("系统代理: 关闭")),
        false));
    menu.push_back(plain(TrayMenuKey::kTunnelMode,
        AppI18n::pickCurrent(QStringLiteral("Tunnel mode"), QStringLiteral("隧道模式")) + QStringLiteral(": ")
            + input.tunnelModeText,
        true));
    menu.push_back(separator());
    const bool active = mihomoRuns(input.status);
    // Swapping the key changes the menu's shape: TrayService renders it anew, or waits for the
    // menu to close if it is open.
    menu.push_back(active ? plain(TrayMenuKey::kDisconnect, AppI18n::pickCurrent(QStringLiteral("Disconnect"), QStringLiteral("断开连接")), false)
                          : plain(TrayMenuKey::kConnect, AppI18n::pickCurrent(QStringLiteral("Connect"), QStringLiteral("一键连接")), false));
    menu.push_back(separator());
    menu.push_back(plain(TrayMenuKey::kShowWindow, AppI18n::pickCurrent(QStringLiteral("Show Vesk"), QStringLiteral("显示主窗口")), false));
    // Filled in by hand because plain() sets neither kind nor check. Qt flips the check itself on
    // a click; the next snapshot sets it again from the input.
    TrayMenuItem floating;
    floating.kind = TrayMenuItem::Kind::check;
    floating.key = TrayMenuKey::kFloatingWindow;
    floating.label = AppI18n::pickCurrent(QStringLiteral("Floating window"), QStringLiteral("悬浮窗"));
    floating.checked = input.floatingWindowEnabled;
    menu.push_back(floating);
    menu.push_back(plain(TrayMenuKey::kQuit, AppI18n::pickCurrent(QStringLiteral("Quit Vesk"), QStringLiteral("退出 Vesk")), false));
    return menu;
}

} // namespace TrayMenuBuilder

} // namespace vesk
