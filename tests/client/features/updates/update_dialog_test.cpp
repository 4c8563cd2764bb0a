// The update dialog and the automatic check on the app's own providers, with the API stand-in and a
// loopback https package server: what the offer shows, the progress and failure views, cancel and
// background, the self-closing hand-over to the software centre, and when the automatic check asks and
// offers.

#include "client/core/api/api_host.h"
#include "client/core/api/api_providers.h"
#include "client/core/async/clock.h"
#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/features/settings/ui/app_update_front_end.h"
#include "client/features/updates/ui/automatic_update_check.h"
#include "client/features/updates/ui/update_dialog.h"
#include "client/features/updates/update_providers.h"
#include "client/ui/components/overlay_layer.h"

#include "tests/client/features/updates/update_test_support.h"
#include "tests/client/ui/window/app_test_support.h"
#include "tests/support/run_task.h"
#include "tests/support/standin_api.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

// GoogleTest finds this through argument-dependent lookup, which is why it stands in the global
// namespace beside QString and not in vesk. Failed comparisons then print the text itself.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace vesk {
namespace {

using test::runTask;
using test::spinUntil;

class UpdateDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_api.isRunning()) << m_api.error().toStdString();
        AppI18n::setActiveLanguage(u"en"_s);
        m_platform = std::make_shared<test::RecordingUpdatePlatform>(m_support.path());
        m_platform->format = PackageFormat::linuxDeb;
        m_platform->programs = QStringList { u"xdg-open"_s };
        m_scope.container->overrideWith<UpdatePlatform>(updatePlatformProvider, m_platform);
        runTask(m_scope.store().box(u"settings"_s)->put(QString(kApiBaseUrlSetting), Json(toUtf8(m_api.baseUrl()))));
        m_manager = m_scope.container->read(updateManagerProvider);
        m_package = QByteArray(512 * 1024, 'p');
        m_server.setPackage(m_package);
        m_host.resize(1000, 760);
        m_host.show();
    }

    // The dialog goes first, while the host and the manager it uses still exist. The launcher is
    // reset because it outlives the test, and a test may have installed one that refers to its own
    // local variables.
    void TearDown() override
    {
        closeDialog();
        setReleasePageLauncher({});
    }

    // Size and digest are computed from the package the server really delivers, so an unchanged
    // offer passes verification. Tests alter single fields of the copy to provoke a failure or
    // another kind of offer.
    UpdateInfo offer(const QString &version = u"1.5.0"_s) const
    {
        UpdateInfo info;
        info.hasUpdate = true;
        info.latestVersion = version;
        info.currentVersion = u"1.4.0"_s;
        info.downloadUrl = m_server.url();
        info.sizeBytes = m_package.size();
        info.sha256 = test::sha256Hex(m_package);
        info.format = PackageFormat::linuxDeb;
        return info;
    }

    nlohmann::ordered_json answer(const UpdateInfo &info) const
    {
        return { { "has_update", info.hasUpdate }, { "latest_version", toUtf8(info.latestVersion) },
            { "download_url", toUtf8(info.downloadUrl) }, { "size_bytes", info.sizeBytes },
            { "sha256", toUtf8(info.sha256) } };
    }

    // Opens the dialog; the task completes once it has closed.
    void open(const UpdateInfo &info)
    {
        // The coroutine starts at once and stays suspended while the dialog is open. Emplacing
        // replaces an earlier task, so a test that reopens the dialog waits for the previous one
        // to close first.
        m_dialogTask.emplace(showUpdateDialog(&m_host, m_manager, info));
        ASSERT_TRUE(spinUntil([&] { return dialog() != nullptr; }, 5s));
    }
    UpdateDialog *dialog() const { return m_host.findChild<UpdateDialog *>(u"update-dialog"_s); }
    // Gives null both when no dialog is open and when the dialog has no such child, so a null
    // result alone does not tell the two apart.
    template<typename T = QPushButton> T *find(const QString &key) const
    {
        UpdateDialog *shown = dialog();
        return shown ? shown->findChild<T *>(key) : nullptr;
    }
    QString text(const QString &key) const
    {
        const QLabel *label = find<QLabel>(key);
        return label ? label->text() : QString();
    }
    bool visible(const QString &key) const
    {
        const QWidget *widget = find<QWidget>(key);
        // isVisibleTo asks whether the widget would show if the dialog did, so the answer does not
        // depend on the window really being on screen. A missing widget counts as not visible.
        return widget && widget->isVisibleTo(dialog());
    }
    void click(const QString &key)
    {
        QPushButton *button = find(key);
        ASSERT_TRUE(button) << key.toStdString();
        // QPushButton::click() also works on a hidden button, so without this check a test could
        // press something the user cannot reach.
        ASSERT_TRUE(button->isVisibleTo(dialog())) << key.toStdString();
        button->click();
    }
    // Waits until the dialog's task has completed (it has closed).
    bool waitClosed()
    {
        if (!m_dialogTask) {
            return true;
        }
        // N.B. the dialog's layer is deleted later: qWaitFor also delivers deferred deletions.
        const bool closed = QTest::qWaitFor([&] { return m_dialogTask->isReady(); }, 10'000);
        if (closed) {
            // Running the finished task rethrows an exception the dialog ended with. Resetting it
            // afterwards makes a further waitClosed() return true at once. After a timeout the
            // task is kept.
            runTask(std::move(*m_dialogTask));
            m_dialogTask.reset();
        }
        return closed;
    }
    // Closes through the dialog's own signal, without pressing a button, so what the buttons do to
    // the manager's task does not happen here. With no dialog open it just waits for a task that
    // is still ending.
    void closeDialog()
    {
        if (UpdateDialog *shown = dialog()) {
            Q_EMIT shown->closeRequested();
        }
        waitClosed();
    }

    test::AppScope m_scope;
    test::StandinApi m_api;
    test::PackageServer m_server;
    QTemporaryDir m_support;
    std::shared_ptr<test::RecordingUpdatePlatform> m_platform;
    std::shared_ptr<UpdateManager> m_manager;
    QByteArray m_package;
    QWidget m_host;
    std::optional<QCoro::Task<>> m_dialogTask;
};

