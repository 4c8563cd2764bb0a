/*
 * Runs the real runner executable as a child process and judges it from outside, by its exit code,
 * its standard error and the files the fake app leaves behind. A test first calls install to lay
 * out the folder, then start and finish, or run for both in one, and afterwards reads report and
 * events. Settings reach the fake app through environment variables that start fills in, and the
 * tag keeps the files of two concurrent runners apart. Runners of one test share a runtime folder
 * unless the test passes another, which outside Windows is how a second one finds the first.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// How a runner ended. Check finished first: when it is false the process was killed after the
// timeout or did not start, and the other fields say nothing about how the runner ends by itself.
struct Outcome {
    bool finished = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int exitCode = -1;
    QString errors;
};

// Lays out a runner installation in a temporary folder ("vesk" or "vesk.exe", on Linux "data/runner.so", and when
// given "data/app.so") and runs it with its own runtime folder, so that its instance lock is this test's alone (on
// Windows the lock is the user's, and the cases run one after another).
class RunnerProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_runtime.isValid());
        // A folder that others may write to is refused, as the last test of this fixture shows, so
        // this one is left to its owner alone.
        QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Returns the path of the copied executable. An empty appLibrary leaves the installation
    // without data/app.so. It may be called again within a test, which replaces the app of the
    // previous call.
    QString install(const QString &appLibrary)
    {
        const QString exe = m_dir.filePath(QFileInfo(QStringLiteral(VESK_RUNNER_EXE)).fileName());
        // QFile::copy does not overwrite an existing file, so what an earlier call left must go
        // first. Removing app.so also matters for an empty appLibrary, where nothing replaces it.
        QFile::remove(exe);
        QFile::remove(m_dir.filePath(QStringLiteral("data/app.so")));
        EXPECT_TRUE(QFile::copy(QStringLiteral(VESK_RUNNER_EXE), exe));
        QFile::setPermissions(exe, QFile::permissions(QStringLiteral(VESK_RUNNER_EXE)));
        // mkpath also succeeds when the folder is already there, so a repeated install passes
        // here.
        EXPECT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("data")));
#ifdef VESK_RUNNER_LIBRARY
        // The executable is the launcher; the runner it loads lies in data/.
        QFile::remove(m_dir.filePath(QStringLiteral("data/runner.so")));
        EXPECT_TRUE(QFile::copy(QStringLiteral(VESK_RUNNER_LIBRARY), m_dir.filePath(QStringLiteral("data/runner.so"))));
#endif
        if (!appLibrary.isEmpty()) {
            EXPECT_TRUE(QFile::copy(appLibrary, m_dir.filePath(QStringLiteral("data/app.so"))));
        }
        return exe;
    }

    // Starts the runner; `tag` names its report and event files.
    std::unique_ptr<QProcess> start(
        const QString &exe, const QStringList &arguments, const QString &tag, const QString &runtime = QString())
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Qt's offscreen platform lets the runner create its window on a machine without a
        // display.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.isEmpty() ? m_runtime.path() : runtime);
        environment.insert(QStringLiteral("VESK_FAKE_APP_REPORT"), reportPath(tag));
        environment.insert(QStringLiteral("VESK_FAKE_APP_EVENTS"), m_dir.filePath(tag + QStringLiteral(".events")));
        environment.insert(QStringLiteral("VESK_FAKE_APP_ENDED"), m_dir.filePath(tag + QStringLiteral(".ended")));
        // Read at this moment, so a test has to set m_expectedFile before it calls start. While it
        // is empty, the fake app reports sawExpectedFile as false.
        environment.insert(QStringLiteral("VESK_FAKE_APP_EXPECT"), m_expectedFile);
        process->setProcessEnvironment(environment);
        // Returns without waiting, and a start that fails shows up later as an unfinished Outcome.
        // The caller has to keep the returned pointer, since destroying a QProcess kills a process
        // that is still running.
        process->start(exe, arguments);
        return process;
    }

    // Waits for the end and collects the result. After a timeout the process is killed and waited
    // for again, so that a hanging runner does not live on into the next test.
    Outcome finish(QProcess &process, int timeoutMs = 60000)
    {
        Outcome outcome;
        outcome.finished = process.waitForFinished(timeoutMs);
        if (!outcome.finished) {
            process.kill();
            process.waitForFinished();
        }
        outcome.status = process.exitStatus();
        outcome.exitCode = process.exitCode();
        outcome.errors = QString::fromLocal8Bit(process.readAllStandardError());
        return outcome;
    }

    // Starts and finishes in one step under the tag "report", the default of reportPath and
    // report, so tests with a single runner need no tag.
    Outcome run(const QString &exe, const QStringList &arguments, const QString &runtime = QString())
    {
        auto process = start(exe, arguments, QStringLiteral("report"), runtime);
        return finish(*process);
    }

    QString reportPath(const QString &tag = QStringLiteral("report")) const
    {
        return m_dir.filePath(tag + QStringLiteral(".json"));
    }

    // Gives an empty object when the file is missing and also when its JSON is incomplete. Polling
    // for a non-empty report therefore cannot pass on a half-written file.
    QJsonObject report(const QString &tag = QStringLiteral("report")) const
    {
        QFile file(reportPath(tag));
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    // An empty string stands both for no file and for an empty one, because the fake app creates
    // the file with its first event.
    QString events(const QString &tag) const
    {
        QFile file(m_dir.filePath(tag + QStringLiteral(".events")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Polls without blocking on a timer tighter than the machine: the condition or the deadline.
    static bool waitFor(const std::function<bool()> &condition, int timeoutMs = 30000)
    {
        QElapsedTimer timer;
        timer.start();
        // The condition is tested before the deadline, so it is tried at least once whatever the
        // timeout. With 20 ms pauses, the default 30000 ms allow at most about 1500 tries.
        while (!condition()) {
            if (timer.elapsed() > timeoutMs) {
                return false;
            }
            QThread::msleep(20);
        }
        return true;
    }

    QTemporaryDir m_dir;
    QTemporaryDir m_runtime;
    QString m_expectedFile;
};

// One way in which loading the app fails; expected is a part of the message the runner must print
// for it.
struct LoadFailureCase {
    const char *name;
    QString library; // empty: no data/app.so at all
    QString expected;
};

TEST_F(RunnerProcess, FailsClearlyWhenTheAppCannotBeLoaded)
{
    QTemporaryDir scratch;
    const QString notALibrary = scratch.filePath(QStringLiteral("text.so"));
    QFile text(notALibrary);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a shared library\n");
    // QFile buffers what is written, so the file has to be closed before install copies it, or the
    // copy could be empty.
    text.close();

    const LoadFailureCase cases[] = {
        { "missing library", QString(), QStringLiteral("does not exist") },
        { "not a library", notALibrary, QStringLiteral("Cannot load the app library") },
        { "no entry point", QStringLiteral(VESK_NO_ENTRY_APP), QStringLiteral("has no entry point vesk_app_main") },
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Installs over the previous case in the same folder, so each pass runs with the library
        // of its own row.
        const QString exe = install(testCase.library);
        const Outcome outcome = run(exe, {});
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.status, QProcess::NormalExit);
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_TRUE(outcome.errors.contains(QStringLiteral("vesk: "))) << outcome.errors.toStdString();
        EXPECT_TRUE(outcome.errors.contains(testCase.expected)) << outcome.errors.toStdString();
        EXPECT_TRUE(outcome.errors.contains(m_dir.filePath(QStringLiteral("data/app.so"))))
            << outcome.errors.toStdString();
    }
}

TEST_F(RunnerProcess, HandsTheAppItsHostAndEndsWhenTheWindowGoes)
{
    const QString exe = install(QStringLiteral(VESK_FAKE_APP));
    // The values are picked to break careless passing: text outside ASCII, a space inside an
    // argument and an empty argument at the end. The restart flag must be handed on too, and must
    // not block when no other runner is active.
    const QStringList arguments
        = { QStringLiteral("--wait-for-restart"), QStringLiteral("--name=Näïve 网络"), QStringLiteral("") };

    const Outcome outcome = run(exe, arguments);

    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.status, QProcess::NormalExit);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.errors.toStdString();
    const QJsonObject result = report();
    QStringList received;
    for (const auto &value : result.value(QStringLiteral("arguments")).toArray()) {
        received.append(value.toString());
    }
    EXPECT_EQ(received, arguments);
    EXPECT_EQ(result.value(QStringLiteral("assetFolder")).toString(), m_dir.filePath(QStringLiteral("data/assets")));
    EXPECT_EQ(result.value(QStringLiteral("applicationName")).toString(), QStringLiteral("Vesk"));
    EXPECT_EQ(result.value(QStringLiteral("organizationName")).toString(), QStringLiteral("Vesk"));
    EXPECT_EQ(result.value(QStringLiteral("applicationVersion")).toString(), QStringLiteral(VESK_EXPECTED_VERSION));
    EXPECT_EQ(result.value(QStringLiteral("buildNumber")).toInt(), VESK_EXPECTED_BUILD_NUMBER);
    EXPECT_EQ(result.value(QStringLiteral("desktopFileName")).toString(), QStringLiteral("online.vesk.desktop"));
    // The app gets a sized but hidden window; showing it is left to the app.
    EXPECT_FALSE(result.value(QStringLiteral("windowVisible")).toBool());
    EXPECT_EQ(result.value(QStringLiteral("windowWidth")).toInt(), 1280);
    EXPECT_EQ(result.value(QStringLiteral("windowHeight")).toInt(), 720);
    EXPECT_EQ(result.value(QStringLiteral("windowTitle")).toString(), QStringLiteral("Vesk"));
    // The default of true makes a missing key fail the check, where a plain toBool() would read it
    // as the expected false.
    EXPECT_FALSE(result.value(QStringLiteral("quitOnLastWindowClosed")).toBool(true));
    // The runner answers "ready" (no activation came before it) from the event loop, after the entry returned.
    EXPECT_TRUE(result.value(QStringLiteral("readyIsBool")).toBool());
    // The fake app also writes false for an error or a non-boolean answer, so this counts only
    // together with the readyIsBool check.
    EXPECT_FALSE(result.value(QStringLiteral("readyValue")).toBool(true));
    EXPECT_TRUE(result.value(QStringLiteral("replyAfterEntryReturned")).toBool());
}

TEST_F(RunnerProcess, ExitsWithTheCodeOfAFailedAppEntry)
{
    const QString exe = install(QStringLiteral(VESK_FAKE_APP));

    // The fake app returns 7 before it writes a report or touches the window, so the runner has to
    // end without any window being closed.
    const Outcome outcome = run(exe, { QStringLiteral("--fake-exit-code=7") });

    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exitCode, 7);
    EXPECT_TRUE(outcome.errors.contains(QStringLiteral("failed with code 7"))) << outcome.errors.toStdString();
}

TEST_F(RunnerProcess, ASecondStartActivatesTheRunningOneAndEnds)
{
    const QString exe = install(QStringLiteral(VESK_FAKE_APP));
    // The stay of 60 s outlasts the 30 s wait for this runner below, so an end in time comes from
    // the activation and not from the app's own timer.
    auto first = start(exe, { QStringLiteral("--fake-stay-ms=60000") }, QStringLiteral("first"));
    // The report is written when "ready" is answered, and the fake app sets its call handler
    // before it sends "ready". Once the report is there, the first runner can receive "activate".
    ASSERT_TRUE(waitFor([&] { return !report(QStringLiteral("first")).isEmpty(); }));

    auto second = start(exe, {}, QStringLiteral("second"));
    const Outcome secondOutcome = finish(*second, 30000);
    ASSERT_TRUE(secondOutcome.finished);
    EXPECT_EQ(secondOutcome.status, QProcess::NormalExit);
    EXPECT_EQ(secondOutcome.exitCode, 0) << secondOutcome.errors.toStdString();
    EXPECT_TRUE(report(QStringLiteral("second")).isEmpty()); // its app was never started

    // The running instance was told to show itself (and the fake app then ends it).
    const Outcome firstOutcome = finish(*first, 30000);
    ASSERT_TRUE(firstOutcome.finished);
    EXPECT_EQ(firstOutcome.exitCode, 0) << firstOutcome.errors.toStdString();
    EXPECT_EQ(events(QStringLiteral("first")), QStringLiteral("activate\n"));
}

TEST_F(RunnerProcess, WaitForRestartStartsOnlyAfterTheRunningOneEnded)
{
    const QString exe = install(QStringLiteral(VESK_FAKE_APP));
    auto first = start(exe, { QStringLiteral("--fake-stay-ms=1500") }, QStringLiteral("first"));
    ASSERT_TRUE(waitFor([&] { return !report(QStringLiteral("first")).isEmpty(); }));

    // Names the file that start gives the first runner through its tag "first". It must be set
    // between the two starts, because start copies it into the environment of the second.
    m_expectedFile = m_dir.filePath(QStringLiteral("first.ended"));
    auto second = start(exe, { QStringLiteral("--wait-for-restart") }, QStringLiteral("second"));
    const Outcome firstOutcome = finish(*first, 30000);
    const Outcome secondOutcome = finish(*second, 30000);

    ASSERT_TRUE(firstOutcome.finished);
    ASSERT_TRUE(secondOutcome.finished);
    EXPECT_EQ(firstOutcome.exitCode, 0) << firstOutcome.errors.toStdString();
    EXPECT_EQ(secondOutcome.exitCode, 0) << secondOutcome.errors.toStdString();
    EXPECT_EQ(events(QStringLiteral("first")), QString()); // never activated
    const QJsonObject secondReport = report(QStringLiteral("second"));
    // Stops here if the second app never reported, since first() below needs a non-empty array.
    ASSERT_FALSE(secondReport.isEmpty());
    EXPECT_TRUE(secondReport.value(QStringLiteral("sawExpectedFile")).toBool()); // the first had ended
    EXPECT_EQ(secondReport.value(QStringLiteral("arguments")).toArray().first().toString(),
        QStringLiteral("--wait-for-restart"));
}

#ifndef _WIN32
// The instance lock lies in the runtime folder of other systems; on Windows it is a named mutex of the user.
TEST_F(RunnerProcess, AnUnusableInstanceFolderIsAnErrorWithANonZeroCode)
{
    const QString exe = install(QStringLiteral(VESK_FAKE_APP));
    QTemporaryDir open;
    ASSERT_TRUE(open.isValid());
    // Anyone may write here, so it cannot hold this user's instance lock.
    QFile::setPermissions(open.path(), QFileDevice::Permissions(0x7777));

    const Outcome outcome = run(exe, {}, open.path());

    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_TRUE(outcome.errors.contains(QStringLiteral("Unable to initialize Vesk's application instance.")))
        << outcome.errors.toStdString();
    // The runner must give up before it calls the app entry, so no report exists.
    EXPECT_TRUE(report().isEmpty());
}
#endif

} // namespace
