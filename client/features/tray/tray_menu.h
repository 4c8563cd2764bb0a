#pragma once

#include "client/core/mihomo/state/mihomo_state.h"

#include <QString>

#include <optional>
#include <vector>

namespace vesk {

// One entry of the tray's context menu, in the icon facility's model. Separators are always disabled and
// carry no key; headings and status lines are plain disabled items.
struct TrayMenuItem {
    enum class Kind { plain, separator, submenu, check };
    Kind kind = Kind::plain;
    QString key; // empty: no key
    QString label;
    bool disabled = false;
    bool checked = false;
    std::vector<TrayMenuItem> items; // a submenu's entries

    bool operator==(const TrayMenuItem &) const = default;
};

struct TrayMenuChoice {
    QString key;
    QString label;
    bool checked = false;
};

// One subscription with its selectable nodes.
struct TrayMenuChoiceGroup {
    QString key;
    QString label;
    std::vector<TrayMenuChoice> choices;
};

struct TrayMenuInput {
    MihomoStatus status = MihomoStatus::disconnected;
    QString connectedTime = QStringLiteral("—");
    QString sourceName;
    bool floatingWindowEnabled = false;
    std::vector<TrayMenuChoice> manualNodes;
    std::vector<TrayMenuChoice> nodeGroups;
    std::vector<TrayMenuChoice> policies;
    std::vector<TrayMenuChoiceGroup> subscriptions;
    bool systemProxyEnabled = false;
    QString tunnelModeText;
};

namespace TrayMenuKey {
inline const QString kHeader = QStringLiteral("header");
inline const QString kCurrentNode = QStringLiteral("current_node");
inline const QString kShowWindow = QStringLiteral("show_window");
inline const QString kOpenNodes = QStringLiteral("open_nodes");
inline const QString kOpenPolicy = QStringLiteral("open_policy");
inline const QString kOpenProcessRules = QStringLiteral("open_process_rules");
inline const QString kConnect = QStringLiteral("connect");
inline const QString kDisconnect = QStringLiteral("disconnect");
inline const QString kSystemProxy = QStringLiteral("system_proxy");
inline const QString kTunnelMode = QStringLiteral("tunnel_mode");
inline const QString kFloatingWindow = QStringLiteral("floating_window");
inline const QString kQuit = QStringLiteral("quit");

QString selectNode(qint64 id);
QString selectNodeGroup(qint64 id);
QString selectPolicy(qint64 id);
QString subscriptionNodes(qint64 id);

// The id after "select_node:", "select_node_group:" or "select_policy:" as a decimal integer; none for another
// key or when the rest is not a number.
std::optional<qint64> selectedNodeId(const QString &key);
std::optional<qint64> selectedNodeGroupId(const QString &key);
std::optional<qint64> selectedPolicyId(const QString &key);
} // namespace TrayMenuKey

namespace TrayMenuBuilder {
// The whole top-level menu, texts in the active language.
std::vector<TrayMenuItem> build(const TrayMenuInput &input);
// The short status text of the menu's status line (no dots while connecting or disconnecting).
QString statusText(MihomoStatus status);
} // namespace TrayMenuBuilder

} // namespace vesk
