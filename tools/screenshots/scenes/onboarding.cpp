// First use: the offer over a fresh installation's home page, then the import dialog's free tab with the
// makers' catalog, and the same tab after an import that could not reach the subscriptions.
#include "client/app/router/quorvel_app.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"
#include "client/features/nodes/ui/import_subscription_dialog.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/subscriptions/free/free_subscription_providers.h"
#include "tools/screenshots/shot_support.h"

#include <QAbstractButton>

#include <tuple>
#include <vector>

namespace vesk::shots {
namespace {

// The catalog as the makers' service would send it; the addresses lead nowhere on this machine.
std::shared_ptr<FreeSubscriptionCatalog> fixtureCatalog()
{
    FreeSubscriptionCatalog::FetchFunction fetch = []() -> QCoro::Task<Json> {
        co_return Json::array({ { { "id", 11 }, { "name", "Vesk Free · Asia Pacific (Tokyo, Singapore, Hong Kong)" },
                                    { "url", "https://127.0.0.1:9/free/asia" } },
            { { "id", 12 }, { "name", "Vesk Free · North America" }, { "url", "https://127.0.0.1:9/free/na" } },
            { { "id", 13 }, { "name", "Vesk Free · Europe" }, { "url", "https://127.0.0.1:9/free/eu" } },
            { { "id", 14 }, { "name", "Vesk Free · Streaming unlock" }, { "url", "https://127.0.0.1:9/free/media" } } });
    };
    FreeSubscriptionCatalog::ReadFunction read = [](const QString &) -> std::optional<Json> { return std::nullopt; };
    FreeSubscriptionCatalog::WriteFunction write = [](QString, Json) -> QCoro::Task<> { co_return; };
    return std::make_shared<FreeSubscriptionCatalog>(std::move(fetch), std::move(read), std::move(write));
}

// Waits like spinUntil, and also lets closed overlays go (their deletion is what dialogs wait for).
bool settle(const std::function<bool()> &condition, int ms = 10000)
{
    return spinUntil([&condition] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return condition();
    }, ms);
}

// Scenes share one store and earlier ones leave nodes, groups and subscriptions in it; a first use has none.
// The values are put back when the scene ends.
class EmptyStore {
public:
    EmptyStore()
    {
        for (const char *name : { "nodes_cache", "subscriptions" }) {
            if (Box *box = localStore().box(QString::fromLatin1(name))) {
                for (const QString &key : box->keys()) {
                    stash(box, key);
                }
            }
        }
        if (Box *settings = localStore().box(QStringLiteral("settings"))) {
            stash(settings, QStringLiteral("desktop_node_groups_v1"));
        }
    }
    ~EmptyStore()
    {
        for (auto &[box, key, value] : m_saved) {
            await(box->put(key, value));
        }
    }

private:
    void stash(Box *box, const QString &key)
    {
        if (std::optional<Json> value = box->get(key)) {
            m_saved.emplace_back(box, key, std::move(*value));
            await(box->remove(key));
        }
    }
    std::vector<std::tuple<Box *, QString, Json>> m_saved;
};

void shootOnboarding(SceneContext &context)
{
    const EmptyStore empty;
    auto container = context.container;
    container->overrideWith(freeSubscriptionsProvider, fixtureCatalog());
    std::shared_ptr<AppStorage> storage = container->read(appStorageProvider);
    await(storage->box().put(QStringLiteral("free_onboarding_v1"), Json("pending")));
    await(storage->box().put(QStringLiteral("country_lookup_service_url"), Json("http://127.0.0.1:9/")));
    await(container->read(nodesProvider)->loaded());

    QuorvelApp app(container);
    app.resize(context.size);
    app.show();
    spinUntil([&app] { return app.findChild<QWidget *>(QStringLiteral("free-onboarding-dialog")) != nullptr; });
    spin(150);
    context.shooter.save(app, context.name(QStringLiteral("onboarding-offer")));

    if (auto *free = app.findChild<QAbstractButton *>(QStringLiteral("free-onboarding-free"))) {
        free->click();
    }
    settle([&app] { return app.findChild<QWidget *>(QStringLiteral("free-entry-14")) != nullptr; });
    spin(150);
    context.shooter.save(app, context.name(QStringLiteral("onboarding-free-panel")));

    if (auto *entry = app.findChild<QAbstractButton *>(QStringLiteral("free-entry-check-13"))) {
        entry->click();
    }
    if (auto *importSelected = app.findChild<QAbstractButton *>(QStringLiteral("free-panel-import-selected"))) {
        importSelected->click();
        settle([importSelected] { return importSelected->isEnabled(); }, 20000);
    }
    spin(150);
    context.shooter.save(app, context.name(QStringLiteral("onboarding-free-panel-failed")));

    if (auto *dialog = app.findChild<ImportSubscriptionDialog *>()) {
        emit dialog->closeRequested();
    }
    settle([&app] { return app.findChild<ImportSubscriptionDialog *>() == nullptr; });
    // The store is shared by every scene and language: leave it as it was found.
    await(storage->remove(QStringLiteral("free_onboarding_v1")));
}

const bool registered = registerScene(QStringLiteral("onboarding"), shootOnboarding);

} // namespace
} // namespace vesk::shots
