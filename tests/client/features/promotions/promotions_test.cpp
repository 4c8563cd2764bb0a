// Promotions: the list format, the repository over the app's API client and settings against the stand-in
// of the makers' API, and the page.

#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/core/api/api_providers.h"
#include "client/core/api/makers_site.h"
#include "client/core/errors/app_exception.h"
#include "client/features/promotions/promotion.h"
#include "client/features/promotions/promotion_repository.h"
#include "client/features/promotions/ui/promotion_screen.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/snack_bar.h"
#include "tests/client/ui/window/app_test_support.h"
#include "tests/support/standin_api.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

using test::runTask;

// Two offers that differ on purpose. The first has a title per language and a link padded with
// spaces, so it shows both language choice and trimming. The second has only a plain name and no
// description, so it reads the same in every language: with prefix "Deal", Chinese gives "Deal 一"
// and "Deal two".
Json offers(const std::string &prefix)
{
    return Json::array({
        { { "title", { { "en", prefix + " one" }, { "zh", prefix + " 一" } } }, { "description", "first" },
            { "url", " https://offers.example/" + prefix + "/1 " } },
        { { "name", prefix + " two" }, { "url", "https://offers.example/" + prefix + "/2" } },
    });
}

// Keeps list order, so comparisons against the result check order as well as content.
QStringList names(const PromotionList &list)
{
    QStringList result;
    for (const Promotion &promotion : list) {
        result << promotion.name;
    }
    return result;
}

TEST(PromotionList, ParsesResolvesAndRefusesWholeLists)
{
    // The first entry shows that a title wins over a name, that a null description becomes an
    // empty string and that unknown keys are ignored. The second shows the fallbacks: a null title
    // gives way to the name, and a description without Chinese text is read from English and
    // trimmed to "Text".
    const Json list = Json::array({
        { { "title", { { "en", "Title" }, { "zh", "标题" } } }, { "name", "ignored" }, { "description", nullptr },
            { "url", "  https://a.example/x  " }, { "extra", 1 } },
        { { "title", nullptr }, { "name", "Named" }, { "description", { { "en", " Text " } } },
            { "url", "https://b.example" } },
    });
    const PromotionList zh = Promotion::parseList(list, u"zh"_s);
    // Stops here on a wrong size, because the next lines index both elements.
    ASSERT_EQ(zh.size(), 2u);
    EXPECT_EQ(zh[0], (Promotion { u"标题"_s, QString(), u"https://a.example/x"_s }));
    EXPECT_EQ(zh[1], (Promotion { u"Named"_s, u"Text"_s, u"https://b.example"_s }));
    // Russian and every language but Chinese read the English texts.
    EXPECT_EQ(Promotion::parseList(list, u"ru"_s)[0].name, u"Title"_s);
    // The cached form reads back as the same records.
    EXPECT_EQ(Promotion::parseList(Json::array({ zh[0].toJson(), zh[1].toJson() })), zh);

    // Each row must be refused with its own message. A title of the wrong JSON type is reported as
    // bad text, while a title that is blank, with no name to replace it, is reported as a bad
    // promotion. The last row pairs a good entry with a bad one: a single bad element refuses the
    // whole list instead of being skipped.
    const struct {
        Json value;
        const char *message;
    } bad[] = {
        { Json::object(), "Invalid promotions response" },
        { Json::array({ 1 }), "Invalid promotion" },
        { Json::array({ { { "name", "No url" } } }), "Invalid promotion" },
        { Json::array({ { { "name", "Url number" }, { "url", 5 } } }), "Invalid promotion" },
        { Json::array({ { { "name", "Blank url" }, { "url", "  " } } }), "Invalid promotion" },
        { Json::array({ { { "title", "  " }, { "url", "https://a.example" } } }), "Invalid promotion" },
        { Json::array({ { { "title", Json::array() }, { "url", "https://a.example" } } }), "Invalid promotion text" },
        { Json::array({ { { "name", "Good" }, { "url", "https://a.example" } }, { { "name", "Bad" } } }),
            "Invalid promotion" },
    };
    for (const auto &row : bad) {
        try {
            Promotion::parseList(row.value);
            // Reached only when parsing accepted the bad value; the JSON dump tells which row it
            // was.
            ADD_FAILURE() << row.value.dump();
        } catch (const FormatError &error) {
            EXPECT_EQ(error.message(), QString::fromUtf8(row.message)) << row.value.dump();
        }
    }
}

