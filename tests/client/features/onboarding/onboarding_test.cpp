// First use: the start-up state, the gate the app installs around its pages and the offer it makes; and the
// language rules of promotion texts.

#include "client/app/router/quorvel_app.h"
#include "client/core/errors/app_exception.h"
#include "client/core/storage/box.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/import_subscription_dialog.h"
#include "client/features/onboarding/text/promotion_text.h"
#include "client/features/onboarding/ui/free_onboarding_gate.h"
#include "client/features/subscriptions/automation/subscription_refresh_providers.h"
#include "client/packages/free_subscriptions/free_transport.h"
#include "client/packages/free_subscriptions/onboarding_state.h"
#include "tests/client/ui/window/app_test_support.h"
#include "tests/support/free_transport_key.h"
#include "tests/support/standin_api.h"

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

using test::runTask;

TEST(PromotionText, LocaleAndFieldRules)
{
    // A locale counts as Chinese by its first subtag, whatever its case, separator or surrounding
    // spaces: "  ZH_cn " still gives "zh".
    for (const char *chinese : { "zh", "zh-Hant-TW", "  ZH_cn ", "zh_HK" }) {
        EXPECT_EQ(promotionLocale(QString::fromUtf8(chinese)), u"zh"_s) << chinese;
    }
    // "zhx" begins with the same two letters but is another subtag, so a bare prefix test would
    // fail here. An empty locale gives "en" as well.
    for (const char *other : { "en-US", "ja", "", "zhx", "ru" }) {
        EXPECT_EQ(promotionLocale(QString::fromUtf8(other)), u"en"_s) << other;
    }
    // The spaces around both texts are there to be trimmed: "zh-CN" has to give "你好" without them.
    const Json both { { "en", " Hello " }, { "zh", " 你好 " } };
    // The fallback runs one way. A Chinese reader gets the English text when there is no Chinese
    // one, but "en-US" with just a Chinese text gets an empty string. A null value is an empty
    // text too, not an error, and a plain string serves every language.
    const struct {
        Json value;
        const char *language;
        const char *text;
    } rows[] = {
        { Json(), "zh", "" },
        { Json("  plain  "), "de", "plain" },
        { both, "zh-CN", "你好" },
        { both, "ru", "Hello" },
        { Json { { "en", "Only English" } }, "zh", "Only English" },
        { Json { { "zh", "只有中文" } }, "en-US", "" },
    };
    for (const auto &row : rows) {
        EXPECT_EQ(localizedPromotionText(row.value, QString::fromUtf8(row.language)), QString::fromUtf8(row.text))
            << row.value.dump() << " " << row.language;
    }
    // An object holding a translation that is not a string is reported differently from a value
    // that is neither a string nor an object.
    const struct {
        Json value;
        const char *message;
    } bad[] = { { Json { { "zh", 5 } }, "Invalid promotion translation" }, { Json::array({ "x" }), "Invalid promotion text" },
        { Json(3), "Invalid promotion text" } };
    for (const auto &row : bad) {
        // The failure after the call catches a value that was accepted. Another exception type is
        // not caught here and fails the test through the framework.
        try {
            localizedPromotionText(row.value, u"zh"_s);
            ADD_FAILURE() << row.value.dump();
        } catch (const FormatError &error) {
            EXPECT_EQ(error.message(), QString::fromUtf8(row.message));
        }
    }
}

TEST(FirstUseRule, OnlyAFreshInstallationOwesTheOffer)
{
    // An empty `written` means that nothing may be stored. A stored null counts as no value, while
    // text or a number the rule does not know is left as it is, so {1, not fresh} writes nothing.
    const struct {
        std::optional<Json> stored;
        bool fresh;
        std::optional<QString> written;
    } rows[] = {
        { std::nullopt, true, u"pending"_s },
        { std::nullopt, false, u"complete"_s },
        { Json(), true, u"pending"_s },
        { Json("pending"), false, u"complete"_s }, // an offer not made in the first run is never made
        { Json("pending"), true, std::nullopt },
        { Json("complete"), false, std::nullopt },
        { Json("complete"), true, std::nullopt },
        { Json("something else"), false, std::nullopt },
        { Json(1), false, std::nullopt },
    };
    for (const auto &row : rows) {
        // A coroutine lambda keeps its captures in the closure, not in the coroutine's frame, so
        // the closure is held in a named local that outlives the task.
        auto written = std::make_shared<std::vector<QString>>();
        std::function<QCoro::Task<>(QString)> write = [written](QString value) -> QCoro::Task<> {
            written->push_back(value);
            co_return;
        };
        runTask(initializeFreeOnboarding(row.stored, row.fresh, write));
        // Comparing the whole list checks the number of writes along with the value: "pending"
        // written twice would fail.
        const std::vector<QString> expected = row.written ? std::vector<QString> { *row.written } : std::vector<QString> {};
        EXPECT_EQ(*written, expected) << (row.stored ? row.stored->dump() : "none") << " fresh " << row.fresh;
    }
}

