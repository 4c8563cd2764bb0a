// The free-subscription panel: in the app's import dialog against the stand-in catalog of the makers' API,
// and on its own for what follows an import.

#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/core/storage/box.h"
#include "client/features/nodes/ui/import_subscription_dialog.h"
#include "client/features/onboarding/ui/free_subscription_panel.h"
#include "client/features/subscriptions/free/free_subscription_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "client/packages/free_subscriptions/free_transport.h"
#include "tests/client/ui/window/app_test_support.h"
#include "tests/support/standin_api.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

using test::runTask;

const QString kManagedA = u"https://free.vesk.test/api/client/free-subscriptions/verified"_s;
const QString kManagedB = u"https://free.vesk.test/api/client/free-subscriptions/secure/verified"_s;
// A loopback port nothing is expected to listen on, so importing this entry fails without leaving
// the machine. The tests for retrying and for handing nothing over depend on that failure.
const QString kDead = u"https://127.0.0.1:9/free/sub"_s;

// Searches the whole subtree by object name, so a caller may start at the panel or at the window.
// A null root and a missing child both give null, which lets a test ask whether an entry's label
// exists at all.
template<typename T> T *find(QWidget *root, const QString &name)
{
    return root ? root->findChild<T *>(name) : nullptr;
}

// The app over a fresh store; the free transport talks to the stand-in, which serves a catalog of three:
// two working managed subscriptions of three nodes each and one address nothing answers.
class FreePanelInTheApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_api.isRunning()) << m_api.error().toStdString();
        m_savedTransport = VeskFreeTransport::instance().settings();
        FreeTransportSettings settings;
        settings.keyId = m_api.keyId();
        settings.clientKey = m_api.clientKey();
        settings.requestTag = m_api.requestTag();
        settings.sessionLabel = m_api.sessionLabel();
        settings.responseLabel = m_api.responseLabel();
        settings.hosts = { m_api.hostAndPort(), u"free.vesk.test"_s };
        VeskFreeTransport::instance().setSettings(settings);
        // Tests that change a single key later still count on the rest of this set: one replaces
        // only "verified" and goes on to import entry 3 of this catalog. The three links differ in
        // their port, so each import gives three separate nodes.
        ASSERT_TRUE(m_api.setBehaviour({ { "catalog",
                                             { { { "id", 1 }, { "name", "Free A" }, { "url", toUtf8(kManagedA) } },
                                                 { { "id", 2 }, { "name", "Free Dead" }, { "url", toUtf8(kDead) } },
                                                 { { "id", 3 }, { "name", "Free B" }, { "url", toUtf8(kManagedB) } } } },
            { "verified",
                "trojan://secret@localhost:10001#n1\ntrojan://secret@localhost:10002#n2\n"
                "trojan://secret@localhost:10003#n3\n" } }));

        // The boxes are opened, and the two values below written, before the view exists, so
        // whatever it reads at its start already finds the loopback lookup address and the
        // finished onboarding.
        for (const char *box : { "nodes_cache", "subscriptions", "process_rules" }) {
            runTask(m_app.store().openBox(QString::fromLatin1(box)));
        }
        runTask(m_app.storage().box().put(u"country_lookup_service_url"_s, Json("http://127.0.0.1:9/")));
        runTask(m_app.storage().box().put(u"free_onboarding_v1"_s, Json("complete")));
        m_view = std::make_unique<QuorvelApp>(m_app.container);
        m_view->resize(1280, 900);
        m_view->show();
    }

    void TearDown() override
    {
        closeDialog();
        m_view.reset();
        VeskFreeTransport::instance().setSettings(m_savedTransport);
    }

    // The import dialog on its free tab, as the first-use offer and the nodes page open it.
    QWidget *openFreeTab()
    {
        // The task ends only with the dialog, so it is not awaited: the call returns once the
        // dialog is under way and the test goes on beside it. The view is the context of the empty
        // callback.
        QCoro::connect(showImportSubscriptionDialog(*m_app.container, m_view.get(), true), m_view.get(), [] {});
        QWidget *panel = nullptr;
        // The condition stores what it finds, so `panel` is the widget itself once the wait
        // succeeds and null after a timeout. Callers therefore check it before use.
        EXPECT_TRUE(QTest::qWaitFor([&] { return (panel = find<QWidget>(m_view.get(), u"free-subscription-panel"_s)); }, 5000));
        return panel;
    }

    // Asks the dialog to close by its own signal, then waits until the view has no such child.
    // Without the wait, a dialog opened next would share its object names with the old one, and a
    // search could return the old panel. Does nothing when no dialog is open.
    void closeDialog()
    {
        if (auto *dialog = m_view ? m_view->findChild<ImportSubscriptionDialog *>() : nullptr) {
            emit dialog->closeRequested();
            EXPECT_TRUE(
                QTest::qWaitFor([&] { return m_view->findChild<ImportSubscriptionDialog *>() == nullptr; }, 5000))
                << "the dialog closes";
        }
    }

    // Reads the provider afresh and returns a copy, so each call shows the subscriptions as they
    // are at that moment.
    std::vector<NodeSubscription> stored() { return m_app.container->read(subscriptionsProvider)->subscriptions(); }

    test::StandinApi m_api;
    FreeTransportSettings m_savedTransport;
    test::AppScope m_app;
    std::unique_ptr<QuorvelApp> m_view;
};

