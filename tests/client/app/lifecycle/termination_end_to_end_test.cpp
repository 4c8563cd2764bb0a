// A logout or `kill` while connected through the stand-in core: the lifecycle the app builds for itself
// hears SIGTERM and runs the ordered shutdown with the real core bridge and the system proxy over the
// registry layer.

#include "client/app/lifecycle/app_lifecycle.h"
#include "client/app/lifecycle/desktop_hooks_factory.h"
#include "client/features/connect/resume/startup_connection.h"
#include "engine/engine_host.h"
#include "engine/in_memory_messenger.h"
#include "tests/support/windowless_host.h"

#include "tests/client/features/connect/controller/connection_test_support.h"
#include "tests/client/ui/window/app_test_support.h"

#include <QElapsedTimer>

#ifndef Q_OS_WIN
#include <csignal>
#endif

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;
using test::spinUntil;

class TerminationEndToEndTest : public test::ConnectionFixture {
protected:
    void SetUp() override
    {
        ConnectionFixture::SetUp();
        installMainWindow(m_manager, m_displays);
        m_manager->preventClose = true;
    }
    void TearDown() override
    {
        m_lifecycle.reset();
        ConnectionFixture::TearDown();
        installMainWindow(nullptr, nullptr);
    }

    std::shared_ptr<test::FakeWindowManager> m_manager = std::make_shared<test::FakeWindowManager>();
    std::shared_ptr<test::FakeDisplayGeometry> m_displays = std::make_shared<test::FakeDisplayGeometry>();
    std::shared_ptr<DesktopLifecycle> m_lifecycle;
};

#ifndef Q_OS_WIN
// SIGTERM, as a logout or `kill` sends it (Windows has no such signal: raised there, it aborts the process).
TEST_F(TerminationEndToEndTest, SigtermWhileConnectedRestoresTheProxyStopsTheCoreAndLeavesNothingToRecover)
{
    test::LogCapture log;
    test::OriginServer origin(std::string(1024, 'q'));
    importNodes({ u"Alpha"_s }, origin.port());
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    ASSERT_EQ(systemProxyServer(), u"127.0.0.1:%1"_s.arg(m_mixedPort));
    ASSERT_TRUE(m_bridge->runtime().isRunning());

    test::WindowlessHost host;
    m_lifecycle = desktopHooks(host).createLifecycle(*m_container);
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(spinUntil([&] { return m_manager->destroyed; }, 60s)) << log.lines().join(u'\n').toStdString();

    EXPECT_FALSE(m_bridge->runtime().isRunning());
    EXPECT_EQ(status(), MihomoStatus::disconnected);
    // The settings the app replaced are back, and no session record is left for the next start to repair.
    EXPECT_EQ(m_proxySettings->read("ProxyEnable"), Json(0));
    EXPECT_EQ(systemProxyServer(), u"corp.example:3128"_s);
    WindowsSystemProxy nextStart(m_mixedPort, *m_proxySettings);
    EXPECT_EQ(nextStart.session(), std::nullopt);
    EXPECT_TRUE(m_store->isClosed());

    const QStringList shutdown = log.matching(u"[shutdown]"_s);
    EXPECT_EQ(shutdown,
        (QStringList { u"[INFO] [shutdown] SIGTERM received: shutting down"_s,
            u"[INFO] [shutdown] Shutdown after SIGTERM finished"_s }))
        << log.lines().join(u'\n').toStdString();
}
#endif

// The app shuts down while its start-up connection is still starting the core, this many ms after the core's
// launch (a large delay lets the connection finish first).
class ShutdownDuringStartupConnectionTest : public TerminationEndToEndTest,
                                            public ::testing::WithParamInterface<int> { };

TEST_P(ShutdownDuringStartupConnectionTest, TheStopWinsQuietlyAndGivesTheProxyBack)
{
    test::LogCapture log;
    test::OriginServer origin(std::string(1024, 'q'));
    importNodes({ u"Alpha"_s }, origin.port());
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    test::WindowlessHost host;
    m_lifecycle = desktopHooks(host).createLifecycle(*m_container);
    const auto lifecycle = std::dynamic_pointer_cast<AppLifecycle>(m_lifecycle);
    ASSERT_TRUE(lifecycle);

    bool connectEnded = false;
    auto connecting = [this, &connectEnded]() -> QCoro::Task<> {
        co_await restoreStartupConnection(*m_container, true);
        connectEnded = true;
    };
    QCoro::Task<> connect = connecting();
    ASSERT_TRUE(spinUntil([&] { return m_bridge->runtime().hasProcess(); }, 30s));
    QElapsedTimer waited;
    waited.start();
    spinUntil([&] { return waited.elapsed() >= GetParam(); }, std::chrono::milliseconds(GetParam()) + 1s);
    QCoro::Task<> shutdown = lifecycle->shutdown();
    ASSERT_TRUE(spinUntil([&] { return m_manager->destroyed && connectEnded; }, 60s))
        << log.lines().join(u'\n').toStdString();

    const QStringList lines = log.lines();
    EXPECT_TRUE(lines.filter(u"disconnecting -> connected"_s).isEmpty()) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.filter(u"Startup connection failed"_s).isEmpty()) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.filter(u"[shutdown]"_s).filter(u" failed: "_s).isEmpty()) << lines.join(u'\n').toStdString();
    EXPECT_FALSE(m_bridge->runtime().isRunning());
    EXPECT_EQ(status(), MihomoStatus::disconnected);
    EXPECT_EQ(m_proxySettings->read("ProxyEnable"), Json(0));
    EXPECT_EQ(systemProxyServer(), u"corp.example:3128"_s);
}

INSTANTIATE_TEST_SUITE_P(
    AfterTheCoreLaunched, ShutdownDuringStartupConnectionTest, ::testing::Values(0, 60, 200, 3000));

} // namespace
} // namespace vesk
