/*
 * Connects the free-subscription widgets to the app by building the first-use gate and by
 * registering a factory that creates the panel from the container's catalog and a lookup of stored
 * URLs.
 */
#include "client/features/onboarding/ui/free_subscription_screens.h"

#include "client/core/state/provider_container.h"
#include "client/features/nodes/ui/import_subscription_dialog.h"
#include "client/features/onboarding/ui/free_onboarding_gate.h"
#include "client/features/onboarding/ui/free_subscription_panel.h"
#include "client/features/subscriptions/free/free_subscription_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"

#include <QPointer>

namespace vesk {

QWidget *makeFreeOnboardingGate(FreeOnboardingGateInputs inputs)
{
    return new FreeOnboardingGate(std::move(inputs));
}

void installFreeSubscriptionPanel()
{
    setFreeSubscriptionPanelFactory([](ProviderContainer &container, FreeSubscriptionPanelHooks hooks) -> QWidget * {
        std::shared_ptr<FreeSubscriptionCatalog> catalog;
        try {
            // Reading the provider may throw; the exception is turned into a null panel here and
            // does not reach the dialog.
            catalog = container.read(freeSubscriptionsProvider);
        } catch (...) {
            return nullptr; // the tab says the free list is unavailable
        }
        // An import can outlive the panel and still call storedUrls, so the container is held
        // weakly. Once it is destroyed or disposed, the lookup returns an empty list.
        QPointer<ProviderContainer> scope(&container);
        // The list as the import leaves it: each import reloads the stored subscriptions before it returns.
        std::function<QStringList()> storedUrls = [scope] {
            QStringList urls;
            if (!scope || scope->isDisposed()) {
                return urls;
            }
            for (const NodeSubscription &subscription : scope->read(subscriptionsProvider)->subscriptions()) {
                urls.append(subscription.url);
            }
            return urls;
        };
        // Created without a parent, so the caller takes ownership.
        return new FreeSubscriptionPanel(std::move(catalog), std::move(hooks), std::move(storedUrls));
    });
}

} // namespace vesk