TEST_F(UpdateDialogTest, TheOfferShowsVersionsNotesSizeAndDate)
{
    UpdateInfo info = offer();
    // Covers indentation, both bullet signs, a blank line and a line without a bullet. The blank
    // line is dropped and the rest is stripped, which leaves three notes.
    info.releaseNotes = u"  - first\n\n* second\nthird"_s;
    // Noon leaves twelve hours on either side before a conversion to local time could change the
    // day expected below.
    info.releasedAt = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    open(info);
    EXPECT_FALSE(dialog()->showsProgress());
    // The dialog's texts are expected in Chinese although SetUp makes English the active language.
    // The failed-update notice, tested further down, does follow the language.
    EXPECT_EQ(text(u"update-title"_s), u"发现新版本"_s);
    EXPECT_TRUE(text(u"update-versions"_s).contains(u"1.4.0"_s));
    EXPECT_TRUE(text(u"update-versions"_s).contains(u"1.5.0"_s));
    QStringList notes;
    for (const QLabel *line : dialog()->findChildren<QLabel *>(u"update-note-line"_s)) {
        notes << line->text();
    }
    EXPECT_EQ(notes, (QStringList { u"first"_s, u"second"_s, u"third"_s }));
    // The package is 512 * 1024 = 524288 bytes, and divided by 1024 that is 512.0 KB. The suffix
    // comes from the linuxDeb format.
    EXPECT_EQ(text(u"update-size"_s), u"512.0 KB · DEB"_s);
    EXPECT_EQ(text(u"update-date"_s), u"2026-03-01"_s);
    EXPECT_EQ(find(u"update-install"_s)->text(), u"立即升级"_s);

    // "查看详情" opens the download section of the makers' site.
    QUrl opened;
    setReleasePageLauncher([&opened](const QUrl &url) {
        opened = url;
        return true;
    });
    click(u"update-details"_s);
    EXPECT_EQ(opened.fragment(), u"download"_s);

    // A second dialog while one is open does nothing.
    auto second = showUpdateDialog(&m_host, m_manager, offer(u"9.9.9"_s));
    EXPECT_TRUE(second.isReady());
    EXPECT_EQ(m_host.findChildren<UpdateDialog *>().size(), 1);

    click(u"update-postpone"_s);
    EXPECT_TRUE(waitClosed());
    EXPECT_FALSE(m_manager->dialogOpen());
    // The offer stays recorded under its identity after it was postponed. The digest counts as
    // well as the version, as the automatic check's test with a changed digest shows.
    EXPECT_TRUE(m_manager->offeredIdentities().contains(info.identity()));
}

