// The update task end to end against the API stand-in and a loopback https package server: the check,
// the download with its progress, the refusals (digest, missing digest, plain http), the stall time-out,
// cancellation, and what each package format's installation starts.

#include "client/core/api/api_client.h"
#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/features/updates/update_manager.h"

#include "tests/client/features/updates/update_test_support.h"
#include "tests/support/run_task.h"
#include "tests/support/standin_api.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

// Stands outside vesk because gtest finds PrintTo through argument-dependent lookup, which
// searches the namespace of QString. Moved into vesk, it would no longer be found and a failed
// comparison would not show the plain text.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace vesk {
namespace {

using test::runTask;
using test::spinUntil;

// The text of the failure of `task`, or "" when it did not fail.
template<typename T>
QString failureOf(QCoro::Task<T> task)
{
    // The task's result is dropped; only the exception matters. Anything not derived from
    // std::exception passes through and fails the test by itself.
    try {
        runTask(std::move(task));
    } catch (const std::exception &error) {
        return errorText(error);
    }
    return QString();
}

// Wires the real ApiClient, AppUpdater and UpdateManager to two loopback servers and a recording
// platform, so a test observes requests, files, progress snapshots and started processes. The
// servers and the support folder are declared ahead of the manager, so they are destroyed after
// the fixture has released it.
class UpdateManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on
        // without its API.
        ASSERT_TRUE(m_api.isRunning()) << m_api.error().toStdString();
        // The expected failure texts below are Chinese and the check is expected to send "zh" as
        // its locale, so the language has to be fixed before anything runs.
        AppI18n::setActiveLanguage(u"zh"_s);
        m_platform = std::make_shared<test::RecordingUpdatePlatform>(m_support.path());
        ApiClientConfig config;
        config.baseUrl = [this] { return m_api.baseUrl(); };
        config.appVersion = u"1.4.0"_s;
        config.platform = u"Linux"_s;
        // The factory reads the platform's time-outs each time it builds a client. A test can
        // therefore change m_platform->timeouts between two downloads, and the next client picks
        // up the new values.
        m_updater = std::make_shared<AppUpdater>(ApiClient::create({}, {}, std::move(config)), m_platform, [this] {
            return std::make_unique<UpdateDownloadClient>(std::nullopt, m_platform->downloadTimeouts());
        });
        UpdateManager::Hooks hooks;
        // Both hooks only append to m_events, so the list shows which of them ran, in what order
        // and for which version.
        hooks.beforeInstall = [this](UpdateInfo info) -> QCoro::Task<> {
            m_events << u"before "_s + info.latestVersion;
            co_return;
        };
        hooks.afterFailedInstall = [this]() -> QCoro::Task<> {
            m_events << u"after failure"_s;
            co_return;
        };
        m_manager = std::make_shared<UpdateManager>(m_updater, std::move(hooks));
        // Keeps a snapshot per notification. Notifications without progress, as after a dropped
        // task, are skipped, and snapshots of several downloads in one test pile up in the same
        // vector.
        QObject::connect(m_manager.get(), &Notifier::changed, m_manager.get(), [this] {
            if (const auto progress = m_manager->progress()) {
                m_phases.push_back(*progress);
            }
        });
        // The odd 17 bytes make the size no multiple of the server's 64 KiB piece: 48 full pieces
        // and a last one of 17 bytes.
        m_package = QByteArray(3 * 1024 * 1024 + 17, '\0');
        for (int i = 0; i < m_package.size(); ++i) {
            // The pattern repeats every 251 bytes, which does not divide 64 KiB: byte 0 is 0, but
            // byte 65536 is 22 (65536 % 251 = 25, 25 * 31 % 251 = 22). A piece lost, repeated or
            // swapped with its neighbour therefore changes the content.
            m_package[i] = char((i * 31) % 251);
        }
        m_server.setPackage(m_package);
    }

    // An offer that matches what m_server really serves. Tests spoil single fields of it, so a
    // refusal can be put down to the field they changed.
    UpdateInfo offer(const QString &version = u"1.5.0"_s) const
    {
        UpdateInfo info;
        info.hasUpdate = true;
        info.latestVersion = version;
        info.currentVersion = u"1.4.0"_s;
        info.downloadUrl = m_server.url();
        info.sizeBytes = m_package.size();
        // Upper case on purpose of comparison: sha256Hex yields lower case, so each accepted
        // download also shows that the digest's letter case does not matter.
        info.sha256 = test::sha256Hex(m_package).toUpper();
        info.format = PackageFormat::linuxAppImage;
        return info;
    }

    // The list is empty both when the updates folder was never created and when the folders in it
    // are gone, so one check covers refusals before and after a transfer.
    QStringList downloadFolders() const
    {
        return QDir(m_support.filePath(u"updates"_s)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }

    test::StandinApi m_api;
    test::PackageServer m_server;
    QTemporaryDir m_support;
    std::shared_ptr<test::RecordingUpdatePlatform> m_platform;
    std::shared_ptr<AppUpdater> m_updater;
    std::shared_ptr<UpdateManager> m_manager;
    std::vector<UpdateProgress> m_phases;
    QStringList m_events;
    QByteArray m_package;
};

