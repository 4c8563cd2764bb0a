// A child tied to the app's life ends when the app is killed outright, with no chance to clean up.
#include "client/platform/child_process.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace {

#ifdef _WIN32
// Whether the process `pid` runs: it can be opened and has not ended.
bool processRuns(qint64 pid)
{
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process) {
        return false;
    }
    const bool runs = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return runs;
}

void endOutright(qint64 pid)
{
    if (const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
        ::TerminateProcess(process, 1);
        ::CloseHandle(process);
    }
}
#else
using vesk::processRuns;

void endOutright(qint64 pid)
{
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}
#endif

TEST(ChildProcess, EndsWhenItsParentIsKilled)
{
    QProcess parent;
    parent.start(QStringLiteral(VESK_CHILD_PROCESS_HELPER), {});
    ASSERT_TRUE(parent.waitForStarted(10000));
    ASSERT_TRUE(parent.waitForReadyRead(10000)) << parent.readAllStandardError().toStdString();
    const qint64 child = parent.readLine().trimmed().toLongLong();
    ASSERT_GT(child, 0);
    ASSERT_TRUE(processRuns(child));

    parent.kill();
    ASSERT_TRUE(parent.waitForFinished(10000));
    QElapsedTimer timer;
    timer.start();
    while (processRuns(child) && timer.elapsed() < 10000) {
        QThread::msleep(10);
    }
    const bool ended = !processRuns(child);
    if (!ended) {
        endOutright(child);
    }
    EXPECT_TRUE(ended) << "the child outlived its killed parent";
}

#ifdef _WIN32
// The ids of the processes that share the console of a helper started as `child` is set up.
QList<qint64> consoleOf(QProcess &child)
{
    child.start(QStringLiteral(VESK_CHILD_PROCESS_HELPER), { QStringLiteral("--console-processes") });
    if (!child.waitForFinished(30000)) {
        ADD_FAILURE() << "the helper did not end: " << child.errorString().toStdString();
        return {};
    }
    QList<qint64> ids;
    for (const QByteArray &id : child.readAllStandardOutput().simplified().split(' ')) {
        if (!id.isEmpty() && id != "none") {
            ids << id.toLongLong();
        }
    }
    return ids;
}

// Started from a terminal the app shares its console; a child tied to the app's life must not, or closing the
// terminal (or a Ctrl+C there) ends it before the app can stop it in order. Its output still arrives.
TEST(ChildProcess, DoesNotShareTheConsoleOfATerminalAndItsOutputStillArrives)
{
    // A console of the test's own with a window stands for the terminal's. N.B. Qt gives a child a console of its
    // own by itself when this process's console has no window (under wine: without a display), and there is
    // nothing to show then; the package's console run (tests/win32/session_end.sh) shows it under wine.
    ::FreeConsole();
    ::AllocConsole();
    if (!::GetConsoleWindow()) {
        GTEST_SKIP() << "no console window can be made here (under wine: no display)";
    }
    const qint64 self = ::GetCurrentProcessId();
    QProcess plain;
    const QList<qint64> shared = consoleOf(plain);
    // Without the set-up a console child shares it: the case the test is about.
    ASSERT_TRUE(shared.contains(self)) << "a plain child does not share this console here";

    QProcess tied;
    vesk::endWithThisProcess(tied);
    const QList<qint64> own = consoleOf(tied);
    EXPECT_FALSE(own.contains(self));
    EXPECT_EQ(tied.exitCode(), 0);
    EXPECT_FALSE(own.isEmpty()) << "the child's output did not arrive, or it has no console of its own";
}
#endif

} // namespace
