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

} // namespace
