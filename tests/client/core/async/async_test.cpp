/*
 * Exercises the coroutine helpers for time limits, shared runs, ordered queues and manual time,
 * and then the container that creates and disposes app state. Small timed tasks play the work, and
 * runTask or spinUntil drives the event loop until a result or a flag appears. Coroutines that
 * write to a test's local variables must end before that test returns, so the tests wait for them
 * even when the result no longer matters.
 */
#include "client/core/async/clock.h"
#include "client/core/async/serial_queue.h"
#include "client/core/async/shared_task.h"
#include "client/core/async/with_timeout.h"
#include "client/core/state/provider_container.h"
#include "tests/support/run_task.h"

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace vesk {
namespace {

// The flag is set just before the value is returned, so a test can see that the task ran to its
// end after its caller stopped waiting.
QCoro::Task<int> valueAfter(std::chrono::milliseconds delay, int value, bool *finished = nullptr)
{
    co_await QCoro::sleepFor(delay);
    if (finished) {
        *finished = true;
    }
    co_return value;
}

QCoro::Task<int> failAfter(std::chrono::milliseconds delay)
{
    co_await QCoro::sleepFor(delay);
    throw FormatError(QStringLiteral("broken"));
}

TEST(WithTimeout, PassesResultAndErrorThrough)
{
    const int value = test::runTask(withTimeout(valueAfter(5ms, 7), 2s));
    EXPECT_EQ(value, 7);
    EXPECT_THROW(test::runTask(withTimeout(failAfter(5ms), 2s)), FormatError);
}

// The time limit ends the wait, not the work: the caller gets TimeoutError after 20 ms while the
// task sleeps on to 200 ms.
TEST(WithTimeout, FailsOnTimeOutButLetsTheTaskRunOn)
{
    bool finished = false;
    EXPECT_THROW(test::runTask(withTimeout(valueAfter(200ms, 1, &finished), 20ms)), TimeoutError);
    EXPECT_FALSE(finished);
    // Also needed for memory: the task writes to the local flag, so the test may not return before
    // that has happened.
    EXPECT_TRUE(test::spinUntil([&] { return finished; }));
}

TEST(SharedTask, ConcurrentCallersShareOneRun)
{
    SharedTask<int> single;
    int starts = 0;
    auto start = [&]() -> QCoro::Task<int> {
        // The number of starts is also the value returned, so equal results of 1 prove that both
        // callers got the same run.
        ++starts;
        return valueAfter(30ms, starts);
    };
    auto a = single.run(start);
    auto b = single.run(start);
    EXPECT_EQ(test::runTask(std::move(a)), 1);
    EXPECT_EQ(test::runTask(std::move(b)), 1);
    EXPECT_EQ(test::runTask(single.run(start)), 2); // the first run had finished: a new one starts
}

// Watches the captures of the run below from outside them: a capture read after they are gone is what
// the test must catch, so the run only reads them once it has seen they are still there.
std::weak_ptr<int> g_capture;

TEST(SharedTask, ARunStartedFromATemporaryLambdaKeepsItsCapturesToTheEnd)
{
    SharedTask<int> single;
    auto capture = std::make_shared<int>(7);
    g_capture = capture;
    // The caller's lambda is a temporary, as where a state starts its one run: gone once `run` returns.
    auto running = single.run([capture]() -> QCoro::Task<int> {
        co_await QCoro::sleepFor(5ms);
        co_return g_capture.expired() ? -1 : *capture;
    });
    // From here on only the run's copy of the lambda keeps the value alive. If that were gone too,
    // the weak pointer would be expired and the result -1.
    capture.reset();
    EXPECT_EQ(test::runTask(std::move(running)), 7);
    EXPECT_TRUE(g_capture.expired()); // and let go once the run ended
}

TEST(SharedFuture, EveryWaiterGetsTheWholeValue)
{
    SharedFuture<QString> future([]() -> QCoro::Task<QString> {
        co_await QCoro::sleepFor(5ms);
        co_return QStringLiteral("device-id");
    }());
    auto first = future.wait();
    auto second = future.wait();
    EXPECT_EQ(test::runTask(std::move(first)), QStringLiteral("device-id"));
    EXPECT_EQ(test::runTask(std::move(second)), QStringLiteral("device-id"));
    // A wait that begins after the value arrived gets it too, and the earlier waiters have not
    // moved it away.
    EXPECT_EQ(test::runTask(future.wait()), QStringLiteral("device-id"));
}

// The first step is the slowest, 40 ms against 1 ms, so starting them side by side would record 2
// and 3 before 1. The second step throws, and the third must run all the same.
TEST(SerialQueue, RunsInOrderAndSurvivesFailures)
{
    SerialQueue queue;
    std::vector<int> order;
    auto step = [&](int id, std::chrono::milliseconds delay, bool fail) {
        return queue.enqueue<int>([&order, id, delay, fail]() -> QCoro::Task<int> {
            co_await QCoro::sleepFor(delay);
            order.push_back(id);
            if (fail) {
                throw StateError(QStringLiteral("step failed"));
            }
            co_return id;
        });
    };
    auto first = step(1, 40ms, false);
    auto second = step(2, 1ms, true);
    auto third = step(3, 1ms, false);
    // Waited for in reverse: the queue moves on by itself, and a failure is kept for whoever waits
    // for that step later.
    EXPECT_EQ(test::runTask(third.wait()), 3);
    EXPECT_THROW(test::runTask(second.wait()), StateError);
    EXPECT_EQ(test::runTask(first.wait()), 1);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ManualClock, SleepEndsOnlyWhenAdvancedPastDeadline)
{
    ManualClock clock;
    bool woke = false;
    // The clock and flag are parameters, not captures: a coroutine's frame keeps its parameters,
    // but a temporary lambda's captures are gone after this statement.
    auto sleeper = [](ManualClock &c, bool &flag) -> QCoro::Task<> {
        co_await c.sleep(30s);
        flag = true;
    }(clock, woke);
    clock.advance(29s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(woke);
    // 29 s and 1 s make exactly the 30 s deadline, so reaching it is enough to wake the sleeper.
    clock.advance(1s);
    EXPECT_TRUE(test::spinUntil([&] { return woke; }));
}

struct Recorder {
    std::vector<QString> *log;
    QString name;
    // Found and called by the container when it is disposed; the log then shows the order.
    void dispose() { log->push_back(name); }
};

TEST(ProviderContainer, CreatesOnceAndDisposesInReverseOrder)
{
    std::vector<QString> disposed;
    int created = 0;
    const Provider<Recorder> first{"first", [&](ProviderContainer &) {
        ++created;
        return std::make_shared<Recorder>(Recorder{&disposed, QStringLiteral("first")});
    }};
    const Provider<Recorder> second{"second", [&](ProviderContainer &c) {
        // Reading the first provider while the second is being created puts the first earlier in
        // the creation order, so it is disposed last and a user never outlives what it uses.
        c.read(first);
        return std::make_shared<Recorder>(Recorder{&disposed, QStringLiteral("second")});
    }};
    ProviderContainer container;
    auto b = container.read(second);
    EXPECT_EQ(container.read(first).get(), container.read(first).get());
    EXPECT_EQ(created, 1);
    container.dispose();
    EXPECT_EQ(disposed, (std::vector<QString>{QStringLiteral("second"), QStringLiteral("first")}));
    // A disposed container refuses reads instead of creating the value again.
    EXPECT_THROW(container.read(first), StateError);
}

TEST(ProviderContainer, FailedCreationIsNotCached)
{
    int attempts = 0;
    const Provider<int> flaky{"flaky", [&](ProviderContainer &) -> std::shared_ptr<int> {
        // The first creation throws. The second read must call the function again and get 5, so no
        // failure and no empty value may have been stored.
        if (++attempts == 1) {
            throw StateError(QStringLiteral("box not open"));
        }
        return std::make_shared<int>(5);
    }};
    ProviderContainer container;
    EXPECT_THROW(container.read(flaky), StateError);
    EXPECT_EQ(*container.read(flaky), 5);
}

} // namespace
} // namespace vesk
