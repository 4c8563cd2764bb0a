// The connection around an update, through the app's own providers and the stand-in core: the download goes
// through the core's mixed port while connected, the installer hand-over records the resume intent and
// stops the core, the next start reconnects from that record, and a failed hand-over reconnects at once.

#include "client/features/connect/resume/startup_connection.h"
#include "client/features/updates/update_providers.h"

#include "tests/client/features/connect/controller/connection_test_support.h"
#include "tests/client/features/updates/update_test_support.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;
using test::spinUntil;

// The package this system installs: Windows hands over to its installer, Linux swaps the running AppImage.
#ifdef _WIN32
constexpr PackageFormat kFormat = PackageFormat::windowsExe;
#else
constexpr PackageFormat kFormat = PackageFormat::linuxAppImage;
#endif

class UpdateHandoverTest : public test::ConnectionFixture {
protected:
    void SetUp() override
    {
        // The resume store reads the running version once per run; it is set to the update's version, as the
        // next start after the update would see it.
        m_version = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(u"2.1.0"_s);
        test::ConnectionFixture::SetUp();
        m_platform = std::make_shared<test::RecordingUpdatePlatform>(m_support.path());
        m_appImage = m_installed.filePath(u"Vesk.AppImage"_s);
        QFile old(m_appImage);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old build");
        old.close();
        m_platform->appImage = m_appImage;
        m_container->overrideWith<UpdatePlatform>(updatePlatformProvider, m_platform);
        m_package = QByteArray(256 * 1024, 'v');
        m_server.setPackage(m_package);
    }

    void TearDown() override
    {
        test::ConnectionFixture::TearDown();
        QCoreApplication::setApplicationVersion(m_version);
    }

    UpdateInfo offer() const
    {
        UpdateInfo info;
        info.hasUpdate = true;
        info.latestVersion = u"2.1.0"_s;
        info.currentVersion = u"2.0.0"_s;
        info.downloadUrl = m_server.url();
        info.sizeBytes = m_package.size();
        info.sha256 = test::sha256Hex(m_package);
        info.format = kFormat;
        return info;
    }

    void connectThroughAlpha(int originPort)
    {
        importNodes({ u"Alpha"_s }, originPort);
        runTask(m_controller->selectNode(node(u"Alpha"_s)));
        runTask(m_controller->connect());
        ASSERT_EQ(status(), MihomoStatus::connected);
    }

    QString m_version;
    test::PackageServer m_server;
    QTemporaryDir m_support;
    QTemporaryDir m_installed;
    QString m_appImage;
    std::shared_ptr<test::RecordingUpdatePlatform> m_platform;
    QByteArray m_package;
};

TEST_F(UpdateHandoverTest, TheConnectionResumesAfterTheHandOver)
{
    test::OriginServer origin("ok");
    connectThroughAlpha(origin.port());
    std::shared_ptr<UpdateManager> manager = m_container->read(updateManagerProvider);

    runTask(manager->install(offer()));
    ASSERT_EQ(m_platform->exitCodes, std::vector<int> { 0 }) << "the app would end here";
    // What the hand-over started with the new build: the installer as downloaded, or the AppImage in place.
    ASSERT_EQ(m_platform->started.size(), 1U);
    QFile replaced(kFormat == PackageFormat::windowsExe ? m_platform->started[0].program : m_appImage);
    ASSERT_TRUE(replaced.open(QIODevice::ReadOnly)) << replaced.fileName().toStdString();
    EXPECT_EQ(replaced.readAll(), m_package);

    // Before the new build started, the intent was written and the core stopped (system proxy restored).
    EXPECT_EQ(status(), MihomoStatus::disconnected);
    ASSERT_FALSE(m_systemProxy->calls.isEmpty());
    EXPECT_TRUE(m_systemProxy->calls.last().startsWith(u"disable"_s)) << m_systemProxy->calls.join(u", "_s).toStdString();
    const std::optional<Json> record = setting(u"desktop_update_connection_resume"_s);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["connected"], true);
    EXPECT_EQ((*record)["targetVersion"], "2.1.0");

    // The next start after the update takes the record and reconnects.
    runTask(resumeConnectionAfterFirstFrame(*m_container, false, false, true));
    EXPECT_TRUE(spinUntil([&] { return status() == MihomoStatus::connected; }, 30s));
    EXPECT_FALSE(setting(u"desktop_update_connection_resume"_s)) << "the record is used once";
}