TEST_F(UpdateManagerTest, TheCheckAsksForThisBuildAndReadsTheOffer)
{
    // Besides the plain fields the answer holds a size written as a floating-point number and an
    // unknown "extra" list; neither may make the check fail.
    ASSERT_TRUE(m_api.setBehaviour({ { "check_update",
        { { "has_update", true }, { "latest_version", "1.5.0" }, { "force_update", false },
            { "download_url", "https://downloads.example/Vesk-1.5.0.AppImage" }, { "file_size", 1048576.0 },
            { "sha256", "ab" }, { "release_notes", "- faster" }, { "released_at", "2026-03-01T23:30:00-02:00" },
            { "min_supported_version", "1.0.0" }, { "extra", { 1, 2 } } } } }));
    // Two callers share one request.
    auto first = m_manager->check();
    auto second = m_manager->check();
    const UpdateInfo info = runTask(std::move(first));
    EXPECT_EQ(runTask(std::move(second)), info);

    EXPECT_TRUE(info.hasUpdate);
    EXPECT_EQ(info.latestVersion, u"1.5.0"_s);
    EXPECT_EQ(info.currentVersion, u"1.4.0"_s);
    EXPECT_EQ(info.sizeBytes, 1048576);
    EXPECT_EQ(info.sizeLabel(), u"1.0 MB"_s);
    ASSERT_TRUE(info.releasedAt);
    // 23:30 on 1 March at two hours behind UTC is 01:30 on 2 March in UTC, so the expected day
    // comes out only if the offset is applied.
    EXPECT_EQ(info.releasedAt->date(), QDate(2026, 3, 2)) << "a zoned time is read in UTC";
    EXPECT_EQ(info.format, PackageFormat::linuxAppImage);

    const auto requests = m_api.requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto &request = requests[0];
    EXPECT_EQ(request["path"], "/client/check-update");
    EXPECT_EQ(request["headers"]["Cache-Control"], "no-cache");
    // The values come from different places: the version and build number from the platform's
    // packageInfo(), the architecture from its processorAbi(), the locale from the language chosen
    // in SetUp.
    const nlohmann::ordered_json expected { { "platform", "linux-x64-appimage" }, { "arch", "x86_64" },
        { "format", "appimage" }, { "current_version", "1.4.0" }, { "build_number", "140" }, { "channel", "stable" },
        { "locale", "zh" } };
    // Only the listed parameters are compared; an additional one in the query would go unnoticed.
    for (const auto &[key, value] : expected.items()) {
        EXPECT_EQ(request["query"][key], value) << key;
    }
}