TEST_F(UpdateDialogTest, AForcedUpdateCannotBePostponedOrEscaped)
{
    UpdateInfo info = offer();
    info.forceUpdate = true;
    open(info);
    EXPECT_EQ(text(u"update-title"_s), u"必须升级"_s);
    // The button must be absent, not just hidden: find() would return a hidden one too.
    EXPECT_EQ(find(u"update-postpone"_s), nullptr);
    EXPECT_EQ(text(u"update-date"_s), u"—"_s) << "no release date";
    QWidget *layer = dialog()->window()->findChild<OverlayLayer *>();
    ASSERT_TRUE(layer);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // The key goes straight to the overlay layer, so the test does not depend on which widget has
    // the focus. Processing events afterwards gives a close, had one begun, the chance to finish
    // the task before it is checked.
    QApplication::sendEvent(layer, &escape);
    QCoreApplication::processEvents();
    EXPECT_FALSE(m_dialogTask->isReady()) << "Escape is refused for a forced update";
}

TEST_F(UpdateDialogTest, UpdatingShowsProgressAndTheHandOverClosesTheDialog)
{
    const UpdateInfo info = offer();
    open(info);
    std::vector<double> fractions;
    // Samples the fraction during the downloading phase alone. The last sample being 1.0 therefore
    // means that the full size was reported before the phase changed to verifying or installing.
    QObject::connect(m_manager.get(), &Notifier::changed, &m_host, [&] {
        if (const auto progress = m_manager->progressFor(info);
            progress && progress->phase == UpdatePhase::downloading) {
            fractions.push_back(progress->fraction());
        }
    });
    click(u"update-install"_s);
    EXPECT_TRUE(dialog()->showsProgress()) << "the progress view shows at once";
    EXPECT_TRUE(visible(u"update-cancel"_s));
    EXPECT_TRUE(visible(u"update-background"_s));
    EXPECT_EQ(text(u"update-format-hint"_s), u"下载完成后会调用系统软件中心安装 deb 包，需要手动确认"_s);

    // The package goes to the software centre and the dialog closes by itself.
    ASSERT_TRUE(waitClosed());
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    ASSERT_EQ(m_platform->started.size(), 1U);
    EXPECT_EQ(m_platform->started[0].program, u"/usr/bin/xdg-open"_s);
    // The manager still answers for this offer after the dialog has closed, so the outcome can be
    // read from it.
    EXPECT_EQ(m_manager->progressFor(info)->phase, UpdatePhase::done);
}

