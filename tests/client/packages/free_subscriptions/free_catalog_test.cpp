/*
 * Tests the parsing of free subscription entries, and the catalog that caches, refreshes and
 * imports them. The fixture's fetch, read and write functions work on an in-memory map and pause
 * briefly, so that calls overlap as they would with real input and output. Its flags are read
 * after each pause and decide whether that step fails. A refresh goes from the fetch through the
 * cache write to the visible list, while an import runs entry by entry against the stored URLs.
 */
#include "client/core/errors/app_exception.h"
#include "client/packages/free_subscriptions/free_catalog.h"
#include "tests/support/run_task.h"

#include <QTimer>

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

using test::runTask;

// The timer lives in the coroutine's frame, so it stays alive until the wait is over.
QCoro::Task<> pause(int ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

// A catalog over an in-memory settings map and a fetch the test scripts.
class CatalogFixture : public ::testing::Test {
protected:
    std::unique_ptr<FreeSubscriptionCatalog> make()
    {
        // The lambda's captures are read again after the pause, so the catalog that holds it must
        // outlive a running fetch.
        FreeSubscriptionCatalog::FetchFunction fetch = [this]() -> QCoro::Task<Json> {
            ++m_fetches;
            co_await pause(20);
            if (m_fetchFails) {
                throw FormatError(u"Invalid free catalog"_s);
            }
            Json copy = m_remote;
            co_return copy;
        };
        FreeSubscriptionCatalog::ReadFunction read = [this](const QString &key) -> std::optional<Json> {
            const auto found = m_store.find(key);
            return found == m_store.end() ? std::nullopt : std::optional<Json>(found->second);
        };
        // Key and list are taken by value because they are used after the pause, when the caller's
        // own objects may be gone.
        FreeSubscriptionCatalog::WriteFunction write = [this](QString key, Json list) -> QCoro::Task<> {
            co_await pause(5);
            // A failing write throws before it touches the map, so the old value stays in place.
            if (m_writeFails) {
                throw StateError(u"disk full"_s);
            }
            m_store[key] = list;
        };
        return std::make_unique<FreeSubscriptionCatalog>(std::move(fetch), std::move(read), std::move(write));
    }

    std::map<QString, Json> m_store;
    Json m_remote = Json::array();
    int m_fetches = 0;
    bool m_fetchFails = false;
    bool m_writeFails = false;
};

TEST(FreeSubscriptionParse, KeepsOnlyValidEntriesAndTheFirstOfEachId)
{
    const Json raw = Json::parse(R"([
        {"id": 7, "name": " Seven ", "url": " https://a.example/sub "},
        {"id": 7, "name": "Again", "url": "https://b.example/sub"},
        {"id": 0, "name": "Zero", "url": "https://a.example"},
        {"id": -1, "name": "Negative", "url": "https://a.example"},
        {"id": "8", "name": "Text id", "url": "https://a.example"},
        {"id": 9, "name": "  ", "url": "https://a.example"},
        {"id": 10, "name": "Ftp", "url": "ftp://a.example/sub"},
        {"id": 11, "name": "No host", "url": "https:///path"},
        {"id": 12, "name": 2024, "url": "http://c.example/sub"},
        "not an object"
    ])");
    // Two entries survive: the first with id 7, its name and URL trimmed, and id 12, whose numeric
    // name becomes text. The second id 7 is dropped although it is valid by itself.
    const std::vector<FreeSubscription> entries = FreeSubscription::parse(raw);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (FreeSubscription { 7, u"Seven"_s, u"https://a.example/sub"_s }));
    EXPECT_EQ(entries[1], (FreeSubscription { 12, u"2024"_s, u"http://c.example/sub"_s }));
    // Bad entries are skipped one by one, but input that is not a list at all is an error.
    EXPECT_THROW(FreeSubscription::parse(Json::object()), FormatError);
}

