/*
 * Serves the promotions of a language from the best source that works: the API, then the cache,
 * then the list built into the app. refresh() lets callers for the same language share one load(),
 * which tries fetch() first and steps down when it throws. A list that came from the API or the
 * package is then kept in memory and written to the settings box, where readCached() finds it
 * later.
 */
#include "client/features/promotions/promotion_repository.h"

#include "client/core/api/api_client.h"
#include "client/core/api/api_providers.h"
#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box.h"
#include "client/features/onboarding/text/promotion_text.h"
#include "client/shared/json_text.h"

#include <QFile>

namespace vesk {

namespace {

QByteArray readPackagedList()
{
    QFile file(QStringLiteral(":/vesk/promotions/promotions.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        throw StateError(QStringLiteral("The packaged promotions are missing"));
    }
    return file.readAll();
}

} // namespace

const Provider<PromotionAsset> promotionAssetProvider { "promotionAsset",
    [](ProviderContainer &) { return std::make_shared<PromotionAsset>(PromotionAsset { readPackagedList }); } };

PromotionRepository::PromotionRepository(
    std::shared_ptr<ApiClient> api, std::shared_ptr<AppStorage> storage, PromotionAsset asset)
    : m_api(std::move(api))
    , m_storage(std::move(storage))
    , m_asset(std::move(asset))
{ }

QString PromotionRepository::cacheKey(const QString &language)
{
    return QStringLiteral("promotions.cache.v1.") + QLatin1String(kPlatform) + QLatin1Char('.') + language;
}

// The language is taken by value here and in the coroutines below, since a reference could dangle
// once the caller has gone on and the coroutine is still waiting.
QCoro::Task<PromotionList> PromotionRepository::refresh(QString language)
{
    // Kept alive until the answer is in, even when its provider goes meanwhile.
    std::shared_ptr<PromotionRepository> self = shared_from_this();
    std::function<QCoro::Task<PromotionList>()> start = [self, language] { return self->load(language); };
    // The first request for a language creates its entry. A std::map does not move its entries, so
    // a running one stays in place when other languages are added.
    auto task = m_inFlight[language].run(start);
    co_return co_await std::move(task);
}

// Answers at once and without the network. Every failure, from the box or from parsing, counts as
// having no cache, so callers need no error handling.
std::optional<PromotionList> PromotionRepository::readCached(const QString &language)
{
    if (const auto found = m_memory.find(language); found != m_memory.end()) {
        return found->second;
    }
    try {
        const std::optional<Json> stored = m_storage->box().get(cacheKey(language));
        if (!stored) {
            return std::nullopt;
        }
        // The cached form is already resolved to its language.
        PromotionList list = Promotion::parseList(*stored);
        // Parsed once: later calls for this language return from memory.
        m_memory[language] = list;
        return list;
    } catch (...) {
        return std::nullopt; // a cache that no longer parses is no cache
    }
}

QCoro::Task<PromotionList> PromotionRepository::fetch(QString language)
{
    const ApiQuery query { { QStringLiteral("platform"), QLatin1String(kPlatform) },
        { QStringLiteral("locale"), promotionLocale(language) } };
    auto request = m_api->get(QStringLiteral("/client/promotions"), query);
    const Json data = co_await std::move(request);
    const auto promotions = data.find("promotions");
    if (promotions == data.end()) {
        throw FormatError(QStringLiteral("Invalid promotions response"));
    }
    co_return Promotion::parseList(*promotions, language);
}

QCoro::Task<PromotionList> PromotionRepository::load(QString language)
{
    PromotionList list;
    bool fetched = false;
    try {
        auto request = fetch(language);
        list = co_await std::move(request);
        // A flag and not a test for an empty list: an empty list from the API is a good answer and
        // must replace an older cache.
        fetched = true;
    } catch (...) {
    }
    if (!fetched) {
        // Returned without being stored again, as it came from the cache and is in memory already.
        if (std::optional<PromotionList> cached = readCached(language)) {
            co_return *cached;
        }
        // From here on errors are no longer caught, so a missing or broken packaged list makes the
        // whole load fail. An asset without a read function gives empty bytes, which do not parse.
        const QByteArray bytes = m_asset.read ? m_asset.read() : QByteArray();
        const std::optional<Json> packaged
            = tryParseJsonText(std::string_view(bytes.constData(), std::size_t(bytes.size())));
        if (!packaged) {
            throw FormatError(QStringLiteral("Invalid promotions response"));
        }
        list = Promotion::parseList(*packaged, language);
    }
    // Before the disk write, so the list is served from memory even when that write fails.
    m_memory[language] = list;
    Json cached = Json::array();
    for (const Promotion &promotion : list) {
        cached.push_back(promotion.toJson());
    }
    try {
        auto store = m_storage->box().put(cacheKey(language), std::move(cached));
        co_await std::move(store);
    } catch (...) {
        // The list is good without its copy on disk.
    }
    co_return list;
}

const Provider<PromotionRepository> promotionRepositoryProvider { "promotionRepository",
    [](ProviderContainer &container) {
        return std::make_shared<PromotionRepository>(container.read(apiClientProvider),
            container.read(appStorageProvider), *container.read(promotionAssetProvider));
    } };

} // namespace vesk