// The app's providers over a fresh store; the API client reaches the stand-in through the stored address.
class Promotions : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_api.isRunning()) << m_api.error().toStdString();
        useApi(m_api.baseUrl() + u"/api"_s);
    }

    void useApi(const QString &base)
    {
        // The address lives in the settings rather than in the container, and the write is
        // finished before the call returns. Call it before the request that should use the new
        // address.
        runTask(m_app.storage().box().put(QString(kApiBaseUrlSetting), Json(toUtf8(base))));
    }

    // The stand-in answers with `data` for every promotions request.
    void serve(const Json &promotions, int status = 200)
    {
        // Behaviour keys add up over calls: a later call that sets only a delay or a hold leaves
        // the answer given here in place. The status is always sent along, so serving a list after
        // a 500 also brings back 200.
        ASSERT_TRUE(m_api.setBehaviour({ { "promotions", { { "promotions", promotions } } },
            { "promotions_status", status } }));
    }

    std::vector<Json> promotionRequests()
    {
        std::vector<Json> found;
        for (const auto &request : m_api.requests()) {
            if (request["path"] == "/api/client/promotions") {
                found.push_back(request);
            }
        }
        return found;
    }

    // Read from the current container on each call, so once a test has replaced the container, the
    // next call reaches the new one's repository.
    std::shared_ptr<PromotionRepository> repository() { return m_app.container->read(promotionRepositoryProvider); }

    test::StandinApi m_api;
    test::AppScope m_app;
};

TEST_F(Promotions, EachLanguageIsFetchedCachedAndServedFromTheCacheWhenTheApiFails)
{
    serve(offers("Deal"));
    EXPECT_EQ(names(runTask(repository()->refresh(u"zh"_s))), (QStringList { u"Deal 一"_s, u"Deal two"_s }));
    // German is neither Chinese nor English, so it is requested and shown in English, as the "en"
    // locale of the second request confirms.
    EXPECT_EQ(names(runTask(repository()->refresh(u"de"_s))), (QStringList { u"Deal one"_s, u"Deal two"_s }));
    const std::vector<Json> requests = promotionRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["query"], (Json { { "locale", "zh" }, { "platform", "windows" } }));
    EXPECT_EQ(requests[1]["query"]["locale"], "en");
    // Stored per language in its resolved form, links trimmed.
    const std::optional<Json> stored = m_app.storage().box().get(u"promotions.cache.v1.windows.zh"_s);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)[0], (Json { { "name", "Deal 一" }, { "description", "first" }, { "url", "https://offers.example/Deal/1" } }));

    // A later run (a new repository over the same settings) with the API down serves the stored list.
    m_app.container->dispose();
    // The fresh container has no repository state from the first part, so what is read next can
    // only come from the settings.
    m_app.container = std::make_shared<ProviderContainer>();
    useApi(u"https://127.0.0.1:9/api"_s);
    // readCached() answers directly without a task, while refresh() first tries the API and then
    // ends at the same list.
    EXPECT_EQ(names(*repository()->readCached(u"zh"_s)), (QStringList { u"Deal 一"_s, u"Deal two"_s }));
    EXPECT_EQ(names(runTask(repository()->refresh(u"zh"_s))), (QStringList { u"Deal 一"_s, u"Deal two"_s }));

    // An answer that is no list, or holds an element without "url", counts as a failure too.
    useApi(m_api.baseUrl() + u"/api"_s);
    // The status is 200 here, so it is the parsing that fails. The old names coming back show that
    // the bad answer was neither shown nor written over the stored list.
    serve(Json::array({ { { "name", "No url" } } }));
    EXPECT_EQ(names(runTask(repository()->refresh(u"de"_s))), (QStringList { u"Deal one"_s, u"Deal two"_s }));
}

