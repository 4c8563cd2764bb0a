// The record of the running core and the start-up stop of a core an earlier run left behind: real processes
// started detached (so that, like a core whose app crashed, they belong to no one in this process).

#include "client/core/mihomo/core_config_file.h"
#include "client/core/mihomo/core_process_record.h"
#include "client/core/mihomo/mihomo_process_runtime.h"

#include "tests/client/core/mihomo/mihomo_test_support.h"
#include "tests/support/file_mode.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;

#ifndef _WIN32
// Whether `pid` is a live process (a zombie waiting to be reaped has ended).
bool alive(qint64 pid)
{
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) != "Z";
}

bool waitUntilGone(qint64 pid, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (alive(pid)) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}
#endif

class LeftoverCoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_folder = m_dir.filePath(u"mihomo"_s);
        ASSERT_TRUE(QDir().mkpath(m_folder));
    }
    void TearDown() override
    {
#ifndef _WIN32
        for (const qint64 pid : m_started) {
            if (alive(pid)) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
            }
        }
#endif
    }

    // Starts `program` detached with `arguments` in `folder`, as a core the app no longer owns.
    qint64 startDetached(const QString &program, const QStringList &arguments, const QString &folder)
    {
        qint64 pid = 0;
        EXPECT_TRUE(QProcess::startDetached(program, arguments, folder, &pid));
        m_started.push_back(pid);
        return pid;
    }

    // The stand-in started the way the runtime starts the core, with the record the runtime keeps.
    qint64 startLeftoverCore()
    {
        const QString config = writeCoreConfigFile(
            m_folder, test::configText(test::standinConfig(test::freePort(), test::freePort())).toUtf8());
        const qint64 pid = startDetached(test::standinPath(), { u"-d"_s, m_folder, u"-f"_s, config }, m_folder);
        saveCoreProcessRecord(CoreProcessRecord::of(pid, test::standinPath(), m_folder));
        return pid;
    }

    LeftoverCoreOutcome recover()
    {
        LeftoverCoreOptions options;
        options.log = m_log.recorder();
        return runTask(stopLeftoverCore(m_folder, options));
    }

    QTemporaryDir m_dir;
    QString m_folder;
    test::LogLines m_log;
    std::vector<qint64> m_started;
};

TEST_F(LeftoverCoreTest, RecordRoundTripsPrivately)
{
    CoreProcessRecord record
        = CoreProcessRecord::of(QCoreApplication::applicationPid(), QCoreApplication::applicationFilePath(), m_folder);
#ifdef Q_OS_LINUX
    ASSERT_TRUE(record.startTicks.has_value());
#endif
#ifndef _WIN32
    const mode_t previous = ::umask(022);
    saveCoreProcessRecord(record);
    ::umask(previous);
    EXPECT_EQ(test::fileMode(coreProcessRecordPath(m_folder)), 0600u);
#else
    // On Windows the record takes the access list of the core's private folder.
    saveCoreProcessRecord(record);
#endif
    EXPECT_EQ(loadCoreProcessRecord(m_folder), record);
    removeCoreProcessRecord(m_folder);
    EXPECT_FALSE(QFile::exists(coreProcessRecordPath(m_folder)));
}

#ifdef Q_OS_LINUX
// A leftover core is found by its process record in /proc (on Windows the runner's kill-on-close job ends the
// core with the app, so nothing is left to stop).
TEST_F(LeftoverCoreTest, StopsACoreLeftRunningAndSaysSo)
{
    const qint64 pid = startLeftoverCore();
    ASSERT_TRUE(test::spinUntil([&] { return alive(pid) && QFile::exists(u"/proc/%1/cwd"_s.arg(pid)); }, 10s));

    EXPECT_EQ(recover(), LeftoverCoreOutcome::stopped);
    EXPECT_TRUE(waitUntilGone(pid, 2000));
    EXPECT_FALSE(QFile::exists(coreProcessRecordPath(m_folder)));
    EXPECT_TRUE(m_log.contains(u"INFO [startup] Start-up recovery: stopped a core left running by an earlier run "
                               "pid=%1 executable="_s.arg(pid)))
        << m_log.lines.join(u'\n').toStdString();

    // The next start finds nothing left.
    EXPECT_EQ(recover(), LeftoverCoreOutcome::none);
    EXPECT_TRUE(m_log.contains(u"Start-up recovery: no core left running by an earlier run"_s));
}

