/*
 * Builds the route table and the router that runs on it. Each entry pairs a path with a function
 * that makes a new page on every call, and "/policy" adds a check that can refuse to leave it.
 * Pages get the container directly, while their navigation goes through callbacks that look the
 * router up in the container at the moment of use. Building a page therefore needs a live
 * container, but a late navigation request without one is simply dropped.
 */
#include "client/app/router/router_provider.h"

#include "client/app/router/placeholder_screen.h"
#include "client/features/connections/ui/connections_screen.h"
#include "client/features/dashboard/ui/dashboard_screen.h"
#include "client/features/deployment/ui/deployment_screen.h"
#include "client/features/node_groups/ui/node_groups_screen.h"
#include "client/features/nodes/ui/nodes_screen.h"
#include "client/features/policy/ui/policy_editor_actions.h"
#include "client/features/policy/ui/policy_screen.h"
#include "client/features/process_rules/ui/process_rules_screen.h"
#include "client/features/promotions/ui/promotion_screen.h"
#include "client/features/settings/ui/settings_screen.h"
#include "client/features/usage/ui/traffic_screen.h"

#include <QPointer>

namespace vesk {

namespace {

// Leaves the policy page only when the editor agrees (no unsaved edits, or the user discards them).
QCoro::Task<bool> confirmPolicyExit(QPointer<ProviderContainer> container, QWidget *page)
{
    // Without a usable container there is no editor to ask, so leaving is allowed. The pointer is
    // a by-value parameter and thus lives in the coroutine's own frame.
    if (!container || container->isDisposed()) {
        co_return true;
    }
    const auto actions = container->read(policyEditorActionsProvider);
    co_return co_await actions->confirmDiscard(page);
}

template<typename Page> std::function<QWidget *()> page()
{
    return [] { return new Page; };
}

} // namespace

std::vector<RouteDefinition> appRoutes(ProviderContainer &container)
{
    // Each closure copies this non-owning pointer. The router keeps the table, so an owning
    // pointer here would let container and router keep each other alive.
    QPointer<ProviderContainer> scope(&container);
    return {
        { QStringLiteral("/home"), [scope] { return new dashboard::DashboardScreen(*scope); }, {} },
        { QStringLiteral("/nodes"),
            [scope] {
                // The first callback tells the page where the router is, the second moves it. Both
                // read routerProvider only when called: this table is made while that provider is
                // still creating the router, so a read in appRoutes itself would ask for a router
                // that does not exist yet.
                NodesScreen::Navigation navigation {
                    [scope] { return scope ? scope->read(routerProvider)->location() : QString(); },
                    [scope](const QString &location) {
                        if (scope) {
                            scope->read(routerProvider)->navigate(location);
                        }
                    }
                };
                return new NodesScreen(*scope, std::move(navigation));
            },
            {} },
        { QStringLiteral("/policy"), [scope] { return new PolicyScreen(*scope); },
            [scope](QWidget *current) { return confirmPolicyExit(scope, current); } },
        { QStringLiteral("/node-groups"),
            [scope] {
                // This page only needs to move the router, so it gets no callback for the current
                // location.
                NodeGroupsScreen::Navigation navigation { [scope](const QString &location) {
                    if (scope) {
                        scope->read(routerProvider)->navigate(location);
                    }
                } };
                return new NodeGroupsScreen(*scope, std::move(navigation));
            },
            {} },
        { QStringLiteral("/process-rules"), [scope] { return new ProcessRulesScreen(*scope); }, {} },
        { QStringLiteral("/connections"), [scope] { return new ConnectionsScreen(*scope); }, {} },
        { QStringLiteral("/traffic"), [scope] { return new TrafficScreen(*scope); }, {} },
        { QStringLiteral("/logs"),
            [] {
                // English first, then Chinese; the page itself picks one of them, so a language
                // change needs no new page.
                return new PlaceholderScreen(
                    { QStringLiteral("Logs — Coming soon"), QStringLiteral("日志 — 待后续实现") });
            },
            {} },
        { QStringLiteral("/deployment"),
            [scope] {
                return new deployment::DeploymentScreen(*scope, [scope](const QString &location) {
                    if (scope) {
                        scope->read(routerProvider)->navigate(location);
                    }
                });
            },
            {} },
        { QStringLiteral("/promotion"), [scope] { return new PromotionScreen(*scope); }, {} },
        { QStringLiteral("/settings"), [scope] { return new SettingsScreen(*scope); }, {} },
    };
}

const Provider<AppRouter> routerProvider { "router", [](ProviderContainer &container) {
                                              // The table has to be complete before the router
                                              // exists, as it is passed to the constructor.
                                              return std::make_shared<AppRouter>(
                                                  appRoutes(container), QStringLiteral("/"));
                                          } };

} // namespace vesk