TEST_F(Promotions, WithoutCacheThePackagedListServesAndBecomesTheCache)
{
    // The store is fresh, so with the API answering 500 only the packaged list is left.
    serve(Json(), 500);
    const PromotionList packaged = runTask(repository()->refresh(u"zh"_s));
    // An empty list would let the loop below pass without checking a thing.
    ASSERT_FALSE(packaged.empty());
    // It offers nothing but the makers' own site, the one the about card links to.
    for (const Promotion &promotion : packaged) {
        const QUrl url(promotion.url);
        EXPECT_EQ(url.scheme(), u"https"_s) << promotion.url.toStdString();
        EXPECT_EQ(url.host(), makersWebsiteHost()) << promotion.url.toStdString();
    }
    EXPECT_TRUE(m_app.storage().box().get(u"promotions.cache.v1.windows.zh"_s));
    // The Chinese list stored a moment ago is not reused for English: the names must differ per
    // entry while the links stay equal, index by index.
    const PromotionList english = runTask(repository()->refresh(u"en"_s));
    ASSERT_EQ(english.size(), packaged.size());
    for (std::size_t i = 0; i < english.size(); ++i) {
        EXPECT_NE(english[i].name, packaged[i].name) << "each entry is written in English and in Chinese";
        EXPECT_EQ(english[i].url, packaged[i].url);
    }

    // A damaged cache is no cache; with a damaged packaged list too, the load fails.
    runTask(m_app.storage().box().put(u"promotions.cache.v1.windows.ko"_s, Json("broken")));
    m_app.container->dispose();
    m_app.container = std::make_shared<ProviderContainer>();
    // The override goes in before the new container's repository is first read. "[{" is cut-off
    // JSON, and that must surface as a FormatError like any other malformed list. The list cached
    // for Chinese earlier in this test does not stand in for Korean.
    m_app.container->overrideWith(
        promotionAssetProvider, std::make_shared<PromotionAsset>(PromotionAsset { [] { return QByteArray("[{"); } }));
    EXPECT_FALSE(repository()->readCached(u"ko"_s));
    EXPECT_THROW(runTask(repository()->refresh(u"ko"_s)), FormatError);
}

TEST_F(Promotions, CallersOfOneLanguageShareOneRequest)
{
    serve(offers("Once"));
    // The delay keeps the first answer out while the other calls are made. All three are started
    // before any is awaited; awaiting the first one straight away would leave nothing to share.
    ASSERT_TRUE(m_api.setBehaviour({ { "delay_ms", 300 } }));
    auto first = repository()->refresh(u"en"_s);
    auto second = repository()->refresh(u"en"_s);
    auto other = repository()->refresh(u"zh"_s);
    EXPECT_EQ(runTask(std::move(first)), runTask(std::move(second)));
    runTask(std::move(other));
    // Three calls, two requests: one shared by both English callers and one for Chinese, since
    // sharing goes by language.
    EXPECT_EQ(promotionRequests().size(), 2u);
}

// The page inside a language scope, as the shell hosts it.
class PromotionPage : public Promotions {
protected:
    PromotionScreen &page(const QString &language)
    {
        if (!m_scope) {
            m_scope = std::make_unique<DesktopLocaleScope>(language);
            m_scope->resize(1000, 700);
            m_page = new PromotionScreen(*m_app.container);
            m_scope->setContent(m_page);
            m_scope->show();
        }
        return *m_page;
    }

    int shownState() const { return m_page->findChild<QStackedWidget *>()->currentIndex(); }

    // Members of the derived fixture are destroyed before those of the base, so the window is gone
    // before the container that the page was given.
    std::unique_ptr<DesktopLocaleScope> m_scope;
    PromotionScreen *m_page = nullptr;
};

TEST_F(PromotionPage, ShowsTheCacheAtOnceAndDropsTheAnswerOfAnEarlierLanguage)
{
    // Both languages get a stored list with a distinct name, so each check can tell which
    // language's cache is on screen.
    runTask(m_app.storage().box().put(u"promotions.cache.v1.windows.en"_s,
        Json::array({ { { "name", "Cached en" }, { "description", "" }, { "url", "https://c.example/en" } } })));
    runTask(m_app.storage().box().put(u"promotions.cache.v1.windows.zh"_s,
        Json::array({ { { "name", "缓存" }, { "description", "" }, { "url", "https://c.example/zh" } } })));
    serve(offers("Fresh"));
    // The Chinese request is held: it is still out when the user switches to English.
    ASSERT_TRUE(m_api.setBehaviour({ { "hold_query", { { "locale", "zh" } } } }));
    PromotionScreen &screen = page(u"zh"_s);
    // Checked without waiting: the stored list must be there as soon as the page is, while the
    // request is still held.
    ASSERT_TRUE(screen.promotions());
    EXPECT_EQ(names(*screen.promotions()), QStringList { u"缓存"_s });
    // Makes sure the Chinese request has really gone out before the switch; otherwise there would
    // be no late answer to drop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return promotionRequests().size() == 1; }, 5000));

    m_scope->setLanguage(u"en"_s);
    EXPECT_EQ(names(*screen.promotions()), QStringList { u"Cached en"_s });
    // The hold matches only the "zh" locale, so the English answer passes and replaces the cached
    // list.
    ASSERT_TRUE(QTest::qWaitFor([&] { return names(*screen.promotions()).contains(u"Fresh one"_s); }, 10000));
    // The Chinese answer comes in late (joining its request while it is still held shows when) and is dropped.
    auto late = repository()->refresh(u"zh"_s);
    // Released only after the repository call above has joined the pending request, so the end of
    // that task marks the arrival of the Chinese answer.
    ASSERT_TRUE(m_api.setBehaviour({ { "hold_query", nullptr } }));
    runTask(std::move(late));
    // Gives the page's own continuation time to run after the shared request ends. Had it accepted
    // the answer, the first name would now be "Fresh 一"; the second is the same in both languages
    // and would show nothing.
    QTest::qWait(50);
    EXPECT_EQ(names(*screen.promotions()), (QStringList { u"Fresh one"_s, u"Fresh two"_s }));
    EXPECT_EQ(screen.language(), u"en"_s);
    // One request per language. A third would mean that the late call had started its own instead
    // of joining the held one.
    EXPECT_EQ(promotionRequests().size(), 2u);
}