TEST_F(UpdateManagerTest, AnAnswerOfTheWrongShapeFailsTheCheck)
{
    // Each answer is paired with whether the check accepts it. A wrong type in has_update,
    // size_bytes or min_supported_version fails it, while a null latest_version and an unreadable
    // released_at are tolerated.
    const std::vector<std::pair<nlohmann::ordered_json, bool>> cases {
        { { { "has_update", "true" } }, false },
        { { { "size_bytes", "12" } }, false },
        { { { "min_supported_version", 1 } }, false },
        { { { "latest_version", nullptr }, { "released_at", "yesterday" } }, true },
    };
    for (const auto &[data, accepted] : cases) {
        ASSERT_TRUE(m_api.setBehaviour({ { "check_update", data } }));
        const QString failure = failureOf(m_manager->check());
        EXPECT_EQ(failure.isEmpty(), accepted) << data.dump() << " " << failure.toStdString();
    }
    // Asks again under the answer of the loop's last case, so that case has to stay last and has
    // to be an accepted one.
    const UpdateInfo info = runTask(m_manager->check());
    EXPECT_EQ(info.latestVersion, u"1.4.0"_s) << "no latest version shows the running one";
    EXPECT_FALSE(info.releasedAt);
    // That answer has no has_update at all, and its absence counts as no update.
    EXPECT_FALSE(info.hasUpdate);
}

TEST_F(UpdateManagerTest, DownloadsWithProgressIntoItsOwnFolderAndSharesTheTransfer)
{
    const UpdateInfo info = offer();
    auto first = m_manager->download(info);
    auto second = m_manager->download(info);
    // Neither task has been waited for yet, so download() has to register its work before it hands
    // the task back.
    EXPECT_TRUE(m_manager->isRunning(info));
    EXPECT_EQ(m_manager->activeInfo(), info);
    // Only the version differs, which is enough to make it another offer. It is refused while the
    // first transfer goes on undisturbed, as the checks on `file` show.
    const QString other = failureOf(m_manager->download(offer(u"1.6.0"_s)));
    EXPECT_EQ(other, u"Bad state: 另一个版本正在下载，请稍后重试"_s);

    const QString file = runTask(std::move(first));
    EXPECT_EQ(runTask(std::move(second)), file);
    EXPECT_EQ(m_server.requests(), 1);
    EXPECT_EQ(m_server.lastCacheControl(), "no-cache");

    // The name does not come from the address, which ends in "/package"; the extension follows the
    // offer's format.
    EXPECT_EQ(QFileInfo(file).fileName(), u"Vesk-Setup.appimage"_s);
    EXPECT_TRUE(QFileInfo(file).absolutePath().contains(u"/updates/vesk-"_s));
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), m_package);
    // The bytes are collected under the name with ".part", which must be gone once the package is
    // complete.
    EXPECT_FALSE(QFile::exists(file + u".part"_s));

    // Progress went through the phases in order, with the bytes growing towards the announced size.
    ASSERT_GE(m_phases.size(), 4U);
    EXPECT_EQ(m_phases.front().phase, UpdatePhase::starting);
    qint64 last = 0;
    int downloading = 0;
    for (const UpdateProgress &progress : m_phases) {
        if (progress.phase == UpdatePhase::downloading) {
            ++downloading;
            EXPECT_GE(progress.received, last);
            EXPECT_EQ(progress.total, m_package.size());
            last = progress.received;
        }
    }
    // More than one report is needed to show growth; the pauses between the server's pieces make
    // room for them.
    EXPECT_GE(downloading, 2);
    // The loop leaves the last downloading report in `last`, so the transfer has to report its
    // full size before it moves to a later phase.
    EXPECT_EQ(last, m_package.size());
    EXPECT_EQ(m_manager->progress()->phase, UpdatePhase::done);
    EXPECT_TRUE(m_manager->isPrepared(info));
    EXPECT_FALSE(m_manager->isRunning(info));

    // A prepared package is reused, without a new transfer.
    EXPECT_EQ(runTask(m_manager->download(info)), file);
    EXPECT_EQ(m_server.requests(), 1);
}