// The whole app over a fresh store, as the runner shows it.
class FirstUse : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *box : { "nodes_cache", "subscriptions", "process_rules" }) {
            runTask(m_app.store().openBox(QString::fromLatin1(box)));
        }
        // Country lookups of imported nodes go nowhere.
        runTask(m_app.storage().box().put(u"country_lookup_service_url"_s, Json("http://127.0.0.1:9/")));
    }

    // The window goes first, while the container it was built from still exists. The short wait
    // then runs the event loop, so deletions and calls the window left queued are handled before
    // the fixture's members go.
    void TearDown() override
    {
        m_view.reset();
        QTest::qWait(20);
    }

    // Writes the stored value directly, past the start-up rule tested above, so a test can put the
    // gate before any state.
    void setState(const char *state) { runTask(m_app.storage().box().put(u"free_onboarding_v1"_s, Json(state))); }
    std::optional<Json> state() { return m_app.storage().box().get(u"free_onboarding_v1"_s); }

    // Builds the window on the first call and returns the same one until m_view is reset.
    // app(false) followed by app() therefore shows a window that already existed hidden, while a
    // reset between them gives a new window over the same container and store.
    QuorvelApp &app(bool shown = true)
    {
        if (!m_view) {
            m_view = std::make_unique<QuorvelApp>(m_app.container);
            m_view->resize(1280, 720);
        }
        if (shown) {
            m_view->show();
        }
        return *m_view;
    }

    // Looked up afresh on each call, since the dialog disappears when it is answered. A null
    // result covers both no window and no dialog, so it can be polled at any time.
    QWidget *offer() { return m_view ? m_view->findChild<QWidget *>(u"free-onboarding-dialog"_s) : nullptr; }
    ImportSubscriptionDialog *importDialog()
    {
        return m_view ? m_view->findChild<ImportSubscriptionDialog *>() : nullptr;
    }

    static FreeTransportSettings keyOf(const test::StandinApi &api)
    {
        FreeTransportSettings settings;
        settings.keyId = api.keyId();
        settings.clientKey = api.clientKey();
        settings.requestTag = api.requestTag();
        settings.sessionLabel = api.sessionLabel();
        settings.responseLabel = api.responseLabel();
        settings.hosts = { api.hostAndPort() };
        return settings;
    }

    // A build with the free-subscription key: the stand-in of the makers' API holds the same.
    test::StandinApi m_api;
    // The order of these members matters: the initialiser reads m_api, which must be built before
    // it, and m_view comes last so that it is destroyed before the container it uses.
    test::FreeTransportKey m_freeKey { keyOf(m_api) };
    test::AppScope m_app;
    std::unique_ptr<QuorvelApp> m_view;
};

// A build without the key could only fail to deliver free nodes: the first start offers none, the sidebar has
// no free-import entry, and the import dialog's free tab says why. With the key (every other test here), both
// are there.
TEST_F(FirstUse, ABuildWithoutTheFreeKeyOffersNoFreeNodes)
{
    // Unlike offer(), this does not check m_view, so it may be called only after app().
    const auto entry = [this] { return m_view->findChild<QWidget *>(u"sidebar-free-import-prompt"_s); };
    {
        // The same steps with the key come first, to show that the offer and the entry do appear
        // in this set-up. Their absence below then comes from the missing key.
        setState("pending");
        app();
        ASSERT_TRUE(QTest::qWaitFor([&] { return offer() && offer()->isVisible(); }, 5000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return entry() && entry()->isVisible(); }, 5000))
            << "an empty library with the key";
        // Without this, app() would return the window built while the key was there.
        m_view.reset();
    }

    test::FreeTransportKey withoutKey(test::FreeTransportKey::withoutKey());
    // The first pass has already stored "complete". Unless "pending" is written again, the wait
    // below would succeed at once and prove nothing.
    setState("pending");
    app();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state() == Json("complete"); }, 5000)) << "the offer counts as made";
    QTest::qWait(300);
    EXPECT_FALSE(offer());
    std::shared_ptr<NodesNotifier> nodes = m_app.container->read(nodesProvider);
    // An empty list could also mean that loading has not finished, so the data is awaited before
    // emptiness is checked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return nodes->state().hasData(); }, 5000));
    EXPECT_TRUE(nodes->nodes().empty());
    ASSERT_TRUE(entry());
    EXPECT_FALSE(entry()->isVisible()) << "an empty library, but nothing free to import";

    // Started without waiting for its end, because the dialog is inspected and closed by the lines
    // that follow.
    QCoro::connect(showImportSubscriptionDialog(*m_app.container, m_view.get(), true), m_view.get(), [] {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return importDialog() != nullptr; }, 5000));
    EXPECT_TRUE(importDialog()->findChild<QWidget *>(u"import-subscription-free-none"_s));
    EXPECT_FALSE(importDialog()->findChild<QWidget *>(u"free-subscription-panel"_s));
    emit importDialog()->closeRequested();
    ASSERT_TRUE(QTest::qWaitFor([&] { return importDialog() == nullptr; }, 5000));
}