TEST_F(UpdateDialogTest, AFailureShowsItsTextAndCloseForgetsTheTask)
{
    UpdateInfo info = offer();
    // A digest of the right length that does not match the package: the transfer itself succeeds
    // and the failure comes from verification, before anything is started.
    info.sha256 = QString(64, u'a');
    open(info);
    click(u"update-install"_s);
    ASSERT_TRUE(spinUntil([&] { return text(u"update-progress-title"_s) == u"下载失败"_s; }, 20s));
    EXPECT_EQ(text(u"update-progress-line"_s), u"Bad state: SHA256 校验失败，请重新下载"_s);
    EXPECT_FALSE(visible(u"update-progress-bar"_s));
    EXPECT_TRUE(visible(u"update-retry"_s));
    EXPECT_TRUE(m_platform->started.empty());

    // Reopened later, the failed task is what the dialog shows, even when asked about another version.
    closeDialog();
    open(offer(u"1.6.0"_s));
    EXPECT_EQ(dialog()->info().latestVersion, u"1.5.0"_s);
    EXPECT_TRUE(dialog()->showsProgress());
    // Unlike closeDialog() above, which left the failed task for the reopened dialog to show, this
    // button makes the manager forget it.
    click(u"update-close"_s);
    EXPECT_TRUE(waitClosed());
    EXPECT_FALSE(m_manager->activeInfo());
}

TEST_F(UpdateDialogTest, CancelStopsTheDownloadAndBackgroundKeepsIt)
{
    UpdateInfo info = offer();
    // The slow path keeps the transfer running long enough to send it to the background, reopen
    // the dialog and cancel. The announced size is 1024 * 1024 bytes, shown as 1.0 MB.
    info.downloadUrl = m_server.url(u"/slow"_s);
    info.sizeBytes = 1024 * 1024;
    open(info);
    click(u"update-install"_s);
    ASSERT_TRUE(spinUntil([&] { return text(u"update-progress-title"_s) == u"正在下载 v1.5.0"_s; }, 20s));
    EXPECT_EQ(text(u"update-metric-total"_s), u"1.0 MB"_s);
    click(u"update-background"_s);
    ASSERT_TRUE(waitClosed());
    EXPECT_TRUE(m_manager->isRunning(info)) << "the download goes on in the manager";

    open(offer(u"2.0.0"_s));
    EXPECT_EQ(dialog()->info(), info) << "the running download is shown, not the newer offer";
    EXPECT_TRUE(dialog()->showsProgress());
    click(u"update-cancel"_s);
    ASSERT_TRUE(waitClosed());
    // The dialog may close before the cancelled download has wound up, so the manager's state is
    // waited for separately.
    ASSERT_TRUE(spinUntil([&] { return !m_manager->activeInfo(); }, 10s));
}

TEST(UpdateDialogTextTest, MetricsAndNotes)
{
    UpdateProgressScreen screen(UpdateInfo {});
    // Remaining time is the missing bytes divided by the rate: 125 * 2048 bytes at 2048 per second
    // take 125 s, shown as 2m 5s. With a rate or a total of 0 there is nothing to compute and a
    // dash appears. With 5000 bytes received of 4096 the result is held at 0s and does not go
    // negative.
    const std::vector<std::tuple<UpdateProgress, QString, QString>> cases {
        { { UpdatePhase::downloading, 0, 1000, 0, std::nullopt }, u"—"_s, u"—"_s },
        { { UpdatePhase::downloading, 0, 125 * 2048, 2048, std::nullopt }, u"2.0 KB/s"_s, u"2m 5s"_s },
        { { UpdatePhase::downloading, 2048, 0, 2048, std::nullopt }, u"2.0 KB/s"_s, u"—"_s },
        { { UpdatePhase::downloading, 5000, 4096, 100, std::nullopt }, u"100 B/s"_s, u"0s"_s },
    };
    for (const auto &[progress, rate, remaining] : cases) {
        screen.setProgress(progress);
        EXPECT_EQ(screen.findChild<QLabel *>(u"update-metric-rate"_s)->text(), rate);
        EXPECT_EQ(screen.findChild<QLabel *>(u"update-metric-remaining"_s)->text(), remaining);
    }
    screen.setProgress({ UpdatePhase::verifying, 10, 10, 0, std::nullopt });
    // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator, which fits a
    // phase without a measurable share.
    EXPECT_EQ(screen.findChild<QProgressBar *>(u"update-progress-bar"_s)->maximum(), 0) << "indeterminate";
    screen.setProgress({ UpdatePhase::installing, 0, 0, 0, std::nullopt });
    EXPECT_EQ(screen.findChild<QLabel *>(u"update-progress-line"_s)->text(), u"准备启动安装程序..."_s);
    // The failure carries no error text, so the line falls back to a general one.
    screen.setProgress({ UpdatePhase::failed, 0, 0, 0, std::nullopt });
    EXPECT_EQ(screen.findChild<QLabel *>(u"update-progress-line"_s)->text(), u"未知错误"_s);
}