TEST_F(UpdateManagerTest, PackagesThatCannotBeTrustedAreRefusedAndLeaveNothingBehind)
{
    // `change` spoils a fresh valid offer, and `transfers` is the number of requests that reach
    // the server: 1 when the fault shows only in the received bytes, 0 when the offer is refused
    // beforehand.
    struct Case {
        const char *name;
        std::function<void(UpdateInfo &)> change;
        QString failure;
        int transfers;
    };
    const std::vector<Case> cases {
        { "digest differs", [](UpdateInfo &info) { info.sha256 = QString(64, u'0'); },
            u"Bad state: SHA256 校验失败，请重新下载"_s, 1 },
        { "size differs", [](UpdateInfo &info) { info.sizeBytes += 1; }, u"Bad state: 安装包大小不符，请重新下载"_s,
            1 },
        { "no digest", [](UpdateInfo &info) { info.sha256 = u"  "_s; },
            u"Bad state: 更新信息缺少 SHA256 校验值，已拒绝下载"_s, 0 },
        { "plain http to another host",
            [](UpdateInfo &info) { info.downloadUrl = u"http://downloads.example/v.AppImage"_s; },
            u"Bad state: 更新下载地址不是 HTTPS 地址，已拒绝下载"_s, 0 },
        { "no update", [](UpdateInfo &info) { info.hasUpdate = false; }, u"Bad state: 没有可下载的新版本"_s, 0 },
    };
    // The server's counter is never reset, so the expectation is a running total: 1, 2, 2, 2, 2
    // over the five cases.
    int transfers = 0;
    for (const Case &c : cases) {
        UpdateInfo info = offer();
        c.change(info);
        // install() is called without a download first, so it has to fetch the package itself.
        // From the second case on, the previous failed task is still held, which shows that it
        // does not block a new one.
        const QString failure = failureOf(m_manager->install(info));
        EXPECT_EQ(failure, c.failure) << c.name;
        transfers += c.transfers;
        EXPECT_EQ(m_server.requests(), transfers) << c.name;
        // Fatal, because the next two lines dereference the optional.
        ASSERT_TRUE(m_manager->progress()) << c.name;
        EXPECT_EQ(m_manager->progress()->phase, UpdatePhase::failed) << c.name;
        EXPECT_EQ(m_manager->progress()->error, c.failure) << c.name;
        EXPECT_EQ(m_manager->activeInfo(), info) << "a failed task stays until it is dropped: " << c.name;
        EXPECT_TRUE(downloadFolders().isEmpty()) << c.name;
        EXPECT_TRUE(m_platform->started.empty()) << "nothing runs: " << c.name;
        EXPECT_TRUE(m_events.isEmpty()) << "the connection is left alone: " << c.name;
    }
    // Dropping a failed task forgets it at once.
    m_manager->cancelDownload();
    EXPECT_FALSE(m_manager->activeInfo());
    EXPECT_FALSE(m_manager->progress());

    // A verified package is checked again before it is installed.
    const UpdateInfo info = offer();
    const QString file = runTask(m_manager->download(info));
    QFile tampered(file);
    // ReadWrite does not truncate: the eight letters replace the first eight bytes and the size
    // stays the same. Only the digest can reveal the change, not the size comparison.
    ASSERT_TRUE(tampered.open(QIODevice::ReadWrite));
    tampered.write("tampered");
    // Closing flushes the change to disk, so that install() reads the altered bytes.
    tampered.close();
    EXPECT_EQ(failureOf(m_manager->install(info)), u"Bad state: SHA256 校验失败，请重新下载"_s);
    EXPECT_TRUE(m_platform->started.empty());
}

