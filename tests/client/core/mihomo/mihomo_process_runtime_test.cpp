#include "client/core/async/next_signal.h"
#include "client/core/mihomo/core_config_file.h"
#include "client/core/mihomo/core_process_record.h"
#include "client/core/mihomo/mihomo_executable.h"
#include "client/core/mihomo/mihomo_process_runtime.h"
#include "client/core/mihomo/state/mihomo_errors.h"
#include "client/platform/child_stop.h"

#include "tests/client/core/mihomo/mihomo_test_support.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vesk {
namespace {

using namespace std::chrono_literals;

void touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

TEST(MihomoExecutable, LooksUpInOrderAndLeavesTheWorkingFolderOutWhenElevated)
{
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("program"));
    const QString working = dir.filePath(QStringLiteral("working"));
    const QString custom = dir.filePath(QStringLiteral("custom core"));
    const QString name = mihomoExecutableName();
    touch(program + QLatin1Char('/') + name);
    touch(working + QStringLiteral("/assets/mihomo/") + name);
    touch(custom);

    MihomoExecutableSearch search { program, working, QStringLiteral("  ") + custom + QStringLiteral(" \n"), false };
    EXPECT_EQ(resolveMihomoExecutable(search), custom);
    search.environmentPath = dir.filePath(QStringLiteral("missing"));
    EXPECT_EQ(resolveMihomoExecutable(search), program + QLatin1Char('/') + name);

    // A variable naming nothing is passed over as root too.
    search.administrator = true;
    EXPECT_EQ(resolveMihomoExecutable(search), program + QLatin1Char('/') + name);
#ifdef _WIN32
    // Elevated on Windows only the installed copies count: the variable is not read at all.
    EXPECT_EQ(mihomoExecutableCandidates(search),
        (QStringList { program + QLatin1Char('/') + name, program + QStringLiteral("/data/assets/mihomo/") + name }));
    search.environmentPath = custom;
    EXPECT_EQ(resolveMihomoExecutable(search), program + QLatin1Char('/') + name);
#else
    EXPECT_EQ(mihomoExecutableCandidates(search),
        (QStringList { dir.filePath(QStringLiteral("missing")), program + QLatin1Char('/') + name,
            program + QStringLiteral("/data/assets/mihomo/") + name }));
#endif

    QFile::remove(program + QLatin1Char('/') + name);
    EXPECT_EQ(resolveMihomoExecutable(search), std::nullopt);
    search.administrator = false;
    search.environmentPath.clear();
    EXPECT_EQ(resolveMihomoExecutable(search), working + QStringLiteral("/assets/mihomo/") + name);
}

#ifndef _WIN32
// Root and the file modes of POSIX systems (elevated on Windows the variable is not read at all, above).
QString refusalOfLookup(const MihomoExecutableSearch &search)
{
    try {
        const std::optional<QString> found = resolveMihomoExecutable(search);
        return QStringLiteral("found ") + found.value_or(QStringLiteral("nothing"));
    } catch (const MihomoUnavailableException &error) {
        return error.message();
    }
}

