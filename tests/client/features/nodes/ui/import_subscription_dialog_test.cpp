// The import-subscription dialog over the app's real node store: the manual import with its checks and
// download errors, and the free tab hosting a panel through its hooks.

#include "client/core/i18n/app_i18n.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/import_subscription_dialog.h"
#include "client/features/nodes/ui/nodes_screen.h"
#include "client/features/nodes/ui/page_feedback.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"

#include "tests/client/features/connect/controller/connection_test_support.h"
#include "tests/support/free_transport_key.h"
#include "tests/support/wait_until.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTest>
#include <QVBoxLayout>

namespace vesk {
namespace {

using namespace Qt::StringLiterals;
using test::runTask;

// Puts a real NodesScreen in a shown window over the fixture's container, so that the dialog opens
// as it does in the app. The helpers find the dialog and its widgets by object name on each call,
// because a dialog can close and another one open within a test. click() and fill() need an open
// dialog.
class ImportSubscriptionDialogTest : public test::ConnectionFixture {
protected:
    void SetUp() override
    {
        ConnectionFixture::SetUp();
        m_window = std::make_unique<QWidget>();
        m_window->resize(1280, 800);
        new QVBoxLayout(m_window.get());
        m_page = new NodesScreen(*m_container);
        m_window->layout()->addWidget(m_page);
        m_window->show();
        // The node store must have loaded before a test imports into it or counts its nodes.
        runTask(m_container->read(nodesProvider)->loaded());
    }
    void TearDown() override
    {
        // The factory is set through a free function and not kept by the fixture, so it is cleared
        // here or the next test would get this one's panel.
        setFreeSubscriptionPanelFactory({});
        // The widgets were built with a reference to the container, so they go before the base
        // class tears down.
        m_window.reset();
        ConnectionFixture::TearDown();
    }
    // Null while no dialog is open; the tests wait for that null to learn that it has closed.
    ImportSubscriptionDialog *dialog() const
    {
        return m_window->findChild<ImportSubscriptionDialog *>(u"import-subscription-dialog"_s);
    }
    ImportSubscriptionDialog *open(bool free = false)
    {
        // Started without being awaited, so the test can work with the dialog while it is shown.
        // Locations the dialog navigates to are collected in m_locations.
        QCoro::connect(showImportSubscriptionDialog(*m_container, m_page, free, false,
                           { [this](const QString &location) { m_locations << location; } }),
            m_page, [] {});
        ImportSubscriptionDialog *found = nullptr;
        // The result of the wait is not checked here: if no dialog appears, null is returned, and
        // the tests that use the pointer assert on it first.
        test::waitUntil([&] { return (found = dialog()) != nullptr && found->isVisible(); });
        return found;
    }
    void click(const QString &key) const
    {
        auto *widget = dialog()->findChild<QWidget *>(key);
        // A fatal assertion leaves only this helper; the calling test runs on with the failure
        // recorded.
        ASSERT_NE(widget, nullptr) << key.toStdString();
        QTest::mouseClick(widget, Qt::LeftButton);
    }
    void fill(const QString &name, const QString &url) const
    {
        auto *nameField = dialog()->findChild<QLineEdit *>(u"import-subscription-name"_s);
        auto *urlField = dialog()->findChild<QLineEdit *>(u"import-subscription-url"_s);
        nameField->setText(name);
        urlField->setText(url);
    }
    // Reloads on each call, so that a check made after an import does not rest on an earlier
    // reading.
    std::vector<NodeSubscription> subscriptions() const { return m_container->read(subscriptionsProvider)->reload(); }

