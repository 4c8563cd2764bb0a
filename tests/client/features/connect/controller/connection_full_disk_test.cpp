// The connection on a full disk, through the controller and the bridge with the stand-in core: the core's folder
// and the stand-in registry lie on small disks of the test's own (tmpfs in a private mount namespace, see
// small_disk.h), one each: the page the app frees in the core's folder when the core ends (its process record)
// must not let the registry's write through, whichever of the app and the thread that keeps the disk full runs
// first on a busy machine. Each case runs as a child of this program; the parent only reads its verdict.

#include "client/core/mihomo/core_config_file.h"
#include "client/core/storage/storage_error.h"

#include "tests/client/features/connect/controller/connection_test_support.h"
#include "tests/support/small_disk.h"

#include <QDir>
#include <QElapsedTimer>

#include <signal.h>

#include <iostream>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::errorOf;
using test::runTask;
using test::spinUntil;

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

class ConnectionFullDiskTest : public test::ConnectionFixture {
protected:
    // Puts the core's folder and the registry's onto a small disk each; false where this process may not mount.
    bool moveOntoSmallDisk()
    {
        m_disk = m_dir.filePath(u"disk"_s);
        m_registryDisk = m_dir.filePath(u"registry-disk"_s);
        const QString core = m_dir.filePath(u"core"_s);
        const QString registry = m_dir.filePath(u"registry"_s);
        if (!QDir().mkpath(m_disk) || !QDir().mkpath(m_registryDisk) || !QDir().mkpath(core)
            || !QDir().mkpath(registry)) {
            ADD_FAILURE() << "cannot make the folders";
            return false;
        }
        if (!test::mountSmallDiskOn(m_disk, 512) || !test::mountSmallDiskOn(m_registryDisk, 512)) {
            return false;
        }
        EXPECT_TRUE(QDir().mkpath(m_disk + u"/core"_s) && QDir().mkpath(m_registryDisk + u"/registry"_s));
        EXPECT_TRUE(test::bindOnto(m_disk + u"/core"_s, core));
        EXPECT_TRUE(test::bindOnto(m_registryDisk + u"/registry"_s, registry));
        // The user's own proxy settings, now on the small disk.
        m_proxySettings->write("ProxyEnable", 0);
        m_proxySettings->write("ProxyServer", "corp.example:3128");
        return true;
    }
    QString filler() const { return m_disk + u"/filler"_s; }
    QString registryFiller() const { return m_registryDisk + u"/filler"_s; }
    bool fillDisks() const { return test::fillDisk(filler()) && test::fillDisk(registryFiller()); }
    QString configPath() const { return m_dir.filePath(u"core/config.yaml"_s); }

    QString m_disk;
    QString m_registryDisk;
};

TEST_F(ConnectionFullDiskTest, DISABLED_ConnectOnAFullDisk)
{
    if (!moveOntoSmallDisk()) {
        return;
    }
    test::OriginServer origin(std::string(1024, 'q'));
    importNodes({ u"Alpha"_s }, origin.port());
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    runTask(m_controller->disconnect());
    ASSERT_EQ(status(), MihomoStatus::disconnected);
    const QByteArray previous = contents(configPath());
    ASSERT_FALSE(previous.isEmpty());

    ASSERT_TRUE(fillDisks());
    const std::string error = errorOf(m_controller->connect());
    EXPECT_NE(error.find(diskFullText().en.toStdString()), std::string::npos) << error;
    EXPECT_NE(error.find("config.yaml\"): No space left on device"), std::string::npos) << error;
    EXPECT_EQ(status(), MihomoStatus::error);
    EXPECT_NE(m_bridge->state().value().errorMessage().value_or(QString()).indexOf(diskFullText().en), -1);
    EXPECT_FALSE(m_bridge->runtime().hasProcess()) << "a core was started with no configuration written";
    EXPECT_EQ(contents(configPath()), previous) << "the previous configuration was not kept";
    EXPECT_EQ(systemProxyServer(), u"corp.example:3128"_s);
}

TEST_F(ConnectionFullDiskTest, AConnectOnAFullDiskSaysSoStartsNoCoreAndKeepsTheConfiguration)
{
    QTemporaryDir dir;
    const test::SmallDiskRun run
        = test::runOnSmallDisk(u"ConnectionFullDiskTest.DISABLED_ConnectOnAFullDisk"_s, dir.path());
    if (run.skipped) {
        GTEST_SKIP() << run.skipped->toStdString();
    }
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(u"[  PASSED  ] 1 test"_s)) << run.output.toStdString();
}

// The disk fills while connected and the core ends: its restart cannot write the configuration, so the
// connection ends at once, and the system proxy's clean-up cannot write the registry either. Once space is
// back the proxy is the user's again within a few seconds, with nobody touching anything.
TEST_F(ConnectionFullDiskTest, DISABLED_ProxyRestoredOnceSpaceReturns)
{
    if (!moveOntoSmallDisk()) {
        return;
    }
    test::OriginServer origin(std::string(1024, 'q'));
    importNodes({ u"Alpha"_s }, origin.port());
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    const QString ours = u"127.0.0.1:%1"_s.arg(m_mixedPort);
    ASSERT_EQ(systemProxyServer(), ours);

    ASSERT_TRUE(fillDisks());
    // Space the core's own files give back when it ends is taken again at once.
    test::KeptFull keptFull(filler());
    ASSERT_TRUE(keptFull.active());
    const qint64 pid = m_bridge->runtime().processId();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(spinUntil([this] { return status() == MihomoStatus::error; }, 30s))
        << mihomoStatusName(status()).toStdString();
    EXPECT_NE(m_bridge->state().value().errorMessage().value_or(QString()).indexOf(diskFullText().en), -1)
        << m_bridge->state().value().errorMessage().value_or(QString()).toStdString();
    EXPECT_FALSE(m_bridge->runtime().isRunning());
    // The clean-up could not write: the proxy still points at the stopped core.
    EXPECT_EQ(systemProxyServer(), ours);
    EXPECT_TRUE(processConnectionLog()->text().contains(u"System proxy cleanup failed: "_s));

    keptFull.release();
    ASSERT_TRUE(QFile::remove(filler()));
    ASSERT_TRUE(QFile::remove(registryFiller()));
    QElapsedTimer freed;
    freed.start();
    ASSERT_TRUE(spinUntil([this] { return systemProxyServer() == u"corp.example:3128"_s; }, 20s))
        << "the proxy still points at " << systemProxyServer().toStdString();
    std::cout << "restored after " << freed.elapsed() << " ms" << std::endl;
    EXPECT_EQ(m_proxySettings->read("ProxyEnable"), Json(0));
    EXPECT_TRUE(m_proxySettings->read("VeskProxySession").is_null());
}

TEST_F(ConnectionFullDiskTest, AProxyLeftByAFailedCleanupIsRestoredOnceSpaceReturns)
{
    QTemporaryDir dir;
    const test::SmallDiskRun run
        = test::runOnSmallDisk(u"ConnectionFullDiskTest.DISABLED_ProxyRestoredOnceSpaceReturns"_s, dir.path());
    if (run.skipped) {
        GTEST_SKIP() << run.skipped->toStdString();
    }
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(u"[  PASSED  ] 1 test"_s)) << run.output.toStdString();
}

} // namespace
} // namespace vesk