TEST_F(CatalogFixture, ShowsTheCacheAtOnceAndIgnoresABrokenOne)
{
    m_store[u"free_subscriptions.catalog.v1"_s] = Json::parse(R"([{"id": 1, "name": "Cached", "url": "https://a.example"}])");
    EXPECT_EQ(make()->entries().size(), 1u);
    // An object in place of the list gives an empty catalog and no error, as the cache can be
    // fetched again.
    m_store[u"free_subscriptions.catalog.v1"_s] = Json::object();
    auto broken = make();
    EXPECT_TRUE(broken->entries().empty());
    EXPECT_FALSE(broken->errorKind().has_value());
    EXPECT_EQ(m_fetches, 0);
}

TEST_F(CatalogFixture, RefreshIsSingleFlightAndAFailureKeepsTheList)
{
    m_remote = Json::parse(R"([{"id": 2, "name": "Fresh", "url": "https://b.example"}])");
    auto catalog = make();
    // A QCoro task runs at once up to its first wait, so the first refresh is already in flight
    // when the second is asked for.
    QCoro::Task<> first = catalog->refresh();
    QCoro::Task<> second = catalog->refresh();
    EXPECT_TRUE(catalog->isLoading());
    runTask(std::move(first));
    runTask(std::move(second));
    // Both tasks finish, yet they share one fetch.
    EXPECT_EQ(m_fetches, 1);
    ASSERT_EQ(catalog->entries().size(), 1u);
    EXPECT_EQ(catalog->entries()[0].name, u"Fresh"_s);
    EXPECT_EQ(m_store[u"free_subscriptions.catalog.v1"_s], Json::parse(R"([{"id": 2, "name": "Fresh", "url": "https://b.example"}])"));
    EXPECT_FALSE(catalog->isLoading());
    // The outbox may be written later than the awaited refresh ends, so the test waits for it.
    ASSERT_TRUE(test::spinUntil([this] { return m_store.contains(u"free_subscriptions.outbox.v1"_s); }));
    EXPECT_EQ(m_store[u"free_subscriptions.outbox.v1"_s], Json::array());

    // The first pass fails the fetch; the second fetches well but fails the cache write. Either
    // way the old list stays, because a new one is shown only once it has been stored.
    for (bool fetchFails : { true, false }) {
        m_fetchFails = fetchFails;
        m_writeFails = !fetchFails;
        m_remote = Json::parse(R"([{"id": 3, "name": "Other", "url": "https://c.example"}])");
        runTask(catalog->refresh());
        EXPECT_EQ(catalog->errorKind(), std::optional(u"catalog"_s));
        EXPECT_EQ(catalog->entries()[0].name, u"Fresh"_s) << "the list changed although the cache did not";
    }
    m_writeFails = false;
    // The task is kept rather than run to its end at once, so the error can be checked while the
    // refresh is under way.
    QCoro::Task<> again = catalog->refresh();
    EXPECT_FALSE(catalog->errorKind().has_value()); // cleared as the refresh starts
    runTask(std::move(again));
    EXPECT_EQ(catalog->entries()[0].name, u"Other"_s);
}

TEST_F(CatalogFixture, ImportsOneAfterAnotherAndReadsTheStoredUrlsAfresh)
{
    auto catalog = make();
    // The spaces around this URL are deliberate: entry 3 matches it only if stored URLs are
    // trimmed before comparing.
    QStringList stored { u" https://known.example/sub "_s };
    std::vector<std::pair<qint64, FreeImportResult>> reported;
    FreeSubscriptionCatalog::ImportFunction import = [&stored](FreeSubscription entry) -> QCoro::Task<int> {
        co_await pause(5);
        // An import that adds nothing counts as failed, just like entry 5, which throws; neither
        // stops the run.
        if (entry.id == 4) {
            co_return 0;
        }
        if (entry.id == 5) {
            throw FormatError(u"download failed"_s);
        }
        // Storing the URL here is what makes entry 2 a duplicate of entry 1. Had the catalog read
        // the stored URLs just once, before the first import, it would import the same address
        // twice.
        stored << entry.url;
        co_return 3;
    };
    const std::vector<FreeSubscription> entries { { 1, u"A"_s, u"https://new.example/sub"_s },
        { 2, u"Same URL"_s, u"https://new.example/sub"_s }, { 3, u"Known"_s, u"https://known.example/sub"_s },
        { 4, u"Empty"_s, u"https://empty.example/sub"_s }, { 5, u"Broken"_s, u"https://broken.example/sub"_s } };

    QCoro::Task<std::map<qint64, FreeImportResult>> running = catalog->importEntries(
        entries, [&stored] { return stored; },
        [&reported](qint64 id, FreeImportResult result) { reported.emplace_back(id, result); }, import);
    EXPECT_TRUE(catalog->isImporting());
    // A second import during the first is turned away with an empty result instead of being
    // queued. It also passes no progress callback.
    const auto refused = runTask(catalog->importEntries(entries, [&stored] { return stored; }, {}, import));
    EXPECT_TRUE(refused.empty());
    const std::map<qint64, FreeImportResult> results = runTask(std::move(running));
    EXPECT_FALSE(catalog->isImporting());

    const std::map<qint64, FreeImportResult> expected { { 1, { FreeImportStatus::added, 3 } },
        { 2, { FreeImportStatus::existing, 0 } }, { 3, { FreeImportStatus::existing, 0 } },
        { 4, { FreeImportStatus::failed, 0 } }, { 5, { FreeImportStatus::failed, 0 } } };
    EXPECT_EQ(results, expected);
    ASSERT_EQ(reported.size(), 5u);
    EXPECT_EQ(reported[0].first, 1);
    // The known URL and the one from entry 1 are all that is stored.
    EXPECT_EQ(stored.size(), 2);
}

TEST_F(CatalogFixture, AFailedOutboxWriteReachesItsCallerAndDoesNotBlockTheNext)
{
    auto catalog = make();
    m_writeFails = true;
    // The write's own error comes out of flush() unchanged, so the caller learns that nothing was
    // stored.
    EXPECT_THROW(runTask(catalog->flush()), StateError);
    m_writeFails = false;
    // The same catalog is used again on purpose: a failed write must not hold up the writes after
    // it.
    runTask(catalog->flush());
    EXPECT_EQ(m_store[u"free_subscriptions.outbox.v1"_s], Json::array());
}

} // namespace
} // namespace vesk
