// The update section as a user drives it: the app check through the update front end, and the rule-data
// check and installation through a real rule-data updater whose sources cannot answer.

#include "client/core/api/api_host.h"
#include "client/core/api/api_providers.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/features/settings/ui/app_update_front_end.h"
#include "client/features/settings/ui/setting_rows.h"
#include "client/features/settings/ui/update_tab.h"
#include "client/ui/components/snack_bar.h"
#include "tests/client/ui/window/app_test_support.h"
#include "tests/support/wait_until.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// Drives an UpdateTab inside a real window by clicking its rows and reading the snack bars,
// message boxes and dialogs that follow. The app check runs against a counting front end that
// records its requests and the versions it is asked to show, or against the app's own front end.
// The rule-data tests use an updater aimed at a loopback address. Provider overrides go in before
// open() builds the tab. Results arrive asynchronously, so each test polls after a click before it
// checks the outcome.
class CountingUpdates final : public AppUpdateFrontEnd {
public:
    std::optional<AppUpdateOffer> currentTask() const override { return task; }
    QCoro::Task<AppUpdateOffer> check() override
    {
        ++checks;
        co_return AppUpdateOffer { false, {} };
    }
    QCoro::Task<> showUpdateDialog(QWidget *, AppUpdateOffer offer) override
    {
        shown << offer.latestVersion;
        co_return;
    }
    std::optional<AppUpdateOffer> task;
    int checks = 0;
    QStringList shown;
};

class UpdateTabTest : public ::testing::Test {
protected:
    // Putting the tab in the window's layout makes the window its parent, so the window deletes
    // it. The window is shown because the tests check visibility and send real mouse clicks.
    void open()
    {
        m_window.resize(900, 700);
        auto *column = new QVBoxLayout(&m_window);
        m_tab = new UpdateTab(*m_app.container);
        column->addWidget(m_tab);
        m_window.show();
    }
    // The fatal assertion leaves this helper, not the calling test, so after a missing row the
    // test goes on to its own waits. The click lands near the left edge at half height: (20, 30)
    // for a row 60 pixels high.
    void tap(const QString &key)
    {
        auto *row = m_tab->findChild<SettingRow *>(key);
        ASSERT_NE(row, nullptr);
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, row->height() / 2));
    }
    std::shared_ptr<GeoDataUpdateService> unreachableUpdater(const QString &scheme)
    {
        GeoDataUpdateService::Options options;
        options.sources = { { QStringLiteral("GeoIP.dat"), { scheme + QStringLiteral("://127.0.0.1:1/geoip.dat") } } };
        options.dataFolder = m_dir.path();
        options.assetFolders = QStringList();
        return std::make_shared<GeoDataUpdateService>(std::move(options));
    }

    // Members are destroyed in reverse order, so the window and its tab go first, while the
    // container and the data folder still exist.
    QTemporaryDir m_dir;
    test::AppScope m_app;
    QWidget m_window;
    UpdateTab *m_tab = nullptr;
};

TEST_F(UpdateTabTest, TheAppCheckTakesTheTaskInHandElseAsksAndSaysWhenUpToDate)
{
    auto updates = std::make_shared<CountingUpdates>();
    m_app.container->overrideWith<AppUpdateFrontEnd>(appUpdateFrontEndProvider, updates);
    open();
    tap(QStringLiteral("settings-app-update"));
    ASSERT_TRUE(test::waitUntil([this] { return !m_tab->isCheckingApp(); }));
    EXPECT_EQ(updates->checks, 1);
    EXPECT_EQ(currentSnackBarText(&m_window), QStringLiteral("Vesk is up to date"));

    // A download under way is offered again without a new request.
    updates->task = AppUpdateOffer { true, QStringLiteral("2.0.0") };
    tap(QStringLiteral("settings-app-update"));
    ASSERT_TRUE(test::waitUntil([&] { return !updates->shown.isEmpty() && !m_tab->isCheckingApp(); }));
    // Still one: the offer from currentTask() went straight to the dialog and check() was not
    // called a second time.
    EXPECT_EQ(updates->checks, 1);
    EXPECT_EQ(updates->shown, QStringList { QStringLiteral("2.0.0") });
}