// As root the variable's program runs with root's rights: it is taken when only root can change it and every
// folder above it, and otherwise the lookup fails saying which file or folder others could change; the copy
// beside the program is not taken in its place.
TEST(MihomoExecutable, AsRootTheVariableIsUsedOnlyWhenNobodyElseCanChangeTheProgram)
{
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("program"));
    touch(program + QLatin1Char('/') + mihomoExecutableName());
    MihomoExecutableSearch search { program, dir.path(), {}, true };
    const QString prefix = QStringLiteral("Vesk runs as root and does not start the core that QUORVEL_MIHOMO_PATH names: ");

    // A system program: root's own, in root's own folders up to "/".
    search.environmentPath = QStringLiteral(" /bin/sh ");
    EXPECT_EQ(refusalOfLookup(search), QStringLiteral("found ") + QFileInfo(QStringLiteral("/bin/sh")).canonicalFilePath());

    const QString open = dir.filePath(QStringLiteral("open-core"));
    touch(open);
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    search.environmentPath = open;
    EXPECT_EQ(refusalOfLookup(search), prefix + open + QStringLiteral(" is writable by group or other users"));

    const QString foreign = dir.filePath(QStringLiteral("foreign-core"));
    touch(foreign);
    ASSERT_EQ(::chmod(QFile::encodeName(foreign).constData(), 0755), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
    }
    search.environmentPath = foreign;
    EXPECT_EQ(refusalOfLookup(search), prefix + foreign + QStringLiteral(" is not owned by root"));

    if (::geteuid() != 0) {
        GTEST_SKIP() << "a root-owned program below a folder others may write needs root to make";
    }
    // Root's own program, safe by its mode, in a folder of root's below folders that others may or may not
    // write to: a folder others may write to is safe only with the sticky bit (as /tmp), which keeps them from
    // replacing root's entries. The temporary folder itself lies in such a place.
    if (const std::optional<QString> refusal = mihomoProgramRefusal(dir.path())) {
        GTEST_SKIP() << "the temporary folder lies where others may write: " << refusal->toStdString();
    }
    struct FolderRow {
        mode_t folderMode;
        bool accepted;
    };
    for (const FolderRow row : { FolderRow { 0755, true }, FolderRow { 0775, false }, FolderRow { 0777, false },
             FolderRow { 01777, true }, FolderRow { 01775, true } }) {
        SCOPED_TRACE(row.folderMode);
        const QString folder = dir.filePath(QStringLiteral("folder-%1").arg(row.folderMode, 0, 8));
        const QString core = folder + QStringLiteral("/core");
        touch(core);
        ASSERT_EQ(::chmod(QFile::encodeName(core).constData(), 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), row.folderMode), 0);
        search.environmentPath = core;
        EXPECT_EQ(refusalOfLookup(search),
            row.accepted ? QStringLiteral("found ") + QFileInfo(core).canonicalFilePath()
                         : prefix + QFileInfo(folder).canonicalFilePath()
                    + QStringLiteral(" is writable by group or other users"));
    }
    // The sticky bit speaks for folders only: a program others may write stays refused with it.
    const QString stickyFile = dir.filePath(QStringLiteral("sticky-core"));
    touch(stickyFile);
    ASSERT_EQ(::chmod(QFile::encodeName(stickyFile).constData(), 01777), 0);
    search.environmentPath = stickyFile;
    EXPECT_EQ(refusalOfLookup(search), prefix + stickyFile + QStringLiteral(" is writable by group or other users"));
}

TEST(MihomoExecutable, ARefusedCoreFailsTheStartAndTheLogSaysWhy)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the refusal applies to runs as root";
    }
    QTemporaryDir dir;
    const QString open = dir.filePath(QStringLiteral("open-core"));
    touch(open);
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    test::FakeRunner runner;
    test::LogLines log;
    MihomoProcessRuntime::Options options;
    options.log = log.recorder();
    options.messenger = &runner.appEnd();
    options.findExecutable = [&] {
        return resolveMihomoExecutable(MihomoExecutableSearch { dir.path(), dir.path(), open, true });
    };
    options.workingFolder = dir.filePath(QStringLiteral("mihomo"));
    MihomoProcessRuntime runtime(std::move(options));
    const QString expected = QStringLiteral("Vesk runs as root and does not start the core that QUORVEL_MIHOMO_PATH "
                                            "names: ")
        + open + QStringLiteral(" is writable by group or other users");
    try {
        test::runTask(runtime.start(QStringLiteral("{}")));
        FAIL() << "a refused core started";
    } catch (const MihomoUnavailableException &error) {
        EXPECT_EQ(error.message(), expected);
    }
    EXPECT_TRUE(log.contains(QStringLiteral("ERROR [mihomo] ") + expected));
    EXPECT_TRUE(runner.sharingCalls.empty());
}
#endif