TEST_F(FreePanelInTheApp, ImportsTheSelectedEntriesAndMarksEachResult)
{
    QWidget *panel = openFreeTab();
    ASSERT_TRUE(panel);
    // Entry 3 is the last of the catalog, so once it is there the checks on entries 1 and 2 can
    // look their widgets up directly.
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<QWidget>(panel, u"free-entry-3"_s); }, 10000));
    // The first entry is selected once the catalog arrives.
    EXPECT_TRUE(find<QCheckBox>(panel, u"free-entry-check-1"_s)->isChecked());
    EXPECT_FALSE(find<QCheckBox>(panel, u"free-entry-check-2"_s)->isChecked());
    QTest::mouseClick(find<QCheckBox>(panel, u"free-panel-select-all"_s), Qt::LeftButton);
    auto *importSelected = find<QPushButton>(panel, u"free-panel-import-selected"_s);
    EXPECT_EQ(importSelected->text(), u"Import selected (3)"_s);

    // Slows the replies so the import is still running during the checks below. It is set only
    // now, after the catalog has loaded.
    ASSERT_TRUE(m_api.setBehaviour({ { "delay_ms", 150 } }));
    // No wait stands between the click and the checks that follow, so the panel has to be busy by
    // the time the click returns.
    QTest::mouseClick(importSelected, Qt::LeftButton);
    // While it runs, nothing of the panel can be used and the dialog cannot change tabs or close.
    EXPECT_EQ(importSelected->text(), u"Importing…"_s);
    EXPECT_FALSE(importSelected->isEnabled());
    EXPECT_FALSE(find<QCheckBox>(panel, u"free-panel-select-all"_s)->isEnabled());
    EXPECT_FALSE(find<QPushButton>(panel, u"free-panel-refresh"_s)->isEnabled());
    EXPECT_FALSE(find<QPushButton>(panel, u"free-entry-button-3"_s)->isEnabled());
    EXPECT_TRUE(m_view->findChild<ImportSubscriptionDialog *>()->freeBusy());

    // The long limit leaves room for the dead entry to fail as well. The label then counts what is
    // still selected: of 3, entries 1 and 3 are deselected, which leaves 1.
    ASSERT_TRUE(QTest::qWaitFor([&] { return importSelected->text() != u"Importing…"_s; }, 30000));
    EXPECT_FALSE(m_view->findChild<ImportSubscriptionDialog *>()->freeBusy());
    // The two working entries are stored, marked and deselected; the dead one stays selected to retry.
    EXPECT_EQ(stored().size(), 2u);
    for (const QString &id : { u"1"_s, u"3"_s }) {
        EXPECT_TRUE(find<QLabel>(panel, u"free-entry-added-"_s + id)) << id.toStdString();
        EXPECT_EQ(find<QPushButton>(panel, u"free-entry-button-"_s + id)->text(), u"Connect subscription"_s);
        EXPECT_FALSE(find<QCheckBox>(panel, u"free-entry-check-"_s + id)->isChecked());
        EXPECT_FALSE(find<QCheckBox>(panel, u"free-entry-check-"_s + id)->isEnabled());
    }
    EXPECT_TRUE(find<QLabel>(panel, u"free-entry-failed-2"_s));
    EXPECT_EQ(find<QLabel>(panel, u"free-entry-failed-2"_s)->text(),
        u"Import failed. Check the subscription URL and connection, then retry."_s);
    EXPECT_EQ(find<QPushButton>(panel, u"free-entry-button-2"_s)->text(), u"Retry"_s);
    EXPECT_TRUE(find<QCheckBox>(panel, u"free-entry-check-2"_s)->isChecked());
    EXPECT_EQ(importSelected->text(), u"Import selected (1)"_s);
    // This label exists from the start and is only shown or hidden, so its visibility is checked.
    // The labels of an entry are created when needed, so for them existence is the check.
    EXPECT_FALSE(find<QLabel>(panel, u"free-panel-post-failure"_s)->isVisible());

    // Opening the tab again: what is stored shows as added before any import.
    closeDialog();
    // The earlier panel went with its dialog, and `importSelected` with it; everything from here
    // on must be looked up in the new panel.
    panel = openFreeTab();
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<QLabel>(panel, u"free-entry-added-3"_s); }, 10000));
    EXPECT_TRUE(find<QLabel>(panel, u"free-entry-added-1"_s));
    EXPECT_FALSE(find<QLabel>(panel, u"free-entry-added-2"_s));
    // The failure belongs to the panel that saw it: a new one offers "Import" again, not "Retry",
    // because only stored subscriptions carry over.
    EXPECT_EQ(find<QPushButton>(panel, u"free-entry-button-2"_s)->text(), u"Import"_s);
}

