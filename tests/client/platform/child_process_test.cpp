// A child tied to the app's life ends when the app is killed outright, with no chance to clean up.
#include "client/platform/child_process.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>

namespace {

TEST(ChildProcess, EndsWhenItsParentIsKilled)
{
    QProcess parent;
    parent.start(QStringLiteral(VESK_CHILD_PROCESS_HELPER), {});
    ASSERT_TRUE(parent.waitForStarted(10000));
    ASSERT_TRUE(parent.waitForReadyRead(10000)) << parent.readAllStandardError().toStdString();
    const qint64 child = parent.readLine().trimmed().toLongLong();
    ASSERT_GT(child, 0);
    ASSERT_TRUE(vesk::processRuns(child));

    parent.kill();
    ASSERT_TRUE(parent.waitForFinished(10000));
    QElapsedTimer timer;
    timer.start();
    while (vesk::processRuns(child) && timer.elapsed() < 10000) {
        QThread::msleep(10);
    }
    const bool ended = !vesk::processRuns(child);
    if (!ended) {
        ::kill(static_cast<pid_t>(child), SIGKILL);
    }
    EXPECT_TRUE(ended) << "the child outlived its killed parent";
}

} // namespace
