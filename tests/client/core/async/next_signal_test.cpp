#include "client/core/async/next_signal.h"
#include "tests/support/run_task.h"

#include <QObject>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace vesk {
namespace {

class Emitter : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void ping(int value);
};

// Emits several times in one turn of the loop, after the wait has begun.
QCoro::Task<bool> waitWhileEmittingTwice(Emitter *emitter, int *resumes)
{
    QTimer::singleShot(0, emitter, [emitter] {
        Q_EMIT emitter->ping(1);
        Q_EMIT emitter->ping(2);
        Q_EMIT emitter->ping(3);
    });
    auto wait = nextSignal(emitter, &Emitter::ping, 5s);
    const bool fired = co_await std::move(wait);
    ++*resumes;
    co_return fired;
}

TEST(NextSignal, ResumesOnceHoweverOftenTheSignalFires)
{
    int resumes = 0;
    {
        Emitter emitter;
        EXPECT_TRUE(test::runTask(waitWhileEmittingTwice(&emitter, &resumes)));
        // Later turns of the loop bring no second resumption (the waiter's frame is gone by now).
        test::spinUntil([] { return false; }, 50ms);
    }
    EXPECT_EQ(resumes, 1);
}

TEST(NextSignal, TimeOutAndASenderThatGoesAwayGiveFalse)
{
    Emitter quiet;
    EXPECT_FALSE(test::runTask(nextSignal(&quiet, &Emitter::ping, 20ms)));

    auto *doomed = new Emitter;
    QTimer::singleShot(10, doomed, [doomed] { doomed->deleteLater(); });
    EXPECT_FALSE(test::runTask(nextSignal(doomed, &Emitter::ping, 5s)));
}

} // namespace
} // namespace vesk

#include "next_signal_test.moc"
