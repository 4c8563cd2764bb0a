// A child tied to the app's life ends when the app is killed outright, with no chance to clean up.
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>

namespace {

bool alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) != "Z";
}

TEST(ChildProcess, EndsWhenItsParentIsKilled)
{
    QProcess parent;
    parent.start(QStringLiteral(VESK_CHILD_PROCESS_HELPER), {});
    ASSERT_TRUE(parent.waitForStarted(10000));
    ASSERT_TRUE(parent.waitForReadyRead(10000)) << parent.readAllStandardError().toStdString();
    const qint64 child = parent.readLine().trimmed().toLongLong();
    ASSERT_GT(child, 0);
    ASSERT_TRUE(alive(child));

    parent.kill();
    ASSERT_TRUE(parent.waitForFinished(10000));
    QElapsedTimer timer;
    timer.start();
    while (alive(child) && timer.elapsed() < 10000) {
        QThread::msleep(10);
    }
    const bool ended = !alive(child);
    if (!ended) {
        ::kill(static_cast<pid_t>(child), SIGKILL);
    }
    EXPECT_TRUE(ended) << "the child outlived its killed parent";
}

} // namespace
