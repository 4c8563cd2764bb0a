// A quit while a node's IP lookup runs, through the shutdown the app builds for itself: the lookup is cut
// short, its browser and probe core end, and none of its temporary folders is left behind, nor the browser's own.

#include "client/app/lifecycle/app_lifecycle.h"
#include "client/app/lifecycle/desktop_hooks_factory.h"
#include "client/core/async/shared_future.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/store/nodes_service.h"
#include "engine/engine_host.h"
#include "engine/in_memory_messenger.h"
#include "tests/client/features/connect/controller/connection_test_support.h"
#include "tests/client/ui/window/app_test_support.h"
#include "tests/support/windowless_host.h"

#include <QDir>
#include <QDirIterator>

#include "tests/support/file_mode.h"

#include <csignal>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::spinUntil;

class QuitDuringLookupTest : public test::ConnectionFixture {
protected:
    void SetUp() override
    {
        // The lookup's folders go to the system's temporary folder: this test's own.
        m_savedTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", m_tmp.path().toUtf8());
        ConnectionFixture::SetUp();
        installMainWindow(m_manager, m_displays);
        m_manager->preventClose = true;
    }
    void TearDown() override
    {
        m_lifecycle.reset();
        ConnectionFixture::TearDown();
        installMainWindow(nullptr, nullptr);
        qputenv("TMPDIR", m_savedTmp);
    }

    QStringList folders(const QString &pattern) const
    {
        return QDir(m_tmp.path()).entryList({ pattern }, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    // True once the lookup's browser has made its single-instance socket (linked from its profile).
    bool browserRuns() const
    {
        const QStringList profiles = folders(u"vesk-ip-browser-*"_s);
        return !profiles.isEmpty()
            && QFileInfo(QDir(m_tmp.filePath(profiles.front())).filePath(u"SingletonSocket"_s)).isSymLink();
    }
    // The process whose command line names `folder` (the probe core gets its folder as an argument).
    static qint64 processNaming(const QString &folder)
    {
        QDirIterator processes(u"/proc"_s, QDir::Dirs | QDir::NoDotAndDotDot);
        while (processes.hasNext()) {
            const QString path = processes.next();
            bool numeric = false;
            const qint64 pid = processes.fileName().toLongLong(&numeric);
            QFile commandLine(path + u"/cmdline"_s);
            if (numeric && pid != QCoreApplication::applicationPid() && commandLine.open(QIODevice::ReadOnly)
                && commandLine.readAll().contains(folder.toUtf8())) {
                return pid;
            }
        }
        return 0;
    }

    QTemporaryDir m_tmp;
    QByteArray m_savedTmp;
    std::shared_ptr<test::FakeWindowManager> m_manager = std::make_shared<test::FakeWindowManager>();
    std::shared_ptr<test::FakeDisplayGeometry> m_displays = std::make_shared<test::FakeDisplayGeometry>();
    std::shared_ptr<DesktopLifecycle> m_lifecycle;
};

TEST_F(QuitDuringLookupTest, AQuitCutsTheLookupShortAndLeavesNoFolderBehind)
{
    test::LogCapture log;
    test::OriginServer origin("origin");
    const Node alpha = importNodes({ u"Alpha"_s }, origin.port()).front();
    test::WindowlessHost host;
    m_lifecycle = desktopHooks(host).createLifecycle(*m_container);
    const auto lifecycle = std::dynamic_pointer_cast<AppLifecycle>(m_lifecycle);
    ASSERT_TRUE(lifecycle);

    // The system's browser reads pages that never load here (no internet): the lookup polls until the quit.
    SharedFuture<std::optional<NodeIPBrowserResult>> lookup(
        m_container->read(nodesServiceProvider)->lookupIPInfo(alpha));
    ASSERT_TRUE(spinUntil(
        [&] { return !folders(u"vesk-ip-probe-*"_s).isEmpty() && !folders(u"vesk-ip-browser-*"_s).isEmpty(); }, 60s))
        << log.lines().join(u'\n').toStdString();
    const QString config = QDir(m_tmp.filePath(folders(u"vesk-ip-probe-*"_s).front())).filePath(u"config.json"_s);
    ASSERT_TRUE(QFile::exists(config));
    // It holds the node's password and the probe controller's secret.
    EXPECT_EQ(test::fileMode(config), 0600);
    // The browser runs: its profile links to the single-instance socket in a temporary folder of its own.
    ASSERT_TRUE(spinUntil([&] { return browserRuns(); }, 60s)) << log.lines().join(u'\n').toStdString();

    SharedFuture<> quit(lifecycle->shutdown());
    ASSERT_TRUE(spinUntil([&] { return quit.isDone(); }, 60s)) << log.lines().join(u'\n').toStdString();

    // As the shutdown ends, so does the process: by then the lookup is over and its folders are gone.
    EXPECT_TRUE(lookup.isDone());
    EXPECT_EQ(folders(u"vesk-ip-probe-*"_s), QStringList());
    EXPECT_EQ(folders(u"vesk-ip-browser-*"_s), QStringList());
    // Nor the browser's own (its single-instance socket and cookie), which a killed browser never removes.
    EXPECT_EQ(folders(u"org.chromium.Chromium.*"_s), QStringList());
    EXPECT_TRUE(m_manager->destroyed);
    // Within the shutdown step's bound: no step failed or ran out of time.
    EXPECT_TRUE(log.matching(u"[shutdown]"_s).filter(u" failed: "_s).isEmpty())
        << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(log.matching(u"IP lookup cut short: the app is shutting down"_s).size(), 1)
        << log.lines().join(u'\n').toStdString();
}

TEST_F(QuitDuringLookupTest, AProbeCoreThatDiesEndsTheLookupAtOnceAndItsFoldersGo)
{
    test::LogCapture log;
    test::OriginServer origin("origin");
    const Node alpha = importNodes({ u"Alpha"_s }, origin.port()).front();

    SharedFuture<std::optional<NodeIPBrowserResult>> lookup(
        m_container->read(nodesServiceProvider)->lookupIPInfo(alpha));
    ASSERT_TRUE(spinUntil(
        [&] { return !folders(u"vesk-ip-probe-*"_s).isEmpty() && !folders(u"vesk-ip-browser-*"_s).isEmpty(); }, 60s))
        << log.lines().join(u'\n').toStdString();
    ASSERT_TRUE(spinUntil([&] { return browserRuns(); }, 60s)) << log.lines().join(u'\n').toStdString();
    const qint64 core = processNaming(m_tmp.filePath(folders(u"vesk-ip-probe-*"_s).front()));
    ASSERT_GT(core, 0);
    // The probe core crashes: this test's own child, ended by its id.
    ASSERT_EQ(::kill(pid_t(core), SIGKILL), 0);

    ASSERT_TRUE(spinUntil([&] { return lookup.isDone(); }, 60s)) << log.lines().join(u'\n').toStdString();

    EXPECT_EQ(test::runTask(lookup.wait()), std::nullopt);
    EXPECT_EQ(folders(u"vesk-ip-probe-*"_s), QStringList());
    EXPECT_EQ(folders(u"vesk-ip-browser-*"_s), QStringList());
    EXPECT_EQ(folders(u"org.chromium.Chromium.*"_s), QStringList());
    // Not polled to the sites' deadlines: the browser had no way out any more.
    EXPECT_EQ(log.matching(u"IP lookup cut short: the probe core ended"_s).size(), 1)
        << log.lines().join(u'\n').toStdString();
}

} // namespace
} // namespace vesk