TEST_F(FreePanelInTheApp, ImportsOneEntryByItsOwnButton)
{
    QWidget *panel = openFreeTab();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<QWidget>(panel, u"free-entry-3"_s); }, 10000));
    QTest::mouseClick(find<QPushButton>(panel, u"free-entry-button-3"_s), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<QLabel>(panel, u"free-entry-added-3"_s); }, 30000));
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored().front().url, kManagedB);
    EXPECT_EQ(stored().front().name, u"Free B"_s);
    EXPECT_EQ(stored().front().nodeIds.size(), 3u);
    // Entry 1 was not touched: still selected and importable.
    EXPECT_TRUE(find<QCheckBox>(panel, u"free-entry-check-1"_s)->isChecked());
    EXPECT_EQ(find<QPushButton>(panel, u"free-entry-button-1"_s)->text(), u"Import"_s);

    // The added entry now connects through its stored subscription: the dialog makes way for the dashboard.
    QTest::mouseClick(find<QPushButton>(panel, u"free-entry-button-3"_s), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_view->findChild<ImportSubscriptionDialog *>() == nullptr; }, 5000));
}

// The panel says what an import left out as the manual tab does: how many links and why the first was.
TEST_F(FreePanelInTheApp, AnImportThatLeavesLinksOutSaysHowManyAndWhy)
{
    // Of the four lines, the first becomes a node, the comment is passed over without being
    // counted, and the address and the last link are left out: 1 node and 2 left out. The address
    // comes first of those two, so its reason is the one shown.
    ASSERT_TRUE(m_api.setBehaviour({ { "verified",
        "trojan://secret@localhost:10001#n1\n// a comment\nhttps://sub.example.com/api/sub_1.txt\n"
        "trojan://secret@localhost:10002#%E5%89%A9%E4%BD%99%E6%B5%81%E9%87%8F%EF%BC%9A10%20GB\n" } }));
    QWidget *panel = openFreeTab();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<QWidget>(panel, u"free-entry-3"_s); }, 10000));
    QTest::mouseClick(find<QPushButton>(panel, u"free-entry-button-3"_s), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<QLabel>(panel, u"free-entry-added-3"_s); }, 30000));
    auto *note = find<QLabel>(panel, u"free-entry-left-out-3"_s);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text(),
        u"Links left out: 2. First reason: This is a subscription address, not a proxy node: add it as a subscription / "
        u"这是订阅地址而不是代理节点，请作为订阅添加"_s);
    EXPECT_FALSE(find<QLabel>(panel, u"free-entry-left-out-1"_s));
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored().front().nodeIds.size(), 1u);
    EXPECT_EQ(stored().front().leftOutCount, 2);
}