// Holds the core's file thread from its construction until open(): the file work queued meanwhile waits
// behind it, in its order.
class FileThreadGate {
public:
    FileThreadGate()
    {
        postCoreFileWork([held = m_held] { held->acquire(); });
    }
    ~FileThreadGate() { open(); }
    FileThreadGate(const FileThreadGate &) = delete;
    FileThreadGate &operator=(const FileThreadGate &) = delete;

    void open()
    {
        if (!std::exchange(m_open, true)) {
            m_held->release();
        }
    }

private:
    std::shared_ptr<QSemaphore> m_held = std::make_shared<QSemaphore>();
    bool m_open = false;
};

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

bool listens(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    return socket.waitForConnected(2000);
}

class RuntimeTest : public ::testing::Test {
protected:
    std::unique_ptr<MihomoProcessRuntime> makeRuntime(std::optional<QString> executable = test::standinPath(),
        std::function<QCoro::Task<>(QString)> prepareFolder = {})
    {
        MihomoProcessRuntime::Options options;
        options.prepareFolder = std::move(prepareFolder);
        options.log = m_log.recorder();
        options.messenger = &m_runner.appEnd();
        options.findExecutable = [executable] { return executable; };
        options.workingFolder = m_dir.filePath(QStringLiteral("mihomo"));
        options.now = [this] { return m_now; };
        return std::make_unique<MihomoProcessRuntime>(std::move(options));
    }
    QString config() const { return test::configText(test::standinConfig(test::freePort(), test::freePort())); }

    QTemporaryDir m_dir;
    test::FakeRunner m_runner;
    test::LogLines m_log;
    QDateTime m_now = QDateTime::currentDateTime();
};

TEST_F(RuntimeTest, StartsTheCoreHandsItToTheRunnerAndStopsIt)
{
    auto runtime = makeRuntime();
    const QString text = config();
    test::runTask(runtime->start(text));
    ASSERT_TRUE(runtime->isRunning());
    const QString file = m_dir.filePath(QStringLiteral("mihomo/config.yaml"));
    EXPECT_EQ(runtime->configPath(), file);
    {
        // Closed again at once: Windows replaces no file that is open without delete sharing.
        QFile written(file);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(written.readAll()), text);
    }
    EXPECT_TRUE(m_log.contains(QStringLiteral("INFO [mihomo] Core started pid=%1").arg(runtime->processId())));
    ASSERT_EQ(m_runner.sharingCalls.size(), 1u);
    EXPECT_EQ(m_runner.sharingCalls[0].method, "watchProcess");
    EXPECT_EQ(m_runner.sharingCalls[0].arguments, ChannelValue(runtime->processId()));

    EXPECT_TRUE(
        test::spinUntil([&] { return runtime->listenerText().contains(QStringLiteral("RESTful API listening at:")); }));
    EXPECT_TRUE(runtime->listenerText().contains(QStringLiteral("Mixed(http+socks) proxy listening at:")));
    try {
        test::runTask(runtime->start(text));
        FAIL() << "second start";
    } catch (const MihomoStartException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Mihomo 已经在运行"));
    }

    test::runTask(runtime->stop());
    EXPECT_FALSE(runtime->isRunning());
    EXPECT_FALSE(runtime->exitCode().has_value());
    EXPECT_FALSE(m_log.contains(QStringLiteral("exited unexpectedly")));
    // The file of the last run stays writable for a reload.
    test::runTask(runtime->replaceConfig(QStringLiteral("{}")));
    QFile rewritten(file);
    ASSERT_TRUE(rewritten.open(QIODevice::ReadOnly));
    EXPECT_EQ(rewritten.readAll(), "{}");
}