TEST_F(FirstUse, TheOfferWaitsForTheWindowIsStoredOnceAndOpensTheChosenTab)
{
    const struct {
        const char *button;
        bool freeTab;
    } rows[] = { { "free-onboarding-free", true }, { "free-onboarding-own", false } };
    for (const auto &row : rows) {
        setState("pending");
        // Created after setState, so the test's own write of "pending" is not counted.
        QSignalSpy writes(&m_app.storage().box(), &Box::changed);
        // A window not on screen yet (a start in the tray): the gate keeps asking, and shows nothing.
        app(false);
        // Five retry periods give the gate several chances to ask. The state must still be
        // "pending" afterwards: a hidden window does not use up the offer.
        QTest::qWait(5 * FreeOnboardingGate::kRetryMs);
        EXPECT_FALSE(offer());
        EXPECT_EQ(state(), Json("pending"));

        app();
        ASSERT_TRUE(QTest::qWaitFor([&] { return offer() && offer()->isVisible(); }, 5000)) << row.button;
        // "complete" is stored as the offer opens, before any answer, and only once.
        ASSERT_TRUE(QTest::qWaitFor([&] { return state() == Json("complete"); }, 5000));
        // Filtered by key, because changes to other values in the same box are reported to the spy
        // too.
        EXPECT_EQ(std::count_if(writes.begin(), writes.end(),
                      [](const QList<QVariant> &write) { return write.at(0).toString() == u"free_onboarding_v1"_s; }),
            1);
        EXPECT_EQ(offer()->findChild<QPushButton *>(u"free-onboarding-later"_s)->text(), u"Maybe later"_s);

        QTest::mouseClick(offer()->findChild<QPushButton *>(QString::fromUtf8(row.button)), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return importDialog() != nullptr; }, 5000)) << row.button;
        EXPECT_EQ(importDialog()->freeTab(), row.freeTab);
        // The app put its free-subscription panel into the dialog's free tab.
        EXPECT_EQ(importDialog()->findChild<QWidget *>(u"free-subscription-panel"_s) != nullptr, row.freeTab);
        EXPECT_FALSE(importDialog()->findChild<QWidget *>(u"import-subscription-free-unavailable"_s));
        emit importDialog()->closeRequested();
        ASSERT_TRUE(QTest::qWaitFor([&] { return importDialog() == nullptr; }, 5000));

        // Never again in this run, whatever the stored state says.
        setState("pending");
        // Signals an activation as the platform would, giving the gate a reason to look at the
        // "pending" state again.
        emit qApp->applicationStateChanged(Qt::ApplicationActive);
        QTest::qWait(300);
        EXPECT_FALSE(offer());
        // The next row expects an offer again although the container stays the same, so what stops
        // a second offer has to end with the window.
        m_view.reset();
    }
}

// The window's first frame shows the pages; the offer opens over them right after it, not as part of it.
TEST_F(FirstUse, TheOfferOpensAfterTheWindowsFirstFrame)
{
    setState("pending");
    struct FirstPaint : QObject {
        std::function<bool()> offerShown;
        std::optional<bool> offerInFirstFrame;
        bool eventFilter(QObject *, QEvent *event) override
        {
            // The filter sits on the window itself, and the optional keeps the answer of its first
            // paint; later paints, when the offer may be up, do not overwrite it.
            if (event->type() == QEvent::Paint && !offerInFirstFrame) {
                offerInFirstFrame = offerShown();
            }
            return false;
        }
    } firstPaint;
    firstPaint.offerShown = [this] { return offer() != nullptr; };
    // Built hidden so that the filter is in place before the first paint; the next line shows the
    // same window.
    app(false).installEventFilter(&firstPaint);
    app();
    ASSERT_TRUE(QTest::qWaitFor([&] { return offer() && offer()->isVisible(); }, 5000));
    ASSERT_TRUE(firstPaint.offerInFirstFrame.has_value());
    EXPECT_FALSE(*firstPaint.offerInFirstFrame);
    m_view->removeEventFilter(&firstPaint);
}