TEST_F(FreePanelInTheApp, FromTheEmptySidebarTheAddedSubscriptionsGoToTheNodesPage)
{
    std::vector<SidebarFreeImportRequest> requests;
    auto pending = m_app.container->read(sidebarFreeImportProvider);
    // Requests are collected as they appear, so one is still seen if the value is emptied again
    // before the test looks. Changes to an empty value are not recorded.
    QObject::connect(pending.get(), &Notifier::changed, m_view.get(), [&requests, pending] {
        if (pending->value()) {
            requests.push_back(*pending->value());
        }
    });
    QCoro::connect(showImportSubscriptionDialog(*m_app.container, m_view.get(), true, true,
                       { [this](const QString &location) { m_view->router()->navigate(location); } }),
        m_view.get(), [] {});
    QWidget *panel = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (panel = find<QWidget>(m_view.get(), u"free-entry-2"_s)); }, 10000));
    // Only the dead entry: nothing added, nothing handed over, the dialog stays.
    QTest::mouseClick(find<QPushButton>(m_view.get(), u"free-entry-button-2"_s), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<QLabel>(m_view.get(), u"free-entry-failed-2"_s); }, 30000));
    // That something does not happen cannot be waited for, so a late hand-over gets a short while
    // to show itself.
    QTest::qWait(100);
    EXPECT_TRUE(requests.empty());
    ASSERT_TRUE(m_view->findChild<ImportSubscriptionDialog *>());

    QTest::mouseClick(find<QPushButton>(m_view.get(), u"free-entry-button-1"_s), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !requests.empty(); }, 30000));
    ASSERT_EQ(stored().size(), 1u);
    // The request carries the id of the stored subscription, not the catalog's id of the entry.
    EXPECT_EQ(requests.front().subscriptionIds, std::vector<qint64> { stored().front().id });
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_view->findChild<ImportSubscriptionDialog *>() == nullptr; }, 5000));
    EXPECT_EQ(m_view->router()->location(), u"/nodes?tab=subscriptions"_s);
}

TEST_F(FreePanelInTheApp, AFailedCatalogRefreshKeepsTheCachedEntries)
{
    runTask(m_app.container->read(freeSubscriptionsProvider)->refresh());
    ASSERT_TRUE(m_api.setBehaviour({ { "catalog_status", 500 } }));
    QWidget *panel = openFreeTab();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<QLabel>(panel, u"free-panel-catalog-error"_s)->isVisible(); }, 10000));
    EXPECT_EQ(find<QLabel>(panel, u"free-panel-catalog-error"_s)->text(),
        u"Could not update the catalog. Cached entries are kept; refresh to retry."_s);
    EXPECT_TRUE(find<QWidget>(panel, u"free-entry-1"_s));
    EXPECT_FALSE(find<QLabel>(panel, u"free-panel-empty"_s)->isVisible());
}

