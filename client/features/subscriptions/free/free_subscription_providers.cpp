/*
 * Wires the free-subscription catalog to its transport and to the settings box, and defines the
 * providers of the sidebar import. The catalog gets three functions, for fetching, reading and
 * writing, and so knows neither the transport nor the storage. A timer owned by the catalog
 * repeats the flush that is first run at creation.
 */
#include "client/features/subscriptions/free/free_subscription_providers.h"

#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box.h"
#include "client/packages/free_subscriptions/free_transport.h"

#include <QTimer>

namespace vesk {

const Provider<FreeSubscriptionCatalog> freeSubscriptionsProvider { "freeSubscriptions",
    [](ProviderContainer &container) {
        std::shared_ptr<AppStorage> storage = container.read(appStorageProvider);
        // The functions hold the storage weakly, so the catalog does not keep it open; each call
        // locks it for its own duration.
        std::weak_ptr<AppStorage> weakStorage = storage;
        FreeSubscriptionCatalog::FetchFunction fetch = [] { return VeskFreeTransport::instance().catalog(); };
        FreeSubscriptionCatalog::ReadFunction read = [weakStorage](const QString &key) -> std::optional<Json> {
            const std::shared_ptr<AppStorage> settings = weakStorage.lock();
            // A closed store reads like a missing key.
            return settings ? settings->box().get(key) : std::nullopt;
        };
        FreeSubscriptionCatalog::WriteFunction write = [weakStorage](QString key, Json list) -> QCoro::Task<> {
            const std::shared_ptr<AppStorage> settings = weakStorage.lock();
            if (!settings) {
                // Unlike a read, a write to a closed store fails, so the awaiting code learns that
                // nothing was saved.
                throw StateError(QStringLiteral("The settings store is closed"));
            }
            auto writing = settings->box().put(key, std::move(list));
            co_await std::move(writing);
        };
        auto catalog = std::make_shared<FreeSubscriptionCatalog>(std::move(fetch), std::move(read), std::move(write));
        FreeSubscriptionCatalog *target = catalog.get();
        // Flush failures are the catalog's own business: the timer just goes on.
        QCoro::connect(target->flushQuietly(), target, [] {});
        auto *timer = new QTimer(target);
        timer->setInterval(kFreeCatalogFlushPeriod);
        QObject::connect(timer, &QTimer::timeout, target, [target] { QCoro::connect(target->flushQuietly(), target, [] {}); });
        // Stops the flushes as soon as disposal is announced, which can be before the timer is
        // deleted with its parent.
        QObject::connect(target, &FreeSubscriptionCatalog::disposing, timer, &QTimer::stop);
        timer->start();
        return catalog;
    } };

bool freeSubscriptionsAvailable()
{
    return VeskFreeTransport::instance().isAvailable();
}

// Starts empty: no import is waiting to be taken.
const Provider<SidebarFreeImportRequestNotifier> sidebarFreeImportProvider { "sidebarFreeImport",
    [](ProviderContainer &) { return std::make_shared<SidebarFreeImportRequestNotifier>(std::nullopt); } };

const Provider<SidebarFreeImportWorkflow> sidebarFreeImportWorkflowProvider { "sidebarFreeImportWorkflow",
    [](ProviderContainer &container) { return std::make_shared<SidebarFreeImportWorkflow>(container); } };

} // namespace vesk