TEST_F(UpdateHandoverTest, AFailedHandOverWithdrawsTheRecordAndReconnects)
{
    test::OriginServer origin("ok");
    connectThroughAlpha(origin.port());
    m_platform->startSucceeds = false;
    std::shared_ptr<UpdateManager> manager = m_container->read(updateManagerProvider);

    EXPECT_THROW(runTask(manager->install(offer())), StateError);
    EXPECT_TRUE(m_platform->exitCodes.empty());
    EXPECT_EQ(manager->progress()->phase, UpdatePhase::failed);
    EXPECT_EQ(status(), MihomoStatus::connected) << "the previous connection is back";
    EXPECT_FALSE(setting(u"desktop_update_connection_resume"_s));
}

TEST_F(UpdateHandoverTest, AHandOverDuringAConnectStopsTheCoreAfterTheStartQuietly)
{
    test::OriginServer origin("ok");
    importNodes({ u"Alpha"_s }, origin.port());
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    std::shared_ptr<UpdateManager> manager = m_container->read(updateManagerProvider);
    runTask(manager->download(offer())); // prepared, so the hand-over comes while the core is still starting
    std::vector<MihomoStatus> statuses;
    QObject::connect(&m_bridge->state(), &Notifier::changed, &m_bridge->state(), [&] { statuses.push_back(status()); });

    std::optional<std::string> connectOutcome;
    auto connecting = [this, &connectOutcome]() -> QCoro::Task<> {
        try {
            co_await m_controller->connect();
            connectOutcome = "no error";
        } catch (const std::exception &error) {
            connectOutcome = error.what();
        }
    };
    QCoro::Task<> connect = connecting();
    ASSERT_TRUE(spinUntil([&] { return m_bridge->runtime().hasProcess(); }, 30s));
    runTask(manager->install(offer()));
    ASSERT_EQ(m_platform->exitCodes, std::vector<int> { 0 });
    ASSERT_TRUE(spinUntil([&] { return connectOutcome.has_value(); }));

    EXPECT_EQ(*connectOutcome, "no error") << "the connect the hand-over overtook ends quietly";
    const auto stopBegan = std::find(statuses.begin(), statuses.end(), MihomoStatus::disconnecting);
    ASSERT_NE(stopBegan, statuses.end());
    EXPECT_EQ(std::find(stopBegan, statuses.end(), MihomoStatus::connected), statuses.end());
    EXPECT_EQ(status(), MihomoStatus::disconnected);
    EXPECT_FALSE(m_bridge->runtime().isRunning());
    EXPECT_EQ(systemProxyServer(), u"corp.example:3128"_s);
}

TEST_F(UpdateHandoverTest, WhileConnectedTheDownloadGoesThroughTheMixedPort)
{
    test::OriginServer origin("ok");
    std::shared_ptr<AppUpdater> updater = m_container->read(appUpdaterProvider);
    EXPECT_EQ(updater->downloadClient()->proxyPort(), std::nullopt) << "direct while disconnected";

    connectThroughAlpha(origin.port());
    EXPECT_EQ(updater->downloadClient()->proxyPort(), std::optional<int>(m_mixedPort));
    const QString file = runTask(updater->download(offer(), std::make_shared<UpdateCancelToken>(), {}));
    QFile fetched(file);
    ASSERT_TRUE(fetched.open(QIODevice::ReadOnly));
    EXPECT_EQ(fetched.readAll(), m_package) << "the core relays the https download";
}

TEST_F(UpdateHandoverTest, AStalledTransferThroughTheMixedPortIsStartedAgainOnWindows)
{
    test::OriginServer origin("ok");
    connectThroughAlpha(origin.port());
    UpdateDownloadTimeouts timeouts;
    timeouts.stall = 2s;
    UpdateDownloadClient client(m_mixedPort, timeouts);
    const QString path = m_support.filePath(u"stalled.bin"_s);
    auto download = [&] {
        runTask(client.download(QUrl(m_server.url(u"/stall-once"_s)), path, m_package.size(), nullptr, {}));
    };
#ifdef _WIN32
    download();
    // Two requests, or three when the second one met the same fault.
    EXPECT_GE(m_server.requests(), 2);
    QFile fetched(path);
    ASSERT_TRUE(fetched.open(QIODevice::ReadOnly));
    EXPECT_EQ(fetched.readAll(), m_package) << "the file holds the second transfer only";
#else
    EXPECT_THROW(download(), UpdateStalledError);
    EXPECT_EQ(m_server.requests(), 1);
#endif
}

} // namespace
} // namespace vesk