TEST_F(UpdateManagerTest, AStalledServerTimesOutAndCancellingDropsTheTask)
{
    // Set before the download, because the client takes its time-outs when it is built. With a
    // report every 100 ms about fifteen fit into the 1.5 s, far more than the three required
    // below.
    m_platform->timeouts.stall = 1500ms;
    m_platform->timeouts.stallProgress = 100ms;
    UpdateInfo stalled = offer();
    stalled.downloadUrl = m_server.url(u"/stall"_s);
    const QString failure = failureOf(m_manager->download(stalled));
    EXPECT_TRUE(failure.startsWith(u"Download stalled"_s)) << failure.toStdString();
    EXPECT_EQ(m_manager->progress()->phase, UpdatePhase::failed);
    EXPECT_TRUE(downloadFolders().isEmpty());
    // While nothing arrived the progress still said what had: the first 64 KiB, at a rate that fell to 0.
    std::vector<UpdateProgress> duringStall;
    for (const UpdateProgress &progress : m_phases) {
        // 64 KiB is all that "/stall" ever sends, so this picks the reports made once that piece
        // had arrived in full.
        if (progress.phase == UpdatePhase::downloading && progress.received == 64 * 1024) {
            duringStall.push_back(progress);
        }
    }
    ASSERT_GE(duringStall.size(), 3U);
    EXPECT_EQ(duringStall.back().bytesPerSecond, 0);
    // The server announces 1 MiB while the offer says 3 MiB and 17 bytes: the reported total
    // follows the response's length, not the offer.
    EXPECT_EQ(duringStall.back().total, 1024 * 1024);

    // Cancelling a running download ends it with the client's cancellation and forgets the task.
    m_platform->timeouts.stall = 60s;
    // The stall limit of 60 s is well above the 20 s allowed for the wait below, so the download
    // cannot time out before it is cancelled.
    auto running = m_manager->download(stalled);
    // Waits for the folder to appear, so that the cancellation meets a transfer with something on
    // disk to clean up.
    ASSERT_TRUE(spinUntil([&] { return downloadFolders().size() == 1; }, 20s));
    m_manager->cancelDownload();
    // The task is awaited before the checks that follow, so they see the state after it has ended.
    EXPECT_EQ(failureOf(std::move(running)), u"Download cancelled"_s);
    EXPECT_FALSE(m_manager->activeInfo());
    EXPECT_FALSE(m_manager->progress());
    EXPECT_TRUE(downloadFolders().isEmpty());

    // A new download starts afresh in a new folder.
    const QString file = runTask(m_manager->download(offer()));
    EXPECT_TRUE(QFile::exists(file));
    // A count of 1 also shows that neither the stalled nor the cancelled download left its folder.
    EXPECT_EQ(downloadFolders().size(), 1);
}

TEST_F(UpdateManagerTest, ABodyLongerThanTheOfferIsCutAtItsSizeAndNothingIsInstalled)
{
    // An offer of 2 MiB whose host sends 1 GiB without saying so.
    UpdateInfo info = offer();
    // The format decides the file name, hence the "Vesk-Setup.exe.part" looked for below.
    info.format = PackageFormat::windowsExe;
    info.downloadUrl = m_server.url(u"/endless"_s);
    info.sizeBytes = 2 * 1024 * 1024;
    qint64 largestPart = 0;
    // Samples the part file at every change, since it is gone by the time install() fails.
    // QFileInfo gives size 0 for a missing file, so folders without one do not disturb the
    // maximum.
    QObject::connect(m_manager.get(), &Notifier::changed, m_manager.get(), [&] {
        for (const QString &folder : downloadFolders()) {
            const QString part = m_support.filePath(u"updates/"_s + folder + u"/Vesk-Setup.exe.part"_s);
            largestPart = std::max(largestPart, QFileInfo(part).size());
        }
    });

    EXPECT_EQ(failureOf(m_manager->install(info)), u"Bad state: 安装包大小不符，请重新下载"_s);
    qint64 mostReceived = 0;
    for (const UpdateProgress &progress : m_phases) {
        mostReceived = std::max(mostReceived, progress.received);
    }
    // Bytes beyond the offered 2 MiB may be neither reported nor written, even temporarily.
    EXPECT_LE(mostReceived, info.sizeBytes);
    EXPECT_LE(largestPart, info.sizeBytes);
    EXPECT_TRUE(downloadFolders().isEmpty()) << "the part file went with its folder";
    EXPECT_TRUE(m_platform->started.empty()) << "the installer never starts";
    EXPECT_TRUE(m_platform->exitCodes.empty());
    EXPECT_TRUE(m_events.isEmpty()) << "the connection is left alone";
    // The host sent more than the offer said and was stopped early: what it handed on is the limit plus
    // what the connection's buffers hold.
    EXPECT_GT(m_server.endlessSent(), info.sizeBytes);
    // A loose bound, because socket buffers differ between systems; it is still a sixteenth of the
    // 1 GiB the host would send.
    EXPECT_LT(m_server.endlessSent(), 64 * 1024 * 1024);
}