// Adds the automatic check to the dialog fixture, with a clock the test moves by hand and a
// visibility flag it can flip. The check opens the dialog itself, so its coroutine is kept in
// m_checkTask and not in m_dialogTask.
class AutomaticUpdateCheckTest : public UpdateDialogTest {
protected:
    void SetUp() override
    {
        UpdateDialogTest::SetUp();
        ASSERT_TRUE(m_api.setBehaviour({ { "check_update", answer(offer()) } }));
        // The visibility callback reads m_windowVisible when it is called, so a test can hide or
        // show the window between two checks.
        m_check = new AutomaticUpdateCheck(*m_scope.container, new QWidget, &m_host, &m_clock,
            [this]() -> QCoro::Task<bool> { co_return m_windowVisible; });
    }

    // The check's coroutine waits for its dialog, so it is ended first; the base class then finds
    // no dialog left to close.
    void TearDown() override
    {
        closeOffer();
        UpdateDialogTest::TearDown();
    }

    // One automatic check; it completes once a dialog it opened has closed, so this waits only until it
    // ended or opened the dialog.
    void runCheck()
    {
        m_checkTask.emplace(m_check->check());
        ASSERT_TRUE(spinUntil([&] { return m_checkTask->isReady() || dialog() != nullptr; }, 20s));
        // While a dialog is open the task stays in m_checkTask, unfinished. Call closeOffer()
        // before the next runCheck(), which would otherwise replace a task that is still waiting.
        if (m_checkTask->isReady()) {
            runTask(std::move(*m_checkTask));
            m_checkTask.reset();
        }
    }
    // Closes the dialog the automatic check opened and lets the check end.
    void closeOffer()
    {
        if (UpdateDialog *shown = dialog()) {
            Q_EMIT shown->closeRequested();
        }
        if (m_checkTask) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return m_checkTask->isReady(); }, 10'000));
            runTask(std::move(*m_checkTask));
            m_checkTask.reset();
        }
    }

    int checks()
    {
        int count = 0;
        for (const auto &request : m_api.requests()) {
            count += request["path"] == "/client/check-update" ? 1 : 0;
        }
        return count;
    }

    ManualClock m_clock;
    AutomaticUpdateCheck *m_check = nullptr;
    std::optional<QCoro::Task<>> m_checkTask;
    bool m_windowVisible = true;
};

TEST_F(AutomaticUpdateCheckTest, AsksAtMostOnceAMinuteAndOffersEachUpdateOnce)
{
    runCheck();
    EXPECT_EQ(checks(), 1);
    ASSERT_TRUE(dialog()) << "the update is offered";
    closeOffer();

    m_clock.advance(59s);
    runCheck();
    EXPECT_EQ(checks(), 1) << "59 s after the last request nothing is sent";
    // Now 59 + 2 = 61 s after the first request. That a request is sent here also shows that the
    // skipped check did not restart the minute, since just 2 s have passed since then.
    m_clock.advance(2s);
    runCheck();
    EXPECT_EQ(checks(), 2);
    EXPECT_FALSE(dialog()) << "the same update is not offered again";

    // A new digest for the same version is a new update.
    UpdateInfo changed = offer();
    changed.sha256 = QString(64, u'b');
    ASSERT_TRUE(m_api.setBehaviour({ { "check_update", answer(changed) } }));
    m_clock.advance(61s);
    runCheck();
    EXPECT_EQ(checks(), 3);
    ASSERT_TRUE(dialog());
    EXPECT_EQ(dialog()->info().sha256, changed.sha256);
}

