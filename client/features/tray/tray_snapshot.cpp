/*
 * Turns the present values of the app's providers into plain data for the tray: traySnapshot fills
 * the menu's input, trayTooltip builds the tool tip's text. Both take the status from the
 * dashboard's view model and the running time through connectedFor, so for the same state and the
 * same `now` they agree. Nothing is cached between calls, and the clock reading comes in as a
 * parameter.
 */
#include "client/features/tray/tray_snapshot.h"

#include "client/core/i18n/app_i18n.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/storage/app_storage.h"
#include "client/features/dashboard/state/dashboard_providers.h"
#include "client/features/dashboard/state/dashboard_vm.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/nodes/models/country.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/policy/store/policy_list_notifier.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "client/ui/components/desktop_locale_scope.h"

#include <map>
#include <set>

namespace vesk {

std::chrono::milliseconds trayConnectedDuration(const std::optional<QDateTime> &since, const QDateTime &now)
{
    // The wall clock can be set back while connected: a start at 10:00:05 read at 10:00:00 would
    // give -5000 ms and counts as zero instead. A start at 10:00:00 read at 10:01:30 gives 90000
    // ms.
    if (!since || *since > now) {
        return std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(since->msecsTo(now));
}

namespace {

std::chrono::milliseconds connectedFor(ProviderContainer &container, MihomoStatus status, const QDateTime &now)
{
    // The status comes from the caller's view model, the start time from the mihomo state. Testing
    // the status first keeps a start time held in another state from counting.
    if (status != MihomoStatus::connected) {
        return std::chrono::milliseconds(0);
    }
    return trayConnectedDuration(container.read(mihomoStateProvider)->value().connectedSince(), now);
}

// A user's name inside a menu line, isolated in its own direction: "vless_direct_WS_http_تست" reads as written
// in an Arabic menu, and an Arabic name does not pull the latency after it into its run in an English one.
QString nameRun(const QString &name)
{
    return name.isEmpty() ? name : isolatedRun(name);
}

} // namespace

TrayMenuInput traySnapshot(ProviderContainer &container, const QDateTime &now)
{
    const DashboardVm vm = container.read(dashboardVmProvider)->value();
    TrayMenuInput input;
    input.status = vm.status;
    input.systemProxyEnabled = container.read(appStorageProvider)->systemProxyEnabled();

    std::vector<Node> nodes;
    // Without a value the pointer is null: `nodes` stays empty and the menu is still built, just
    // without node lines.
    if (const auto *list = container.read(nodesProvider)->state().valueOrNull()) {
        nodes = availableNodesForSwitch(*list);
    }
    const auto subscriptions = container.read(subscriptionsProvider)->subscriptions();
    const auto groups = container.read(nodeGroupsProvider)->groups();
    std::vector<Policy> policies;
    if (const auto *list = container.read(policyListProvider)->state().valueOrNull()) {
        policies = *list;
    }
    const std::optional<qint64> currentNode = container.read(currentNodeIdProvider)->value();
    const std::optional<qint64> currentGroup = container.read(currentNodeGroupIdProvider)->value();
    const std::optional<Policy> &activePolicy = container.read(activePolicyProvider)->value();
    // A policy's id is itself optional, so no active policy and an active one without an id both
    // end as nullopt, and no policy is checked.
    const std::optional<qint64> activePolicyId = activePolicy ? activePolicy->id : std::nullopt;

    // The map points into `nodes`, which must not be changed or moved from while the map is in
    // use.
    std::map<qint64, const Node *> byId;
    for (const auto &node : nodes) {
        byId.emplace(node.id, &node);
    }
    std::set<qint64> inSubscription;
    for (const auto &subscription : subscriptions) {
        inSubscription.insert(subscription.nodeIds.begin(), subscription.nodeIds.end());
    }
    auto nodeChoice = [&](const Node &node) {
        TrayMenuChoice choice;
        choice.key = TrayMenuKey::selectNode(node.id);
        choice.label = flagEmoji(node.country) + QLatin1Char(' ') + nameRun(node.name) + QStringLiteral(" · ")
            + QString::number(node.latencyMs) + QStringLiteral("ms");
        // A chosen group takes precedence: with group 3 and node 7 both set, node 7 stays
        // unchecked and only the group's line is marked. An unset current node equals no id.
        choice.checked = !currentGroup && currentNode == node.id;
        return choice;
    };
    for (const auto &node : nodes) {
        // A node listed by some subscription is left out here, as it appears under that
        // subscription below.
        if (!inSubscription.contains(node.id)) {
            input.manualNodes.push_back(nodeChoice(node));
        }
    }
    for (const auto &subscription : subscriptions) {
        TrayMenuChoiceGroup group { TrayMenuKey::subscriptionNodes(subscription.id), nameRun(subscription.name), {} };
        // The lines follow the subscription's own order, and ids that are not among the switchable
        // nodes are skipped: {5, 9, 2} without a node 9 gives 5 and 2. A subscription left with no
        // choices is still added.
        for (const qint64 id : subscription.nodeIds) {
            const auto found = byId.find(id);
            if (found != byId.end()) {
                group.choices.push_back(nodeChoice(*found->second));
            }
        }
        input.subscriptions.push_back(std::move(group));
    }
    for (const auto &group : groups) {
        if (group.id) {
            input.nodeGroups.push_back({ TrayMenuKey::selectNodeGroup(*group.id), nameRun(group.name), group.id == currentGroup });
        }
    }
    for (const auto &policy : policies) {
        if (policy.id) {
            input.policies.push_back({ TrayMenuKey::selectPolicy(*policy.id),
                policy.emoji + QLatin1Char(' ') + nameRun(policy.name), activePolicyId && policy.id == activePolicyId });
        }
    }
    input.connectedTime = vm.status == MihomoStatus::connected
        ? formatDuration(connectedFor(container, vm.status, now))
        : QStringLiteral("—");
    input.sourceName = nameRun(vm.sourceName);
    input.tunnelModeText = tunnelModeDisplayText(vm.tunnelMode);
    return input;
}

QString trayTooltip(ProviderContainer &container, const QDateTime &now)
{
    const DashboardVm vm = container.read(dashboardVmProvider)->value();
    QString text;
    // There is no default case: a new status needs its own text here, or the tool tip would end
    // after the dash.
    switch (vm.status) {
    case MihomoStatus::disconnected:
        text = AppI18n::pickCurrent(QStringLiteral("Disconnected"), QStringLiteral("未连接"));
        break;
    case MihomoStatus::connecting:
        text = AppI18n::pickCurrent(QStringLiteral("Connecting..."), QStringLiteral("连接中..."));
        break;
    case MihomoStatus::connected:
        text = AppI18n::pickCurrent(QStringLiteral("Connected"), QStringLiteral("已连接")) + QStringLiteral(" · ")
            + formatDuration(connectedFor(container, vm.status, now)) + QLatin1Char('\n') + vm.sourceName;
        break;
    case MihomoStatus::recovering:
        text = AppI18n::pickCurrent(QStringLiteral("Connection issue, recovering"), QStringLiteral("连接异常，恢复中"));
        break;
    case MihomoStatus::disconnecting:
        text = AppI18n::pickCurrent(QStringLiteral("Disconnecting..."), QStringLiteral("断开中..."));
        break;
    case MihomoStatus::error:
        text = AppI18n::pickCurrent(QStringLiteral("Error"), QStringLiteral("错误"));
        break;
    }
    return QStringLiteral("Vesk — ") + text;
}

} // namespace vesk