// The core is a console program without a message loop: on Windows the stop request must be one it cannot miss,
// or every disconnect and node switch sits out the whole grace before the kill.
TEST_F(RuntimeTest, TheStopRequestItselfEndsTheCore)
{
    const QString folder = m_dir.filePath(QStringLiteral("direct"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString configFile = QDir(folder).filePath(QStringLiteral("config.yaml"));
    {
        QFile file(configFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(config().toUtf8());
    }
    QProcess core;
    core.setProgram(test::standinPath());
    core.setArguments({ QStringLiteral("-d"), folder, QStringLiteral("-f"), configFile });
    core.setProcessChannelMode(QProcess::MergedChannels);
    core.start();
    ASSERT_TRUE(core.waitForStarted(20000)) << core.errorString().toStdString();
    QByteArray output;
    ASSERT_TRUE(test::spinUntil(
        [&] {
            output += core.readAll();
            return output.contains("RESTful API listening at:");
        },
        20s))
        << output.toStdString();
    // A grace far beyond any stop: only the kill after it could end a core that missed the request.
    EXPECT_EQ(test::runTask(stopChildProcess(&core, 60s, 5s)), ChildStopOutcome::ended);
    EXPECT_EQ(core.state(), QProcess::NotRunning);
}

// Disconnect and node switch through the runtime: the stop completes once the core has ended. The times are
// printed; a stop that waited for the 5-second grace before its kill fails.
TEST_F(RuntimeTest, DisconnectAndNodeSwitchEndTheCoreWithoutWaitingForTheGrace)
{
    auto runtime = makeRuntime();
    test::runTask(runtime->start(config()));
    ASSERT_TRUE(test::spinUntil([&] { return runtime->listenerText().contains(QStringLiteral("RESTful API")); }));
    QElapsedTimer clock;
    clock.start();
    test::runTask(runtime->stop()); // disconnect
    const qint64 disconnectMs = clock.elapsed();
    EXPECT_FALSE(runtime->hasProcess());

    test::runTask(runtime->start(config()));
    ASSERT_TRUE(test::spinUntil([&] { return runtime->listenerText().contains(QStringLiteral("RESTful API")); }));
    const qint64 oldPid = runtime->processId();
    clock.restart();
    test::runTask(runtime->stop()); // a node switch: the old core ends, then the new one starts
    const qint64 switchMs = clock.elapsed();
    test::runTask(runtime->start(config()));
    EXPECT_NE(runtime->processId(), oldPid);
    test::runTask(runtime->stop());

    std::cout << "core stop on disconnect: " << disconnectMs << " ms, on a node switch: " << switchMs << " ms"
              << std::endl;
    EXPECT_LT(disconnectMs, 4000);
    EXPECT_LT(switchMs, 4000);
    EXPECT_FALSE(m_log.contains(QStringLiteral("exited unexpectedly")));
}

TEST_F(RuntimeTest, ACoreThatEndsByItselfIsReportedOnce)
{
    test::ScopedEnvironment environment({ { "STANDIN_EXIT_AFTER_MS", "200" }, { "STANDIN_EXIT_MESSAGE", "boom" } });
    auto runtime = makeRuntime();
    test::runTask(runtime->start(config()));
    const qint64 pid = runtime->processId();
    ASSERT_TRUE(test::spinUntil([&] { return runtime->exitCode().has_value(); }));
    EXPECT_EQ(runtime->exitCode(), 1);
    EXPECT_FALSE(runtime->isRunning());
    EXPECT_EQ(runtime->lines().back(), QStringLiteral("Mihomo exited with code 1"));
    EXPECT_TRUE(runtime->recentLogs().contains(QStringLiteral("boom")));
    EXPECT_TRUE(m_log.contains(QStringLiteral("ERROR [mihomo] Core exited unexpectedly pid=%1 exitCode=1").arg(pid)));
    const qsizetype logged = m_log.lines.size();
    test::runTask(runtime->stop());
    EXPECT_EQ(m_log.lines.size(), logged);
    // A core that ended by itself does not block the next start.
    qunsetenv("STANDIN_EXIT_AFTER_MS");
    test::runTask(runtime->start(config()));
    EXPECT_TRUE(runtime->isRunning());
    EXPECT_FALSE(runtime->recentLogs().contains(QStringLiteral("boom")));
    test::runTask(runtime->stop());
}

TEST_F(RuntimeTest, LaunchFailuresStopTheCoreAndSaySo)
{
    m_runner.watchError = MethodError { "network_sharing", "Windows sharing setup failed: 5", {} };
    auto runtime = makeRuntime();
    try {
        test::runTask(runtime->start(config()));
        FAIL() << "no error";
    } catch (const MihomoUnavailableException &error) {
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("无法启动 Mihomo: ") + test::standinPath()));
        EXPECT_EQ(error.cause(), QStringLiteral("Windows sharing setup failed: 5"));
    }
    EXPECT_FALSE(runtime->isRunning());
    EXPECT_FALSE(runtime->hasProcess());

    auto missing = makeRuntime(std::nullopt);
    try {
        test::runTask(missing->start(config()));
        FAIL() << "no error";
    } catch (const MihomoUnavailableException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("未找到 Mihomo 内核。请重新安装完整桌面包。"));
    }
    EXPECT_THROW(test::runTask(missing->replaceConfig(QStringLiteral("{}"))), MihomoStartException);

    auto notRunnable = makeRuntime(m_dir.filePath(QStringLiteral("mihomo/config.yaml")));
    m_runner.watchError.reset();
    EXPECT_THROW(test::runTask(notRunnable->start(config())), MihomoUnavailableException);
    EXPECT_FALSE(notRunnable->isRunning());
}