TEST_F(PromotionPage, AllSourcesFailingShowsReloadAndARetryLoadsAgain)
{
    serve(Json(), 500);
    // With nothing cached and the API at 500, the unreadable packaged list takes away the last
    // source.
    m_app.container->overrideWith(
        promotionAssetProvider, std::make_shared<PromotionAsset>(PromotionAsset { [] { return QByteArray("{"); } }));
    PromotionScreen &screen = page(u"en"_s);
    auto *reload = screen.findChild<QPushButton *>(u"promotion-reload"_s);
    ASSERT_TRUE(reload);
    ASSERT_TRUE(QTest::qWaitFor([&] { return reload->isVisible(); }, 10000));
    EXPECT_EQ(reload->text(), u"Reload"_s);
    EXPECT_FALSE(screen.promotions());

    // An empty list is a valid answer, not a failure, so the retry must end at the empty text and
    // not at the reload button.
    serve(Json::array());
    // Holds the answer back long enough for the loading state to be checked right after the click.
    ASSERT_TRUE(m_api.setBehaviour({ { "delay_ms", 500 } }));
    QTest::mouseClick(reload, Qt::LeftButton);
    // The spinner while the retry runs, then the empty list's text.
    EXPECT_FALSE(reload->isVisible());
    EXPECT_TRUE(screen.findChild<QWidget *>(u"promotion-loading"_s)->isVisible());
    auto *empty = screen.findChild<QWidget *>(u"promotion-empty"_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return empty->isVisible(); }, 10000));
}

TEST_F(PromotionPage, OnlyWebAddressesReachTheLauncher)
{
    // Shared pointers, because the container keeps the opener beyond the end of this test body,
    // where captured references to locals would dangle.
    auto opened = std::make_shared<std::vector<QUrl>>();
    auto answer = std::make_shared<bool>(true);
    m_app.container->overrideWith(promotionLinkOpenerProvider,
        std::make_shared<PromotionLinkOpener>(PromotionLinkOpener { [opened, answer](const QUrl &url) {
            opened->push_back(url);
            return *answer;
        } }));
    Json list = Json::array();
    for (const char *url : { "https://ok.example/a", "file:///etc/passwd", "javascript:alert(1)", "http://[broken",
             "smb://share/x", "http://plain.example/b" }) {
        list.push_back({ { "name", url }, { "url", url } });
    }
    serve(list);
    PromotionScreen &screen = page(u"en"_s);
    // All six entries arrive in the list: parsing asks only for a link that is not blank, and the
    // refusal comes when one is opened.
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen.promotions() && screen.promotions()->size() == 6; }, 10000));

    // A click on the card itself opens its link.
    auto *card = screen.findChild<QWidget *>(u"promotion-card-0"_s);
    ASSERT_TRUE(card);
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(20, 20));
    ASSERT_EQ(opened->size(), 1u);
    EXPECT_EQ(opened->back(), QUrl(u"https://ok.example/a"_s));
    for (int index = 1; index <= 4; ++index) {
        // Clears the previous message, so the text checked below belongs to this index and not to
        // the one before.
        hideSnackBar(&screen);
        screen.open(index);
        EXPECT_EQ(opened->size(), 1u) << index;
        EXPECT_EQ(currentSnackBarText(&screen), u"Unable to open link"_s) << index;
    }
    // A launcher that reports failure gets the same message.
    *answer = false;
    hideSnackBar(&screen);
    screen.open(5);
    // The count rises from 1 to 2 here, unlike for the refused links: this address did reach the
    // launcher, and the message comes from its false return.
    EXPECT_EQ(opened->size(), 2u);
    EXPECT_EQ(currentSnackBarText(&screen), u"Unable to open link"_s);
}