// The panel on its own over a catalog whose import the test decides, as the empty sidebar's dialog hosts it.
TEST(FreePanel, HandsOnlyAddedEntriesToTheSidebarAndShowsALaterFailure)
{
    Json cache = Json::array({ { { "id", 1 }, { "name", "One" }, { "url", "https://one.example/s" } },
        { { "id", 2 }, { "name", "Two" }, { "url", "https://two.example/s" } },
        { { "id", 3 }, { "name", "Three" }, { "url", "https://three.example/s" } } });
    FreeSubscriptionCatalog::FetchFunction fetch = [cache]() -> QCoro::Task<Json> { co_return cache; };
    FreeSubscriptionCatalog::ReadFunction read = [](const QString &) -> std::optional<Json> { return std::nullopt; };
    FreeSubscriptionCatalog::WriteFunction write = [](QString, Json) -> QCoro::Task<> { co_return; };
    auto catalog = std::make_shared<FreeSubscriptionCatalog>(fetch, read, write);

    auto handed = std::make_shared<std::pair<std::vector<qint64>, int>>();
    // One list shared by the hooks and the panel's last argument: what importOne appends is at
    // once an existing URL for the others. It starts with entry 3's address.
    auto stored = std::make_shared<QStringList>(QStringList { u"https://three.example/s"_s });
    FreeSubscriptionPanelHooks hooks;
    hooks.existingUrls = [stored]() -> QCoro::Task<std::set<QString>> {
        co_return std::set<QString>(stored->begin(), stored->end());
    };
    hooks.importOne = [stored](FreeSubscriptionEntry entry) -> QCoro::Task<int> {
        if (entry.id == 2) {
            co_return 0; // no usable node: a failure
        }
        stored->append(entry.url);
        co_return 4;
    };
    hooks.translate = [](const QString &, const QString &en) { return en; };
    // Records what it was given before it throws, so the test can check both the hand-over and the
    // panel's handling of a failure that comes after the nodes were saved.
    hooks.sidebarImport = [handed](std::vector<FreeSubscriptionEntry> entries, int nodes) -> QCoro::Task<> {
        for (const FreeSubscriptionEntry &entry : entries) {
            handed->first.push_back(entry.id);
        }
        handed->second = nodes;
        throw StateError(u"group failed"_s);
        // Never reached, but a lambda is a coroutine only if its body holds a co_ keyword; without
        // this line the exception would leave the call itself instead of the task.
        co_return;
    };
    FreeSubscriptionPanel panel(catalog, hooks, [stored] { return *stored; });
    panel.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.findChild<QWidget *>(u"free-entry-3"_s); }, 5000));
    // Entry 3 is already stored: "Added" before any import, and its check box is off limits.
    EXPECT_TRUE(panel.findChild<QLabel *>(u"free-entry-added-3"_s));
    EXPECT_FALSE(panel.findChild<QCheckBox *>(u"free-entry-check-3"_s)->isEnabled());

    // All three entries are passed. Entry 3 is already stored, entry 2 yields 0 nodes, and entry 1
    // yields 4, so only id 1 is handed over with a total of 4; importing entry 3 again would have
    // made it 8.
    runTask(panel.importEntries(catalog->entries()));
    EXPECT_EQ(handed->first, std::vector<qint64> { 1 });
    EXPECT_EQ(handed->second, 4);
    auto *failure = panel.findChild<QLabel *>(u"free-panel-post-failure"_s);
    EXPECT_TRUE(failure->isVisible());
    EXPECT_EQ(failure->text(), u"Saved nodes are kept. Could not create the group; select the sources and retry."_s);
    EXPECT_TRUE(panel.findChild<QLabel *>(u"free-entry-failed-2"_s));
    EXPECT_FALSE(panel.isBusy());

    // An import that adds nothing hands nothing over, and clears the failure text as it starts.
    handed->first.clear();
    // Index 1 is the entry with id 2, the one importOne refuses. The record was cleared just
    // before, so an id found in it could only come from this run.
    runTask(panel.importEntries({ catalog->entries()[1] }));
    EXPECT_TRUE(handed->first.empty());
    EXPECT_FALSE(failure->isVisible());
    // No container owns this catalog, so the test disposes of it itself.
    catalog->dispose();
}

} // namespace
} // namespace vesk
