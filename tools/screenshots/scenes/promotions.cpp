// The promotions page: the offers of the packaged list (the makers' API is out of reach here), and the page
// when nothing at all can be shown.
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/core/storage/app_storage.h"
#include "client/features/promotions/promotion_repository.h"
#include "tools/screenshots/shot_support.h"

namespace vesk::shots {
namespace {

void shootPage(SceneContext &context, const QString &base, bool unavailable)
{
    auto container = context.container;
    if (unavailable) {
        container->overrideWith(promotionAssetProvider,
            std::make_shared<PromotionAsset>(PromotionAsset { [] { return QByteArray(); } }));
    }
    QuorvelApp app(container);
    openAt(app, context, QStringLiteral("/promotion"));
    spinUntil([&app, unavailable] {
        const auto *target = app.findChild<QWidget *>(
            unavailable ? QStringLiteral("promotion-reload") : QStringLiteral("promotion-card-0"));
        return target && target->isVisible();
    });
    spin(150);
    context.shooter.save(app, context.name(base));
    // The store is shared by every scene and language: the cached lists go again.
    std::shared_ptr<AppStorage> storage = container->read(appStorageProvider);
    for (const char *language : { "en", "zh", "ar", "de" }) {
        await(storage->remove(PromotionRepository::cacheKey(QString::fromLatin1(language))));
    }
}

const bool registered = registerScene(
    QStringLiteral("promotions"), [](SceneContext &context) { shootPage(context, QStringLiteral("promotions"), false); });
const bool registeredUnavailable = registerScene(QStringLiteral("promotions-unavailable"),
    [](SceneContext &context) { shootPage(context, QStringLiteral("promotions-unavailable"), true); });

} // namespace
} // namespace vesk::shots