// Right to left a card is mirrored whole: the icon leads at the right, and the name and description, English
// texts, start beside it at the right rather than at the far left.
TEST_F(PromotionPage, OnARightToLeftPageTheCardsAreMirrored)
{
    serve(offers("Fresh"));
    PromotionScreen &screen = page(u"ar"_s);
    // Set on the scope, from which the page and its cards inherit the direction.
    m_scope->setLayoutDirection(Qt::RightToLeft);
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen.promotions() && !screen.promotions()->empty(); }, 10000));
    QWidget *card = nullptr;
    // The list being set does not yet mean that the card widgets exist, so the card is waited for
    // separately. The lambda assigns the pointer and tests it in one go.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (card = screen.findChild<QWidget *>(u"promotion-card-0"_s)); }, 5000));
    // Lets pending layout work finish before positions are measured.
    QCoreApplication::processEvents();
    // The rightmost column of ink a label draws, in the card's coordinates.
    const auto inkRight = [card](QLabel *label) {
        const QImage drawn = label->grab().toImage();
        // The top left pixel stands for the background, and each pixel of another colour counts as
        // ink. A label that draws nothing gives -1, which fails the checks below.
        const QRgb background = drawn.pixel(0, 0);
        int right = -1;
        for (int y = 0; y < drawn.height(); ++y) {
            for (int x = 0; x < drawn.width(); ++x) {
                if (drawn.pixel(x, y) != background) {
                    right = std::max(right, x);
                }
            }
        }
        return right < 0 ? -1 : label->mapTo(card, QPoint(right, 0)).x();
    };
    auto *name = card->findChild<QLabel *>(u"promotion-name"_s);
    auto *description = card->findChild<QLabel *>(u"promotion-description"_s);
    ASSERT_TRUE(name && description);
    // The allowance adds up to 72 pixels here and 32 for the description: on a card 900 wide, the
    // name's ink must reach x = 828 and the description's x = 868. Text left at the far left would
    // fall short of both.
    EXPECT_GE(inkRight(name), card->width() - 16 - 28 - 12 - 16) << "the name starts beside the icon";
    EXPECT_GE(inkRight(description), card->width() - 16 - 16) << "the description starts at the right edge";
}

TEST_F(PromotionPage, TheAppRoutesToThePage)
{
    Json routed = offers("Routed");
    // The second offer has no title, so this name is what its card shows.
    routed[1]["name"] = "<b>Bold</b> <img src=\"file:///etc/x.png\">";
    serve(routed);
    for (const char *box : { "nodes_cache", "subscriptions", "process_rules" }) {
        runTask(m_app.store().openBox(QString::fromLatin1(box)));
    }
    QuorvelApp app(m_app.container);
    app.resize(1280, 720);
    app.show();
    runTask(app.router()->go(u"/promotion"_s));
    // Completes the page change before the new page is looked up by its object name.
    app.outlet()->finishChange();
    auto *screen = app.findChild<PromotionScreen *>(u"page-promotion"_s);
    ASSERT_TRUE(screen);
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->promotions() && !screen->promotions()->empty(); }, 10000));
    EXPECT_EQ(screen->findChild<QWidget *>(u"promotion-card-0"_s)->findChild<QLabel *>(u"promotion-name"_s)->text(),
        u"Routed one"_s);
    // Markup from the network stays text.
    auto *second = screen->findChild<QWidget *>(u"promotion-card-1"_s)->findChild<QLabel *>(u"promotion-name"_s);
    // Both checks are needed: QLabel::text() returns the raw string even when the label renders it
    // as rich text, so only the format shows that the tags are not interpreted.
    EXPECT_EQ(second->textFormat(), Qt::PlainText);
    EXPECT_EQ(second->text(), u"<b>Bold</b> <img src=\"file:///etc/x.png\">"_s);
}

} // namespace
} // namespace vesk