TEST_F(FirstUse, LaterOrDismissingOpensNothing)
{
    for (const bool dismiss : { false, true }) {
        setState("pending");
        app();
        ASSERT_TRUE(QTest::qWaitFor([&] { return offer() && offer()->isVisible(); }, 5000));
        if (dismiss) {
            // A click on the darkened barrier beside the dialog.
            QTest::mouseClick(offer()->parentWidget(), Qt::LeftButton, {}, QPoint(5, 5));
        } else {
            QTest::mouseClick(offer()->findChild<QPushButton *>(u"free-onboarding-later"_s), Qt::LeftButton);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return offer() == nullptr; }, 5000));
        // An import dialog opened late by mistake gets time to appear before its absence is
        // checked.
        QTest::qWait(200);
        EXPECT_FALSE(importDialog());
        EXPECT_EQ(state(), Json("complete"));
        m_view.reset();
    }
}

TEST_F(FirstUse, ExistingNodesOrAnotherStateSkipTheOffer)
{
    // Imported before the window is built, so the gate finds a node on its first check. It then
    // stores "complete" without having offered anything.
    runTask(m_app.container->read(nodesProvider)->importNodes(u"trojan://pw@127.0.0.1:9?sni=localhost#One"_s, QString()));
    setState("pending");
    app();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state() == Json("complete"); }, 5000));
    QTest::qWait(300);
    EXPECT_FALSE(offer());
    m_view.reset();

    // A value other than "pending" is left alone and makes no offer.
    setState("later-version");
    app();
    // No stored change marks the end of this case, so a fixed time is waited instead.
    QTest::qWait(300);
    EXPECT_FALSE(offer());
    EXPECT_EQ(state(), Json("later-version"));
}

TEST_F(FirstUse, AFailingCheckIsLoggedAndShowsNothing)
{
    test::LogCapture log;
    auto completions = std::make_shared<int>(0);
    QWidget window;
    window.resize(800, 600);
    FreeOnboardingGateInputs inputs;
    inputs.child = new QWidget;
    inputs.navigatorHost = &window;
    inputs.isPending = [] { return true; };
    inputs.markComplete = [completions]() -> QCoro::Task<> {
        ++*completions;
        co_return;
    };
    // The unreachable co_return is needed: it makes the lambda a coroutine, so the exception
    // travels in the task and surfaces where that is awaited. Without it the call itself would
    // throw.
    inputs.hasExistingData = []() -> QCoro::Task<bool> {
        throw StateError(u"store closed"_s);
        co_return false;
    };
    inputs.translate = [](const QString &, const QString &en) { return en; };
    // Parented to the window on the stack, which deletes it. No layout is involved, so the gate is
    // sized by hand.
    auto *gate = new FreeOnboardingGate(inputs, &window);
    gate->resize(window.size());
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !log.matching(u"First-use setup unavailable"_s).isEmpty(); }, 5000));
    // The log names the exception's type but not its text: "store closed" must not appear in the
    // line.
    EXPECT_EQ(log.matching(u"First-use setup unavailable"_s).front(),
        u"[WARNING] [onboarding] First-use setup unavailable: vesk::StateError"_s);
    EXPECT_FALSE(gate->isRunning());
    EXPECT_FALSE(window.findChild<QWidget *>(u"free-onboarding-dialog"_s));
    // A failed check does not use up the offer, as nothing was marked complete.
    EXPECT_EQ(*completions, 0);
}

TEST_F(FirstUse, ApplicationStateChangesWakeTheSubscriptionRefresh)
{
    // With "complete" stored, no offer opens over the window during this test.
    setState("complete");
    app();
    std::shared_ptr<SubscriptionRefreshScheduler> scheduler = m_app.container->read(subscriptionRefreshSchedulerProvider);
    scheduler->setActive(false);
    // The change is to inactive on purpose: the scheduler has to wake on that too, not just when
    // the app comes to the front. The check follows without a wait, so the wake-up must happen
    // within the signal.
    emit qApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_TRUE(scheduler->isActive());
}

} // namespace
} // namespace vesk
