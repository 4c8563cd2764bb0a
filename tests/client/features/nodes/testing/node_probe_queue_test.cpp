/*
 * Drives forEachNodeProbe with actions that hang until the test lets them go, and checks its limit
 * of ten, its start order and how it passes on a failure. gatedAction writes into a Recorder when
 * an action starts and ends, and waits on a Gate in between. A test starts the queue, ends chosen
 * items one at a time with releaseAndWait, and only then awaits the queue's task for its result or
 * exception.
 */
#include "client/features/nodes/testing/node_probe_queue.h"
#include "tests/support/run_task.h"

#include <QObject>

#include <QCoro/QCoroSignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace vesk {
namespace {

using test::runTask;

// Actions wait here until the test releases their item, so the test decides the order of completion.
class Gate : public QObject {
    Q_OBJECT
public:
    void release(int item, bool fail = false)
    {
        // Set before the signal, since a resumed action reads failing() to learn how to end. -1
        // matches no item, as items count from 0.
        m_failing = fail ? item : -1;
        Q_EMIT released(item);
    }
    int failing() const { return m_failing; }

Q_SIGNALS:
    void released(int item);

private:
    int m_failing = -1;
};

// `ended` counts failed and successful actions alike, `finished` lists only the successful ones.
struct Recorder {
    std::vector<int> started;
    std::vector<int> finished;
    int running = 0;
    int mostRunning = 0;
    int ended = 0;
};

// Lets `item` end (failing or not) and runs the event loop until it has: signal waits resume later.
void releaseAndWait(Gate &gate, Recorder &recorder, int item, bool fail = false)
{
    // Read before the release, so an action that ends during the emit is counted too.
    const int before = recorder.ended;
    gate.release(item, fail);
    ASSERT_TRUE(test::spinUntil([&recorder, before] { return recorder.ended > before; }));
}

std::function<QCoro::Task<>(const int &)> gatedAction(Gate &gate, Recorder &recorder)
{
    // The outer lambda is no coroutine: it passes its captures as arguments to an inner one
    // without captures. The coroutine frame then holds its own copy of `item` and does not depend
    // on the closure staying alive.
    return [&gate, &recorder](const int &item) -> QCoro::Task<> {
        return [](Gate &gate, Recorder &recorder, int item) -> QCoro::Task<> {
            recorder.started.push_back(item);
            recorder.mostRunning = std::max(recorder.mostRunning, ++recorder.running);
            // One release wakes all the waiting actions; those whose item was not meant go back to
            // waiting.
            while (true) {
                const int released = co_await qCoro(&gate, &Gate::released);
                if (released == item) {
                    break;
                }
            }
            --recorder.running;
            ++recorder.ended;
            if (gate.failing() == item) {
                throw std::runtime_error("probe " + std::to_string(item) + " failed");
            }
            recorder.finished.push_back(item);
        }(gate, recorder, item);
    };
}

std::vector<int> range(int count)
{
    std::vector<int> items(static_cast<std::size_t>(count));
    std::iota(items.begin(), items.end(), 0);
    return items;
}

TEST(NodeProbeQueue, RunsAtMostTenInListOrderAndTakesEachItemOnce)
{
    // 3 stays under the limit, 25 goes over it.
    for (const int count : { 3, 25 }) {
        SCOPED_TRACE(count);
        Gate gate;
        Recorder recorder;
        auto queue = forEachNodeProbe(range(count), gatedAction(gate, recorder));
        // The actions have started although nothing awaited the queue yet: 3 of 3, or 10 of 25.
        EXPECT_EQ(recorder.mostRunning, std::min(count, 10));
        // The latest started action ends first; its worker then takes the next item of the list.
        while (recorder.finished.size() < static_cast<std::size_t>(count)) {
            // The last unfinished entry of `started` wins. With 25 items 9 ends first, then 10,
            // and so on up to 24, and after that 8 down to 0.
            int latest = -1;
            for (const int item : recorder.started) {
                if (std::find(recorder.finished.begin(), recorder.finished.end(), item) == recorder.finished.end()) {
                    latest = item;
                }
            }
            ASSERT_NE(latest, -1);
            releaseAndWait(gate, recorder, latest);
        }
        runTask(std::move(queue));
        EXPECT_EQ(recorder.started, range(count));
        EXPECT_LE(recorder.mostRunning, 10);
        // The items ended out of order by design, so a sorted copy is compared.
        std::vector<int> finished = recorder.finished;
        std::sort(finished.begin(), finished.end());
        EXPECT_EQ(finished, range(count));
    }
}

TEST(NodeProbeQueue, EmptyListFinishesAtOnce)
{
    int calls = 0;
    // The item type is given explicitly because it cannot be deduced from `{}`.
    runTask(forEachNodeProbe<int>({}, [&calls](const int &) -> QCoro::Task<> {
        ++calls;
        co_return;
    }));
    EXPECT_EQ(calls, 0);
}

TEST(NodeProbeQueue, FailureStopsTakingItemsAndIsPassedOnAfterTheRunningOnesEnd)
{
    Gate gate;
    Recorder recorder;
    auto queue = forEachNodeProbe(range(25), gatedAction(gate, recorder));
    ASSERT_EQ(recorder.started, range(10));

    releaseAndWait(gate, recorder, 4, true);
    // The other running actions end normally; nothing new starts.
    for (const int item : range(10)) {
        if (item != 4) {
            releaseAndWait(gate, recorder, item);
        }
    }
    EXPECT_EQ(recorder.started, range(10));
    // Ten started and one threw before it reached `finished`.
    EXPECT_EQ(recorder.finished.size(), 9u);
    try {
        // The stored exception comes out only here, when the task is awaited.
        runTask(std::move(queue));
        ADD_FAILURE() << "the queue did not fail";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "probe 4 failed");
    }
}

} // namespace
} // namespace vesk

#include "node_probe_queue_test.moc"