TEST(UnfinishedUpdateDownloads, FoldersHoldingOnlyAPartFileAreRemovedAtStart)
{
    QTemporaryDir support;
    const QDir updates(support.filePath(u"updates"_s));
    // An ASSERT returns from the function it stands in, so a failure here leaves this lambda, not
    // the test.
    const auto make = [&updates](const QString &folder, const QStringList &files) {
        ASSERT_TRUE(updates.mkpath(folder));
        for (const QString &name : files) {
            QFile file(updates.filePath(folder + u"/"_s + name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("bytes");
        }
    };
    // Of the four folders the first and third must go: one holds just a part file, one nothing.
    // The second has a finished package, and the fourth stays despite its part file because its
    // name does not begin with "vesk-".
    make(u"vesk-killed"_s, { u"Vesk-Setup.exe.part"_s });
    make(u"vesk-finished"_s, { u"Vesk-Setup.exe"_s, u"install.log"_s });
    make(u"vesk-empty"_s, {});
    make(u"someone-else"_s, { u"data.part"_s });

    removeUnfinishedUpdateDownloads(support.path());
    // QDir sorts by name by default, so the expected list is alphabetical rather than in order of
    // creation.
    EXPECT_EQ(
        updates.entryList(QDir::Dirs | QDir::NoDotAndDotDot), (QStringList { u"someone-else"_s, u"vesk-finished"_s }));
    EXPECT_TRUE(QFile::exists(updates.filePath(u"vesk-finished/Vesk-Setup.exe"_s)));

    // Without an updates folder there is nothing to do.
    QTemporaryDir empty;
    removeUnfinishedUpdateDownloads(empty.path());
    EXPECT_FALSE(QDir(empty.filePath(u"updates"_s)).exists());
}

TEST_F(UpdateManagerTest, TheAppImageIsReplacedAndRelaunched)
{
#ifdef _WIN32
    GTEST_SKIP() << "AppImages are Linux's packages; Windows updates through its installer";
#endif
    QTemporaryDir installed;
    const QString appImage = installed.filePath(u"Vesk.AppImage"_s);
    QFile old(appImage);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // A file created this way is not executable, so the permission checked after the update must
    // have been set by the installation.
    old.write("old build");
    old.close();
    m_platform->appImage = appImage;

    runTask(m_manager->install(offer()));
    QFile replaced(appImage);
    ASSERT_TRUE(replaced.open(QIODevice::ReadOnly));
    EXPECT_EQ(replaced.readAll(), m_package);
    EXPECT_EQ(QFileInfo(appImage).permissions() & QFileDevice::ExeOwner, QFileDevice::ExeOwner);
    // Only the first hook ran; an entry from afterFailedInstall would make the lists differ.
    EXPECT_EQ(m_events, QStringList { u"before 1.5.0"_s });
    ASSERT_EQ(m_platform->started.size(), 1U);
    EXPECT_EQ(m_platform->started[0].program, u"/bin/sh"_s);
    // With sh -c the argument after the script becomes $0, so "vesk-update" is just a name, $1 is
    // the process id 4242 and $2 the AppImage. "kill -0" sends no signal and only tests whether
    // the process exists: the shell waits for the old process to end, then becomes the new one.
    // Passed as an argument, the path is not parsed as shell code.
    EXPECT_EQ(m_platform->started[0].arguments,
        (QStringList { u"-c"_s, u"while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; exec \"$2\" --updated"_s,
            u"vesk-update"_s, u"4242"_s, appImage }));
    EXPECT_EQ(m_platform->exitCodes, std::vector<int> { 0 });
}

TEST_F(UpdateManagerTest, WhatEachInstallerIsGivenAndHowItFails)
{
    // The Windows installer gets its switches one argument each, blanks in the folder included.
    UpdateInfo exe = offer();
    // The format in the offer selects the kind of installation, so this part runs on Linux too;
    // the platform records the program without starting it.
    exe.format = PackageFormat::windowsExe;
    runTask(m_manager->install(exe));
    ASSERT_EQ(m_platform->started.size(), 1U);
    // A reference into m_platform->started, valid only until the vector is cleared further down.
    const auto &installer = m_platform->started[0];
    EXPECT_TRUE(installer.program.endsWith(u"/Vesk-Setup.exe"_s));
    ASSERT_EQ(installer.arguments.size(), 6);
    EXPECT_EQ(installer.arguments.mid(0, 4),
        (QStringList { u"/SILENT"_s, u"/CLOSEAPPLICATIONS"_s, u"/NORESTART"_s, u"/VESKAUTOUPDATE=1"_s }));
    // The folder with its blank carries no quotes, being one list element. toNativeSeparators
    // turns the slashes into backslashes on Windows and changes nothing elsewhere.
    EXPECT_EQ(installer.arguments[4], u"/DIR="_s + QDir::toNativeSeparators(u"C:/Program Files/Vesk"_s));
    EXPECT_TRUE(installer.arguments[5].startsWith(u"/LOG="_s));
    EXPECT_TRUE(installer.arguments[5].endsWith(u"install.log"_s));
    EXPECT_EQ(m_platform->exitCodes, std::vector<int> { 0 });

    // An installer that does not start: logged, the hook recovers, nothing ends.
    m_platform->started.clear();
    m_platform->exitCodes.clear();
    m_events.clear();
    m_platform->startSucceeds = false;
    // Another version makes this a new offer, distinct from the 1.5.0 installed above.
    UpdateInfo failing = offer(u"1.6.0"_s);
#ifdef _WIN32
    // Windows' own package: its installer is what would not start.
    failing.format = PackageFormat::windowsExe;
    const QString notStarted = u"Bad state: 无法启动安装程序"_s;
#else
    QTemporaryDir installed;
    m_platform->appImage = installed.filePath(u"Vesk.AppImage"_s);
    QFile old(*m_platform->appImage);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old build");
    old.close();
    const QString notStarted = u"Bad state: 无法重新启动应用"_s;
#endif
    EXPECT_EQ(failureOf(m_manager->install(failing)), notStarted);
    // The first hook has already run when the start fails, so the second must follow it to undo
    // its effect.
    EXPECT_EQ(m_events, (QStringList { u"before 1.6.0"_s, u"after failure"_s }));
    EXPECT_TRUE(m_platform->exitCodes.empty());

    // Debian and RPM packages go to the software centre, which must exist and start.
    const std::vector<std::tuple<QStringList, bool, QString>> centres {
        { {}, true, u"Bad state: 找不到系统软件中心（xdg-open），请手动安装："_s },
        { { u"xdg-open"_s }, false, u"Bad state: 无法打开系统软件中心，请手动安装："_s },
        { { u"xdg-open"_s }, true, QString() },
    };
    int version = 7;
    // Each case gives the programs that can be found, whether running one succeeds, and how the
    // failure text begins. In the first, running would succeed but nothing is found, so the lookup
    // alone has to cause the failure.
    for (const auto &[programs, starts, failure] : centres) {
        m_platform->started.clear();
        m_events.clear();
        m_platform->programs = programs;
        m_platform->runStarts = starts;
        // The rounds use 1.7.0, 1.8.0 and 1.9.0, so no round meets a package prepared by an
        // earlier one.
        UpdateInfo deb = offer(u"1.%1.0"_s.arg(version++));
        deb.format = PackageFormat::linuxDeb;
        const QString got = failureOf(m_manager->install(deb));
        if (failure.isEmpty()) {
            EXPECT_TRUE(got.isEmpty()) << got.toStdString();
            EXPECT_EQ(m_manager->progressFor(deb)->phase, UpdatePhase::done);
            ASSERT_EQ(m_platform->started.size(), 1U);
            EXPECT_EQ(m_platform->started[0].program, u"/usr/bin/xdg-open"_s);
            EXPECT_TRUE(m_platform->started[0].arguments.value(0).endsWith(u"/Vesk-Setup.deb"_s));
        } else {
            // Only the beginning is compared; what follows the colon is left open.
            EXPECT_TRUE(got.startsWith(failure)) << got.toStdString();
            EXPECT_EQ(m_manager->progressFor(deb)->phase, UpdatePhase::failed);
        }
        // `version` has already moved on, hence the minus one: 8 - 1 gives 1.7.0 in the first
        // round. The hook runs even when no software centre is found.
        EXPECT_EQ(m_events.value(0), u"before 1.%1.0"_s.arg(version - 1));
        // Unlike the other two formats, a Debian package does not make the app exit, not even when
        // its hand-over succeeds.
        EXPECT_TRUE(m_platform->exitCodes.empty());
    }
}

} // namespace
} // namespace vesk