// A stop that comes while a start waits at any of its steps wins: the start says it was stopped, no core is left
// running or recorded, and the next start runs as usual.
TEST_F(RuntimeTest, AStopDuringAStartWinsAtEveryStep)
{
    enum class Step { preparingTheFolder, writingTheConfiguration, launchingTheCore, handingItToTheRunner };
    const std::vector<std::pair<const char *, Step>> steps {
        { "preparing the folder", Step::preparingTheFolder },
        { "writing the configuration", Step::writingTheConfiguration },
        // Once the process exists and has not yet been seen to start (where starting takes a turn of the event
        // loop; on Windows it has started by then, and this is the next step).
        { "launching the core", Step::launchingTheCore },
        { "handing it to the runner", Step::handingItToTheRunner },
    };
    for (const auto &[name, step] : steps) {
        SCOPED_TRACE(name);
        QObject folderGate;
        bool holdFolder = step == Step::preparingTheFolder; // the first start only
        auto runtime = makeRuntime(test::standinPath(), [&folderGate, &holdFolder](QString) -> QCoro::Task<> {
            if (std::exchange(holdFolder, false)) {
                co_await nextSignal(&folderGate, &QObject::objectNameChanged, std::chrono::milliseconds(-1));
            }
        });
        std::optional<FileThreadGate> fileGate;
        if (step == Step::writingTheConfiguration) {
            fileGate.emplace();
        }
        m_runner.sharingCalls.clear();
        m_runner.holdSharingReplies = step == Step::launchingTheCore || step == Step::handingItToTheRunner;
        const int mixedPort = test::freePort();
        const int apiPort = test::freePort();

        QCoro::Task<> starting = runtime->start(test::configText(test::standinConfig(mixedPort, apiPort)));
        if (step == Step::launchingTheCore) {
            // One pass of the event loop at a time: the pass that launches the process ends before the one that
            // would learn that it started.
            QElapsedTimer waited;
            waited.start();
            while (!runtime->hasProcess() && waited.elapsed() < 10000) {
                QCoreApplication::processEvents();
            }
            ASSERT_TRUE(runtime->hasProcess());
        } else if (step == Step::handingItToTheRunner) {
            ASSERT_TRUE(test::spinUntil([&] { return !m_runner.sharingCalls.empty(); }));
        }
        test::runTask(runtime->stop());
        folderGate.setObjectName(QStringLiteral("open"));
        if (fileGate) {
            fileGate->open();
        }
        m_runner.releaseSharingReplies();
        EXPECT_THROW(test::runTask(std::move(starting)), MihomoStartStoppedException);

        EXPECT_FALSE(runtime->hasProcess());
        EXPECT_FALSE(runtime->isRunning());
        EXPECT_FALSE(listens(apiPort));
        if (step == Step::preparingTheFolder || step == Step::writingTheConfiguration) {
            EXPECT_TRUE(m_runner.sharingCalls.empty());
        }
        // The file thread has done all that was queued before this write.
        test::runTask(writeCoreConfigFileAsync(m_dir.path(), QByteArray("{}")));
        EXPECT_FALSE(QFile::exists(coreProcessRecordPath(runtime->workingFolder())));

        test::runTask(runtime->start(config()));
        EXPECT_TRUE(runtime->isRunning());
        EXPECT_TRUE(QFile::exists(coreProcessRecordPath(runtime->workingFolder())));
        test::runTask(runtime->stop());
        EXPECT_FALSE(QFile::exists(coreProcessRecordPath(runtime->workingFolder())));
    }
}