TEST_F(AutomaticUpdateCheckTest, AHiddenWindowGetsTheOfferLaterWithoutANewRequest)
{
    m_windowVisible = false;
    runCheck();
    EXPECT_EQ(checks(), 1);
    EXPECT_FALSE(dialog());
    // The answer is kept while the window is hidden. The clock does not move before the next
    // check, so the dialog below must come from this stored offer, which is cleared once shown.
    ASSERT_TRUE(m_check->pendingOffer());

    m_windowVisible = true;
    runCheck();
    EXPECT_EQ(checks(), 1);
    EXPECT_TRUE(dialog());
    EXPECT_FALSE(m_check->pendingOffer());
}

TEST_F(AutomaticUpdateCheckTest, OffMeansNoRequestAndNoOffer)
{
    runTask(m_scope.storage().setAutoCheckUpdate(false));
    // A package is already prepared and automatic download is on, the two things that might still
    // lead to an offer. The switched-off check must outweigh both.
    runTask(m_manager->download(offer()));
    runTask(m_scope.storage().setAutoDownloadUpdate(true));
    runCheck();
    EXPECT_EQ(checks(), 0);
    EXPECT_FALSE(dialog());
}

TEST_F(AutomaticUpdateCheckTest, WithoutAnApiHostNoCheckRuns)
{
    runTask(m_scope.storage().remove(QString(kApiBaseUrlSetting)));
    // With the setting removed, the address can still come from the build itself. The test has no
    // hostless state to examine then and is skipped.
    if (!makersApiBaseUrl(&m_scope.storage().box()).isEmpty()) {
        GTEST_SKIP() << "this build carries an API host";
    }
    EXPECT_FALSE(m_manager->checksUpdates());
    runCheck();
    EXPECT_FALSE(dialog());
    // The settings' front end says why instead of sending a request.
    std::shared_ptr<AppUpdateFrontEnd> front = m_scope.container->read(appUpdateFrontEndProvider);
    EXPECT_FALSE(front->checksUpdates());
    try {
        runTask(front->check());
        // Reached just when check() returns without throwing. Without this line a missing
        // exception would pass unnoticed.
        ADD_FAILURE() << "a check without a host cannot succeed";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), u"This build of Vesk checks no updates"_s);
    }

    // It did not count as a request: with a host, the next trigger asks at once, without waiting a minute.
    runTask(m_scope.store().box(u"settings"_s)->put(QString(kApiBaseUrlSetting), Json(toUtf8(m_api.baseUrl()))));
    EXPECT_TRUE(m_manager->checksUpdates());
    runCheck();
    EXPECT_EQ(checks(), 1);
    EXPECT_TRUE(dialog());
}

TEST_F(AutomaticUpdateCheckTest, WithAutomaticDownloadTheOfferComesOnceThePackageIsThere)
{
    runTask(m_scope.storage().setAutoDownloadUpdate(true));
    runCheck();
    ASSERT_TRUE(dialog());
    // The dialog appears after the download, so the package is verified and ready by now, and the
    // title and button speak of installing.
    EXPECT_TRUE(m_manager->isPrepared(offer()));
    EXPECT_EQ(text(u"update-title"_s), u"新版本已下载"_s);
    EXPECT_EQ(find(u"update-install"_s)->text(), u"安装更新"_s);
    click(u"update-postpone"_s);
    closeOffer();
    EXPECT_FALSE(dialog());
    EXPECT_TRUE(m_manager->isPrepared(offer())) << "稍后 keeps the package";
}

