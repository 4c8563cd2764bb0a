#pragma once

#include "client/core/async/shared_task.h"
#include "client/core/state/provider.h"
#include "client/features/promotions/promotion.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace vesk {

class ApiClient;
class AppStorage;

// The packaged fallback list: its bytes, or a failure when it cannot be read.
struct PromotionAsset {
    std::function<QByteArray()> read;
};
// The list compiled into the app ("assets/promotions/promotions.json").
extern const Provider<PromotionAsset> promotionAssetProvider;

// The makers' promotions per UI language: fetched from the API, kept in memory and under
// "promotions.cache.v1.windows.<language>" in the settings box, and taken from the packaged list when
// neither the API nor a cache can serve. One request per language at a time. Event-loop thread only.
class PromotionRepository : public QObject, public std::enable_shared_from_this<PromotionRepository> {
    Q_OBJECT
public:
    static constexpr const char *kPlatform = "windows";

    PromotionRepository(std::shared_ptr<ApiClient> api, std::shared_ptr<AppStorage> storage, PromotionAsset asset);

    // The list for `language`: the API's; on any failure of the request the cache; without a cache the
    // packaged list (which then becomes the cache). Fails only when all three fail. Callers asking for a
    // language whose request is in flight share it.
    QCoro::Task<PromotionList> refresh(QString language);
    // The memory cache, else the stored cache (parsed once into memory); none when neither has a valid list.
    std::optional<PromotionList> readCached(const QString &language);

    static QString cacheKey(const QString &language);

private:
    QCoro::Task<PromotionList> load(QString language);
    QCoro::Task<PromotionList> fetch(QString language);

    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<AppStorage> m_storage;
    PromotionAsset m_asset;
    std::map<QString, PromotionList> m_memory;
    std::map<QString, SharedTask<PromotionList>> m_inFlight;
};

// One repository over the scope's API client and settings.
extern const Provider<PromotionRepository> promotionRepositoryProvider;

} // namespace vesk
