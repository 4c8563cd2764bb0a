/*
 * Puts the app's view inside the widget that a process-wide factory builds, or shows the view bare
 * when no factory is set or it returns null. The factory and the refresh switch live in two
 * function-local statics filled by the setters. Both are read while a host is being constructed,
 * so they have to be set before that; a later call does not change an existing host.
 * freeOnboardingInputs turns storage, providers, router and host into callbacks that can still be
 * called long after the constructor has returned.
 */
#include "client/app/router/free_onboarding_host.h"

#include "client/app/router/app_router.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/import_subscription_dialog.h"
#include "client/features/subscriptions/free/free_subscription_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"

#include <QPointer>
#include <QVBoxLayout>

namespace vesk {

namespace {

const QString kOnboardingKey = QStringLiteral("free_onboarding_v1");

// Created on the first call, so the setter works at any point of the start, whatever the order of
// static initialisation.
FreeOnboardingGateFactory &gateFactory()
{
    static FreeOnboardingGateFactory factory;
    return factory;
}

std::function<void(bool)> &refreshSwitch()
{
    static std::function<void(bool)> setActive;
    return setActive;
}

} // namespace

void setFreeOnboardingGateFactory(FreeOnboardingGateFactory factory)
{
    gateFactory() = std::move(factory);
}

void setFreeOnboardingRefreshSwitch(std::function<void(bool)> setActive)
{
    refreshSwitch() = std::move(setActive);
}

FreeOnboardingGateInputs freeOnboardingInputs(
    ProviderContainer &container, AppRouter *router, QWidget *child, QWidget *navigatorHost)
{
    // Read once, not watched.
    std::shared_ptr<AppStorage> storage = container.read(appStorageProvider);
    // The callbacks can outlive these three objects, so they hold pointers that turn null on
    // destruction; the storage is shared instead and stays alive with them.
    QPointer<ProviderContainer> scope(&container);
    QPointer<QWidget> host(navigatorHost);
    QPointer<AppRouter> navigator(router);
    FreeOnboardingGateInputs inputs;
    inputs.child = child;
    inputs.navigatorHost = navigatorHost;
    // Only the exact text "pending" gives true, so the answer is false once markComplete has
    // stored "complete".
    inputs.isPending = [storage] {
        try {
            return storage->get<QString>(kOnboardingKey) == QStringLiteral("pending");
        } catch (...) {
            return false; // another type stored: not pending
        }
    };
    inputs.markComplete = [storage]() -> QCoro::Task<> {
        auto task = storage->box().put(kOnboardingKey, Json("complete"));
        co_await std::move(task);
    };
    inputs.hasExistingData = [scope]() -> QCoro::Task<bool> {
        if (!scope) {
            co_return false;
        }
        // All three are read before the first co_await: the container may be gone after a
        // suspension, and from here on the coroutine no longer touches it.
        auto nodes = scope->read(nodesProvider);
        auto groups = scope->read(nodeGroupsProvider);
        auto subscriptions = scope->read(subscriptionsProvider);
        auto nodesLoaded = nodes->loaded();
        const std::vector<Node> nodeList = co_await std::move(nodesLoaded);
        auto groupsLoaded = groups->loaded();
        const std::vector<NodeGroup> groupList = co_await std::move(groupsLoaded);
        if (!nodeList.empty() || !groupList.empty()) {
            co_return true;
        }
        // Reached only with no nodes and no groups; a single subscription still makes the result
        // true.
        co_return !subscriptions->subscriptions().empty();
    };
    inputs.canOfferFree = [] { return freeSubscriptionsAvailable(); };
    inputs.onChoice = [scope, host, navigator](bool free) -> QCoro::Task<> {
        // The dialog needs both the container and a parent widget. The router may vanish on its
        // own: the dialog still opens, and its navigation then does nothing.
        if (!scope || !host || !host->window()) {
            co_return;
        }
        ImportSubscriptionDialog::Navigation navigation { [navigator](const QString &location) {
            if (navigator) {
                navigator->navigate(location);
            }
        } };
        auto task = showImportSubscriptionDialog(*scope, host.data(), free, false, std::move(navigation));
        co_await std::move(task);
    };
    // The gate works outside any page's language scope: the app's active language.
    inputs.translate = [](const QString &zh, const QString &en) { return AppI18n::pickCurrent({ en, zh }); };
    // A copy of the switch as it is now, empty if none has been set.
    inputs.setRefreshActive = refreshSwitch();
    return inputs;
}

FreeOnboardingHost::FreeOnboardingHost(ProviderContainer &container, AppRouter *router, QWidget *child, QWidget *parent)
    : QWidget(parent)
    , m_child(child)
{
    setObjectName(QStringLiteral("free-onboarding-host"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_inputs = freeOnboardingInputs(container, router, child, this);
    // With a gate, the child reaches it through the inputs and the host lays out only the gate.
    QWidget *view = gateFactory() ? gateFactory()(m_inputs) : nullptr;
    if (!view) {
        view = child;
    }
    if (view) {
        layout->addWidget(view);
    }
}

} // namespace vesk