TEST_F(AutomaticUpdateCheckTest, AFailedInstallationIsToldOnceWhenTheWindowIsVisibleWhateverTheSettings)
{
    runTask(m_scope.storage().setAutoCheckUpdate(false));
    // Plain text to the test: no such file is opened, and the notice must show the path unchanged
    // on every system.
    const QString log = u"C:\\Users\\u\\AppData\\Roaming\\Vesk\\Vesk\\updates\\vesk-a1\\install.log"_s;
    m_manager->noteFailedInstallation(log);
    const auto notice = [&] { return m_host.findChild<FailedUpdateNotice *>(u"update-failed-notice"_s); };

    // Hidden in the tray: told later.
    m_windowVisible = false;
    runCheck();
    EXPECT_FALSE(notice());
    ASSERT_TRUE(m_manager->failedInstallation());

    m_windowVisible = true;
    // Started directly and not through runCheck(), which waits for an UpdateDialog. The notice is
    // another widget, so that wait would run into its timeout.
    m_checkTask.emplace(m_check->check());
    ASSERT_TRUE(spinUntil([&] { return notice() != nullptr; }, 20s));
    EXPECT_EQ(notice()->findChild<QLabel *>(u"update-failed-title"_s)->text(), u"The update was not installed"_s);
    EXPECT_TRUE(notice()->findChild<QLabel *>(u"update-failed-message"_s)->text().contains(u"its log"_s));
    EXPECT_EQ(notice()->findChild<QLabel *>(u"update-failed-log"_s)->text(), log);
    EXPECT_TRUE(m_manager->dialogOpen()) << "no update offer over it";
    // The record is cleared as soon as the notice is shown, not when it is closed, which is why
    // the last check of this test shows none.
    EXPECT_FALSE(m_manager->failedInstallation());
    notice()->findChild<QPushButton *>(u"update-failed-close"_s)->click();
    // The check stays suspended until the notice has closed, and qWaitFor also delivers the
    // deferred deletions this may need.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_checkTask->isReady(); }, 10'000));
    runTask(std::move(*m_checkTask));
    m_checkTask.reset();
    EXPECT_FALSE(m_manager->dialogOpen());
    EXPECT_EQ(checks(), 0) << "automatic checks stay off";

    runCheck();
    EXPECT_FALSE(notice()) << "told once";
}

TEST_F(UpdateDialogTest, TheFailedUpdateNoticeWithoutALogInChinese)
{
    AppI18n::setActiveLanguage(u"zh"_s);
    FailedUpdateNotice notice { QString() };
    EXPECT_EQ(notice.findChild<QLabel *>(u"update-failed-title"_s)->text(), u"更新未安装"_s);
    EXPECT_EQ(notice.findChild<QLabel *>(u"update-failed-message"_s)->text(),
        u"安装程序未能安装更新，已重新启动更新前的 Vesk。"_s);
    // With an empty log path the label is not created at all, so no empty row is left in the
    // notice.
    EXPECT_FALSE(notice.findChild<QLabel *>(u"update-failed-log"_s));
    EXPECT_EQ(notice.findChild<QPushButton *>(u"update-failed-close"_s)->text(), u"关闭"_s);
    // The active language is shared by the whole process, so it is set back for the tests that
    // follow.
    AppI18n::setActiveLanguage(u"en"_s);
}

TEST_F(UpdateDialogTest, TheSettingsFrontEndIsTheUpdateManager)
{
    ASSERT_TRUE(m_api.setBehaviour({ { "check_update", answer(offer()) } }));
    std::shared_ptr<AppUpdateFrontEnd> front = m_scope.container->read(appUpdateFrontEndProvider);
    EXPECT_FALSE(front->currentTask());
    const AppUpdateOffer found = runTask(front->check());
    EXPECT_TRUE(found.hasUpdate);
    EXPECT_EQ(found.latestVersion, u"1.5.0"_s);
    // Kept in m_dialogTask, as open() does, so that TearDown closes this dialog too.
    m_dialogTask.emplace(front->showUpdateDialog(&m_host, found));
    ASSERT_TRUE(spinUntil([&] { return dialog() != nullptr; }, 5s));
    // The front end hands over an AppUpdateOffer, yet the dialog must show the same UpdateInfo the
    // check found.
    EXPECT_EQ(dialog()->info(), offer());
}

} // namespace
} // namespace vesk