// Rewrites of the configuration land in the order they were asked for, however long each takes, and a write
// that fails says so to its caller.
TEST_F(RuntimeTest, ConfigurationWritesLandInOrderAndFailuresReachTheCaller)
{
    auto runtime = makeRuntime();
    test::runTask(runtime->start(config()));
    test::runTask(runtime->stop());
    const QString file = *runtime->configPath();
    {
        FileThreadGate gate;
        QCoro::Task<> first = runtime->replaceConfig(QString(4 * 1024 * 1024, QLatin1Char('a')));
        QCoro::Task<> second = runtime->replaceConfig(QStringLiteral("{\"second\": true}"));
        gate.open();
        test::runTask(std::move(first));
        test::runTask(std::move(second));
    }
    EXPECT_EQ(fileBytes(file), QByteArray("{\"second\": true}"));

    ASSERT_TRUE(QDir(runtime->workingFolder()).removeRecursively());
    EXPECT_THROW(test::runTask(runtime->replaceConfig(QStringLiteral("{}"))), ConfigFileError);
}

TEST_F(RuntimeTest, CountsTheCoresStreamLimitReports)
{
    test::ScopedEnvironment environment({ { "STANDIN_STREAM_LIMIT_LINES", "8" } });
    auto runtime = makeRuntime();
    test::runTask(runtime->start(config()));
    EXPECT_TRUE(test::spinUntil([&] { return runtime->recentStreamLimitErrors() == 8; }));
    EXPECT_TRUE(m_log.contains(QStringLiteral("WARNING [mihomo]")));
    test::runTask(runtime->stop());
}

TEST_F(RuntimeTest, OutputLinesAreLoggedAndRemembered)
{
    auto runtime = makeRuntime();
    runtime->appendLog(QStringLiteral("  time=\"x\" level=warning msg=\"slow\"  "));
    runtime->appendLog(QStringLiteral("LEVEL=ERROR something"));
    runtime->appendLog(QStringLiteral("level=fatal msg=\"dead\""));
    runtime->appendLog(QStringLiteral("   "));
    EXPECT_EQ(m_log.lines,
        (QStringList { QStringLiteral("WARNING [mihomo] time=\"x\" level=warning msg=\"slow\""),
            QStringLiteral("ERROR [mihomo] LEVEL=ERROR something"),
            QStringLiteral("ERROR [mihomo] level=fatal msg=\"dead\"") }));

    for (int i = 1; i <= 81; ++i) {
        runtime->appendLog(QStringLiteral("line %1").arg(i));
    }
    EXPECT_EQ(runtime->lines().size(), 80u);
    EXPECT_TRUE(runtime->recentLogs().startsWith(QStringLiteral("line 2\nline 3")));
}

TEST_F(RuntimeTest, StreamLimitReportsCountForThirtySeconds)
{
    auto runtime = makeRuntime();
    const QDateTime start = m_now;
    for (int i = 0; i < 8; ++i) {
        runtime->appendLog(QStringLiteral("level=warning msg=\"Too Many Open Streams\""));
    }
    m_now = start.addSecs(31);
    runtime->appendLog(QStringLiteral("too many open streams"));
    EXPECT_EQ(runtime->recentStreamLimitErrors(), 1);
    m_now = start.addSecs(62);
    EXPECT_EQ(runtime->recentStreamLimitErrors(), 0);
}

} // namespace
} // namespace vesk