    std::unique_ptr<QWidget> m_window;
    // Owned by the window through its layout.
    NodesScreen *m_page = nullptr;
    QStringList m_locations;
};

TEST_F(ImportSubscriptionDialogTest, ManualImportChecksItsInputAndStoresTheChosenInterval)
{
    // The nodes page's button opens the manual tab with 6 hours chosen.
    QTest::mouseClick(m_page->findChild<QWidget *>(u"nodes-import-subscription"_s), Qt::LeftButton);
    // The click only starts the dialog, which appears later.
    ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
    EXPECT_FALSE(dialog()->freeTab());
    EXPECT_EQ(dialog()->intervalHours(), 6);
    EXPECT_TRUE(dialog()->findChild<QPushButton *>(u"import-subscription-interval-6"_s)->property("selected").toBool());
    // One takes the singular.
    EXPECT_EQ(dialog()->findChild<QPushButton *>(u"import-subscription-interval-1"_s)->text(), u"1 hour"_s);
    EXPECT_EQ(dialog()->findChild<QPushButton *>(u"import-subscription-interval-24"_s)->text(), u"24 hours"_s);

    const struct {
        QString name;
        QString url;
        QString error;
    } refusals[] = {
        { u"  "_s, u"ftp://x"_s, u"Enter a subscription name"_s },
        { u"Mine"_s, u"ftp://x.example/sub"_s, u"The subscription URL must start with http/https"_s },
        { u"Mine"_s, u"HTTPS://x.example/sub"_s, u"The subscription URL must start with http/https"_s },
    };
    for (const auto &row : refusals) {
        fill(row.name, row.url);
        // Awaits submit() itself instead of clicking, so the error is in place when the next line
        // reads it.
        runTask(dialog()->submit());
        EXPECT_EQ(dialog()->errorText(), row.error) << row.url.toStdString();
        EXPECT_TRUE(dialog()->findChild<QLabel *>(u"import-subscription-error"_s)->isVisible());
    }
    // None of the refused inputs may have left an entry behind.
    EXPECT_TRUE(subscriptions().empty());

    // Disconnected, an unreachable URL: the direct-only text.
    const int closed = test::freePort();
    fill(u"Mine"_s, u"http://127.0.0.1:%1/sub"_s.arg(closed));
    click(u"import-subscription-submit"_s);
    // The error label still shows the last refusal, so the wait also requires that the submission
    // is over. A minute is the upper bound, not the expected time.
    ASSERT_TRUE(test::waitUntil([this] { return !dialog()->submitting() && !dialog()->errorText().isEmpty(); }, 60000));
    EXPECT_EQ(dialog()->errorText(), u"Unable to download directly. Connect a working node and try again."_s);

    // A payload without nodes: "Import failed: " and the store's message.
    test::OriginServer empty(QByteArray("# nothing\n").toBase64().toStdString(), "/sub");
    fill(u"Mine"_s, empty.url());
    runTask(dialog()->submit());
    EXPECT_TRUE(dialog()->errorText().startsWith(u"Import failed: "_s)) << dialog()->errorText().toStdString();

    // 24 hours, a loopback subscription: stored with 86400 s, the dialog closes with its snack bar.
    const QString payload = u"trojan://pw-a@127.0.0.1:9?sni=localhost#A\ntrojan://pw-b@127.0.0.1:9?sni=localhost#B"_s;
    test::OriginServer origin(payload.toUtf8().toBase64().toStdString(), "/sub");
    click(u"import-subscription-interval-24"_s);
    EXPECT_EQ(dialog()->intervalHours(), 24);
    // The blanks are deliberate: the name is stored as "Loopback" and the URL still downloads, so
    // both are trimmed.
    fill(u" Loopback "_s, u" "_s + origin.url());
    click(u"import-subscription-submit"_s);
    // The dialog closes by itself only after a successful import; after the failures above it
    // stayed open with its text.
    ASSERT_TRUE(test::waitUntil([this] { return dialog() == nullptr; }, 60000));
    EXPECT_EQ(currentSnackBarText(m_window.get()), u"Added subscription 「Loopback」"_s);
    const auto stored = subscriptions();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().name, u"Loopback"_s);
    // The interval is chosen in hours and stored in seconds: 24 * 3600 = 86400.
    EXPECT_EQ(stored.front().autoUpdateInterval, 86400);
    EXPECT_EQ(m_container->read(nodesProvider)->nodes().size(), 2u);
}

// A subscription that leaves a link out says so, with the reason, when it is added and when it is refreshed:
// of a valid link and one over a transport the core does not have, only the first is imported.
TEST_F(ImportSubscriptionDialogTest, LinksLeftOutOfASubscriptionAreCountedWithTheFirstReason)
{
    // The two links differ in what the core can carry: "type=kcp" on the second is what gets it
    // left out.
    const QString payload = u"trojan://pw-a@127.0.0.1:9?sni=localhost#A\n"
                            "vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:9?type=kcp#K"_s;
    test::OriginServer origin(payload.toUtf8().toBase64().toStdString(), "/sub");
    // Used for both snack bars below, so adding and refreshing must word the note alike. The
    // reason holds English and Chinese together, whatever the dialog's language.
    const QString note = u"Links left out: 1. First reason: network: The proxy core has no kcp transport for vless / "
                         "代理核心没有适用于 vless 的 kcp 传输"_s;
    open();
    fill(u"Mixed"_s, origin.url());
    click(u"import-subscription-submit"_s);
    ASSERT_TRUE(test::waitUntil([this] { return dialog() == nullptr; }, 60000));
    EXPECT_EQ(currentSnackBarText(m_window.get()), u"Added subscription 「Mixed」 · "_s + note);
    // Fatal, because the next line takes the front element.
    ASSERT_EQ(m_container->read(nodesProvider)->nodes().size(), 1u);
    EXPECT_EQ(m_container->read(nodesProvider)->nodes().front().name, u"A"_s);

    const auto stored = subscriptions();
    ASSERT_EQ(stored.size(), 1u);
    auto *tabs = m_page->findChild<QTabBar *>();
    ASSERT_NE(tabs, nullptr);
    // The refresh button belongs to the page's second tab, and its object name carries the stored
    // subscription's id.
    tabs->setCurrentIndex(1);
    const QString refreshKey = u"subscription-refresh-%1"_s.arg(stored.front().id);
    QWidget *refresh = nullptr;
    // Looked up again on each try, because the row may be built only after the tab has changed.
    ASSERT_TRUE(test::waitUntil([&] {
        refresh = m_page->findChild<QWidget *>(refreshKey);
        return refresh && refresh->isVisible();
    }));
    QTest::mouseClick(refresh, Qt::LeftButton);
    // The bar from the import may still be showing, so the wait is for the new text's beginning
    // and not for just any text.
    ASSERT_TRUE(test::waitUntil(
        [this] { return currentSnackBarText(m_window.get()).startsWith(u"Subscription refreshed"_s); }, 60000));
    EXPECT_EQ(currentSnackBarText(m_window.get()), u"Subscription refreshed · "_s + note);
    // Still one node: the refresh replaced the earlier import instead of adding a second copy.
    EXPECT_EQ(m_container->read(nodesProvider)->nodes().size(), 1u);
}

// A stand-in of the free-subscription panel: it keeps the hooks the dialog hands it.
struct PanelProbe {
    // Overwritten at each build, so a test always calls the hooks of the newest panel.
    FreeSubscriptionPanelHooks hooks;
    int built = 0;
};

TEST_F(ImportSubscriptionDialogTest, FreeTabHostsThePanelAndCannotBeLeftWhileItImports)
{
    // Provides a key for this scope; without one the free tab builds no panel, as the next test
    // shows.
    test::FreeTransportKey freeKey;
    // Shared with the factory, which is kept outside this test and so must own what it writes to.
    auto probe = std::make_shared<PanelProbe>();
    setFreeSubscriptionPanelFactory([probe](ProviderContainer &, FreeSubscriptionPanelHooks hooks) {
        probe->hooks = std::move(hooks);
        ++probe->built;
        auto *panel = new QLabel(u"panel"_s);
        panel->setObjectName(u"fake-free-panel"_s);
        return panel;
    });
    ImportSubscriptionDialog *free = open(true);
    ASSERT_NE(free, nullptr);
    EXPECT_TRUE(free->freeTab());
    EXPECT_EQ(probe->built, 1);
    EXPECT_NE(free->findChild<QLabel *>(u"fake-free-panel"_s), nullptr);
    EXPECT_FALSE(probe->hooks.sidebarImport) << "only for the sidebar's entry";
    // The hook takes the Chinese text first and returns the one for the active language, English
    // here.
    EXPECT_EQ(probe->hooks.translate(u"免费订阅"_s, u"Free subscriptions"_s), u"Free subscriptions"_s);

    // Each time the tab is shown the panel is made anew; typed text survives the switch.
    click(u"import-subscription-tab-manual"_s);
    free->findChild<QLineEdit *>(u"import-subscription-name"_s)->setText(u"kept"_s);
    click(u"import-subscription-tab-free"_s);
    // Opening made the first panel; returning to the tab made the second.
    EXPECT_EQ(probe->built, 2);
    EXPECT_EQ(free->findChild<QLineEdit *>(u"import-subscription-name"_s)->text(), u"kept"_s);

    // The panel imports with the chosen interval, and the stored URLs come back to it.
    click(u"import-subscription-free-interval-1"_s);
    const QString payload = u"trojan://pw-f@127.0.0.1:9?sni=localhost#F"_s;
    test::OriginServer origin(payload.toUtf8().toBase64().toStdString(), "/sub");
    const QString url = origin.url();
    // The hook through which a panel tells the dialog that an import is running; the attempts
    // below must then do nothing.
    probe->hooks.busy(true);
    // Busy: no dismissal, no tab or interval change.
    QTest::keyClick(free, Qt::Key_Escape);
    // Aims at a corner of the widget two levels above the dialog, which stands for a click beside
    // it.
    QTest::mouseClick(free->parentWidget()->parentWidget(), Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
    click(u"import-subscription-close"_s);
    click(u"import-subscription-tab-manual"_s);
    click(u"import-subscription-free-interval-24"_s);
    // Gives a close that was wrongly accepted time to take effect before the checks.
    QTest::qWait(50);
    // The same pointer as before: the dialog was neither closed nor replaced by a new one.
    ASSERT_EQ(dialog(), free);
    EXPECT_TRUE(free->freeTab());
    // Still the hour chosen before the panel became busy, although the chip for 24 was clicked.
    EXPECT_EQ(free->intervalHours(), 1);
    // The import itself has to work while the dialog is busy, since that is when a panel runs it.
    EXPECT_EQ(runTask(probe->hooks.importOne({ 7, u"Free one"_s, url })), 1);
    probe->hooks.busy(false);
    EXPECT_EQ(runTask(probe->hooks.existingUrls()), (std::set<QString> { url }));
    ASSERT_EQ(subscriptions().size(), 1u);
    // One hour in seconds, so the hook used the dialog's interval.
    EXPECT_EQ(subscriptions().front().autoUpdateInterval, 3600);

    // "Connect subscription" of an entry no stored subscription has: nothing; of a stored one (URL differing
    // only by blanks): the dialog closes and the dashboard is shown.
    runTask(probe->hooks.connectSubscription({ 8, u"Other"_s, u"http://127.0.0.1:9/other"_s }));
    EXPECT_EQ(dialog(), free);
    EXPECT_TRUE(m_locations.isEmpty());
    // Not awaited here: the dialog it belongs to closes during the call, and the wait below
    // watches for that.
    QCoro::connect(probe->hooks.connectSubscription({ 7, u"Free one"_s, u"  "_s + url + u" "_s }), m_page, [] {});
    ASSERT_TRUE(test::waitUntil([this] { return dialog() == nullptr; }));
    // Exactly one entry, so the unknown subscription above led to no navigation.
    EXPECT_EQ(m_locations, QStringList { u"/home"_s });

    // Without a panel the tab says the offer is not available.
    setFreeSubscriptionPanelFactory({});
    ImportSubscriptionDialog *plain = open(true);
    ASSERT_NE(plain, nullptr);
    EXPECT_NE(plain->findChild<QLabel *>(u"import-subscription-free-unavailable"_s), nullptr);
}

// A build without the free-subscription key: the free tab says so, in the dialog's language, and builds no panel
// that could only fail to fetch the catalog.
TEST_F(ImportSubscriptionDialogTest, WithoutTheFreeKeyTheFreeTabSaysThisBuildHasNone)
{
    // Takes the key away for this scope, whatever key the build itself has.
    test::FreeTransportKey withoutKey(test::FreeTransportKey::withoutKey());
    // Here the factory exists but must not be called; the counter is checked at the end.
    auto probe = std::make_shared<PanelProbe>();
    setFreeSubscriptionPanelFactory([probe](ProviderContainer &, FreeSubscriptionPanelHooks) {
        ++probe->built;
        return new QLabel(u"panel"_s);
    });
    // The language is shared by the whole program, so it is put back for the tests that follow.
    const QString before = AppI18n::activeLanguage();
    const std::pair<QString, QString> rows[] = {
        { u"en"_s, u"This build of Vesk has no free subscriptions."_s },
        { u"zh"_s, u"此版本的 Vesk 不提供免费订阅"_s },
    };
    for (const auto &[language, text] : rows) {
        // Set before opening, because the dialog is expected to come up in this language.
        AppI18n::setActiveLanguage(language);
        ImportSubscriptionDialog *free = open(true);
        ASSERT_NE(free, nullptr);
        auto *note = free->findChild<QLabel *>(u"import-subscription-free-none"_s);
        ASSERT_NE(note, nullptr) << language.toStdString();
        EXPECT_EQ(note->text(), text);
        emit free->closeRequested();
        // open() searches by object name, so the old dialog must be gone or the next round could
        // get it back.
        ASSERT_TRUE(test::waitUntil([&] { return dialog() == nullptr; }));
    }
    AppI18n::setActiveLanguage(before);
    EXPECT_EQ(probe->built, 0);
}

// Differs from the free tab's test in how the dialog is opened: through the button of a page that
// has its own navigation, so the page must pass that navigation on.
TEST_F(ImportSubscriptionDialogTest, ConnectingFromTheDialogOfTheNodesPageGoesToTheDashboard)
{
    test::FreeTransportKey freeKey;
    auto probe = std::make_shared<PanelProbe>();
    setFreeSubscriptionPanelFactory([probe](ProviderContainer &, FreeSubscriptionPanelHooks hooks) {
        probe->hooks = std::move(hooks);
        return new QLabel(u"panel"_s);
    });
    NodeSubscription stored;
    stored.id = 5;
    stored.name = u"Free one"_s;
    stored.url = u"http://127.0.0.1:9/free"_s;
    // Written straight to the cache, with no nodes, so the test needs no download.
    runTask(m_container->read(nodesCacheProvider)->writeNodeSnapshot({}, { stored.toJson() }));
    ASSERT_EQ(subscriptions().size(), 1u);
    // The page as the router builds it, with the router's navigation.
    auto *page = new NodesScreen(
        *m_container, { [] { return u"/nodes"_s; }, [this](const QString &location) { m_locations << location; } });
    m_window->layout()->addWidget(page);
    QTest::mouseClick(page->findChild<QWidget *>(u"nodes-import-subscription"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
    click(u"import-subscription-tab-free"_s);
    // Checked first because calling an empty std::function would throw.
    ASSERT_TRUE(probe->hooks.connectSubscription);
    // The entry's id is 7 and the stored one's is 5: the two are matched by URL, not by id.
    QCoro::connect(probe->hooks.connectSubscription({ 7, u"Free one"_s, stored.url }), page, [] {});
    ASSERT_TRUE(test::waitUntil([this] { return dialog() == nullptr; }));
    EXPECT_EQ(m_locations, QStringList { u"/home"_s });
}

// The dialog keeps one size and place when its tab changes, and is as tall as its form: no empty band under it.
// Opened on the manual tab, a taller free tab scrolls inside the same body; opened on the free tab, the body is
// made for the taller of the two.
TEST_F(ImportSubscriptionDialogTest, ChangingTheTabKeepsTheDialogsSizeAndPlace)
{
    test::FreeTransportKey freeKey;
    setFreeSubscriptionPanelFactory([](ProviderContainer &, FreeSubscriptionPanelHooks) {
        auto *panel = new QWidget;
        panel->setObjectName(u"fake-free-panel"_s);
        // Must stay taller than the manual form, or neither the scroll bar nor the taller free
        // dialog below would be put to the test.
        panel->setFixedHeight(360);
        return panel;
    });
    // Handling one layout event can post another, so several rounds are run before anything is
    // measured.
    const auto settle = [] {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    };
    // Position within the window and size in one rectangle, so a single comparison catches a move
    // as well as a resize.
    const auto placed = [this] {
        QWidget *shown = dialog();
        return QRect(shown->mapTo(m_window.get(), QPoint()), shown->size());
    };
    const auto showTab = [&](const QString &key) {
        click(key);
        settle();
    };

    ImportSubscriptionDialog *manual = open(false);
    ASSERT_NE(manual, nullptr);
    settle();
    const QRect manualPlace = placed();
    auto *submit = manual->findChild<QPushButton *>(u"import-subscription-submit"_s);
    auto *lastChip = manual->findChild<QPushButton *>(u"import-subscription-interval-24"_s);
    // Distance from the submit button's lower edge to the dialog's: with a height of 400 and that
    // edge at 376 it is 24. It may exceed the layout's bottom margin by one pixel at most.
    const int underButtons = manual->height() - submit->mapTo(manual, QPoint(0, submit->height())).y();
    EXPECT_LE(underButtons, manual->layout()->contentsMargins().bottom() + 1);
    // The gap between the lower edge of the last interval chip and the upper edge of the submit
    // button.
    const int aboveButtons
        = submit->mapTo(manual, QPoint()).y() - lastChip->mapTo(manual, QPoint(0, lastChip->height())).y();
    EXPECT_LT(aboveButtons, 24) << "an empty band between the interval and the buttons";

    showTab(u"import-subscription-tab-free"_s);
    ASSERT_TRUE(manual->findChild<QWidget *>(u"fake-free-panel"_s)->isVisible());
    // The free page is taller but must not stretch the dialog that was opened for the manual form.
    EXPECT_EQ(placed(), manualPlace);
    auto *freePage = manual->findChild<QScrollArea *>(u"import-subscription-free"_s);
    EXPECT_TRUE(freePage->verticalScrollBar()->isVisible()) << "the taller free tab scrolls with a visible bar";
    showTab(u"import-subscription-tab-manual"_s);
    EXPECT_EQ(placed(), manualPlace);
    emit manual->closeRequested();
    // The first dialog must be gone, or open() and placed() could pick it up instead of the
    // second.
    ASSERT_TRUE(test::waitUntil([&] { return dialog() == nullptr; }));

    ImportSubscriptionDialog *free = open(true);
    ASSERT_NE(free, nullptr);
    settle();
    const QRect freePlace = placed();
    // Opened on the free tab, the body is made for the 360-pixel panel, so it needs no scroll bar.
    EXPECT_GT(freePlace.height(), manualPlace.height());
    EXPECT_FALSE(free->findChild<QScrollArea *>(u"import-subscription-free"_s)->verticalScrollBar()->isVisible());
    showTab(u"import-subscription-tab-manual"_s);
    // Changing to the shorter form must not shrink the dialog either, and coming back must restore
    // nothing but the page.
    EXPECT_EQ(placed(), freePlace);
    showTab(u"import-subscription-tab-free"_s);
    EXPECT_EQ(placed(), freePlace);
}

} // namespace
} // namespace vesk