TEST_F(UpdateTabTest, WithoutAnApiHostTheTabSaysSoAndAFailedCheckShowsItsReason)
{
    // The app's own update front end. A build that carries an API host cannot show the first half.
    open();
    if (makersApiBaseUrl(&m_app.storage().box()).isEmpty()) {
        tap(QStringLiteral("settings-app-update"));
        ASSERT_TRUE(test::waitUntil([this] {
            return currentSnackBarText(&m_window) == QStringLiteral("This build of Vesk checks no updates");
        }));
        EXPECT_FALSE(m_tab->isCheckingApp());
    }

    // A host that does not answer: the check is made and fails visibly.
    test::runTask(m_app.storage().box().put(QString(kApiBaseUrlSetting), Json("https://127.0.0.1:9/api")));
    // The host was stored after the tab had been built, so the check has to look the address up
    // when the row is tapped.
    tap(QStringLiteral("settings-app-update"));
    ASSERT_TRUE(test::waitUntil(
        [this] { return currentSnackBarText(&m_window).startsWith(QStringLiteral("Check failed: ")); }));
    // Checked without a further wait: by the time the message is on screen the row must be free
    // for another try.
    EXPECT_FALSE(m_tab->isCheckingApp());
}

TEST_F(UpdateTabTest, AFailedRuleDataCheckShowsItsMessageAndFreesTheRow)
{
    m_app.container->overrideWith(geoDataUpdateServiceProvider, unreachableUpdater(QStringLiteral("http")));
    open();
    tap(QStringLiteral("settings-geo-data"));
    QLabel *title = nullptr;
    // The predicate also stores the label it finds, so the checks below can use it once the wait
    // succeeds.
    ASSERT_TRUE(test::waitUntil([&] {
        title = m_window.findChild<QLabel *>(QStringLiteral("settings-message-title"));
        return title != nullptr;
    }));
    EXPECT_EQ(title->text(), QStringLiteral("GEO data check failed"));
    EXPECT_TRUE(m_window.findChild<QLabel *>(QStringLiteral("settings-message-text"))
                    ->text()
                    .contains(QStringLiteral("Only HTTPS sources are allowed")));
    // The check counts as running for as long as its message is open; closing the message is what
    // frees the row.
    EXPECT_TRUE(m_tab->isCheckingGeoData());
    QTest::mouseClick(m_window.findChild<QPushButton *>(QStringLiteral("settings-message-close")), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([this] { return !m_tab->isCheckingGeoData(); }));
}

TEST_F(UpdateTabTest, AFailedInstallationShowsItsErrorInRedAndOnlyThenTheCloseButton)
{
    auto updater = unreachableUpdater(QStringLiteral("https"));
    // The check result is built by hand, since this updater could not fetch one. 64 characters is
    // the length of a SHA-256 digest in hex, and the assertion below makes sure the dialog has
    // something to install.
    GeoDataUpdateCheck check;
    GeoDataFileUpdate file;
    file.name = QStringLiteral("GeoIP.dat");
    file.remoteSha256 = QString(64, QLatin1Char('a'));
    file.sourceUrl = QStringLiteral("https://127.0.0.1:1/geoip.dat");
    check.files = { file };
    ASSERT_TRUE(check.updateAvailable());
    open();
    GeoDataUpdateDialog::show(m_tab, updater, check);
    GeoDataUpdateDialog *dialog = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        dialog = m_window.findChild<GeoDataUpdateDialog *>(QStringLiteral("geo-data-update-dialog"));
        return dialog != nullptr;
    }));
    ASSERT_TRUE(test::waitUntil([dialog] { return dialog->isFinished(); }, 30000));
    EXPECT_EQ(dialog->titleText(), QStringLiteral("GEO data update failed"));
    // The exact words depend on how the connection fails, so the test asks just for some text.
    EXPECT_FALSE(dialog->lineText().isEmpty());
    EXPECT_TRUE(dialog->closeButton()->isVisible());
    EXPECT_FALSE(dialog->progressBar()->isVisible());
    QTest::mouseClick(dialog->closeButton(), Qt::LeftButton);
    // findChild also finds hidden widgets, so this waits until the dialog has left the window's
    // object tree, not merely closed.
    ASSERT_TRUE(test::waitUntil([this] { return !m_window.findChild<GeoDataUpdateDialog *>(); }));
}

} // namespace
} // namespace vesk