TEST_F(LeftoverCoreTest, NeverTouchesAProcessThatIsNotTheRecordedCore)
{
    const QString sleep = QStandardPaths::findExecutable(u"sleep"_s);
    ASSERT_FALSE(sleep.isEmpty());

    // The recorded id now runs another program (same start, so only the program and folder tell them apart).
    const qint64 other = startDetached(sleep, { u"30"_s }, m_folder);
    ASSERT_TRUE(test::spinUntil([&] { return alive(other); }, 10s));
    CoreProcessRecord record = CoreProcessRecord::of(other, test::standinPath(), m_folder);
    saveCoreProcessRecord(record);
    EXPECT_EQ(recover(), LeftoverCoreOutcome::notOurs);
    EXPECT_TRUE(alive(other));
    EXPECT_FALSE(QFile::exists(coreProcessRecordPath(m_folder)));

    // The right program in another folder is another program's core too.
    const QString elsewhere = m_dir.filePath(u"elsewhere"_s);
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    const qint64 foreign = startDetached(sleep, { u"30"_s }, elsewhere);
    ASSERT_TRUE(test::spinUntil([&] { return alive(foreign); }, 10s));
    record = CoreProcessRecord::of(foreign, sleep, elsewhere);
    record.workingFolder = CoreProcessRecord::of(foreign, sleep, m_folder).workingFolder;
    saveCoreProcessRecord(record);
    EXPECT_EQ(recover(), LeftoverCoreOutcome::notOurs);
    EXPECT_TRUE(alive(foreign));

    // A later process reusing the id: the start time differs.
    record = CoreProcessRecord::of(other, sleep, m_folder);
    *record.startTicks += 1;
    saveCoreProcessRecord(record);
    EXPECT_EQ(recover(), LeftoverCoreOutcome::ended);
    EXPECT_TRUE(alive(other));
    EXPECT_TRUE(m_log.contains(u"the core of an earlier run (pid=%1) has already ended"_s.arg(other)));
}

#endif

TEST_F(LeftoverCoreTest, DamagedOrStaleRecordsAreRemoved)
{
    struct Case {
        const char *name;
        QByteArray content;
        LeftoverCoreOutcome outcome;
    };
    const QString folderJson = QString::fromStdString(Json(toUtf8(m_folder)).dump());
    const std::vector<Case> cases {
        { "not JSON", "{pid", LeftoverCoreOutcome::unreadable },
        { "no pid", "{\"executable\":\"/x\",\"workingFolder\":\"/y\"}", LeftoverCoreOutcome::unreadable },
        { "pid zero", "{\"pid\":0,\"executable\":\"/x\",\"workingFolder\":\"/y\"}", LeftoverCoreOutcome::unreadable },
        { "oversized", QByteArray(5000, ' ') + "{}", LeftoverCoreOutcome::unreadable },
        // pid_max is at most 2^22: this process can never exist.
        { "ended", "{\"pid\":2147483000,\"executable\":\"/x\",\"workingFolder\":" + folderJson.toUtf8() + "}",
            LeftoverCoreOutcome::ended },
    };
    for (const Case &entry : cases) {
        writePrivateFile(coreProcessRecordPath(m_folder), entry.content);
        EXPECT_EQ(recover(), entry.outcome) << entry.name;
        EXPECT_FALSE(QFile::exists(coreProcessRecordPath(m_folder))) << entry.name;
    }
}

// The runtime keeps the record while its core runs, and the configuration private, under a common umask.
TEST_F(LeftoverCoreTest, TheRuntimeRecordsItsCoreUntilItStops)
{
    test::FakeRunner runner;
    MihomoProcessRuntime::Options options;
    options.log = m_log.recorder();
    options.messenger = &runner.appEnd();
    options.findExecutable = [] { return std::optional<QString>(test::standinPath()); };
    options.workingFolder = m_folder;
    MihomoProcessRuntime runtime(std::move(options));

#ifndef _WIN32
    const mode_t previous = ::umask(022);
#endif
    runTask(runtime.start(test::configText(test::standinConfig(test::freePort(), test::freePort()))));
    runTask(runtime.replaceConfig(test::configText(test::standinConfig(test::freePort(), test::freePort()))));
#ifndef _WIN32
    ::umask(previous);
#endif

    const std::optional<CoreProcessRecord> record = loadCoreProcessRecord(m_folder);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->pid, runtime.processId());
    EXPECT_EQ(record->executable, QFileInfo(test::standinPath()).canonicalFilePath());
    EXPECT_EQ(record->workingFolder, QFileInfo(m_folder).canonicalFilePath());
#ifndef _WIN32
    EXPECT_EQ(test::fileMode(coreProcessRecordPath(m_folder)), 0600u);
    EXPECT_EQ(test::fileMode(*runtime.configPath()), 0600u);
#endif

    runTask(runtime.stop());
    EXPECT_FALSE(QFile::exists(coreProcessRecordPath(m_folder)));

    // A core that ends by itself takes its record with it. It lives long enough for the start to complete first:
    // under wine, with a dozen tests at once, starting a program and handing it to the runner took over 300 ms.
    test::ScopedEnvironment environment({ { "STANDIN_EXIT_AFTER_MS", "3000" } });
    runTask(runtime.start(test::configText(test::standinConfig(test::freePort(), test::freePort()))));
    EXPECT_TRUE(QFile::exists(coreProcessRecordPath(m_folder)));
    ASSERT_TRUE(test::spinUntil([&] { return runtime.exitCode().has_value(); }, 20s));
    EXPECT_TRUE(test::spinUntil([&] { return !QFile::exists(coreProcessRecordPath(m_folder)); }));
}

} // namespace
} // namespace vesk
