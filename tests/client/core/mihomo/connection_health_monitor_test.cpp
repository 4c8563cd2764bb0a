/*
 * Drives ConnectionHealthMonitor with scripted checks and repairs on a clock moved by hand, to pin
 * down when it tolerates a failure, repairs it or gives up. The fixture's callbacks take each
 * outcome from the front of a script, count the calls and collect the error texts. The constructor
 * already starts the monitor, so a test fills its scripts before it first moves the clock.
 * Coroutines go on only when the event loop runs, which is why each move is followed by event
 * processing.
 */
#include "client/core/async/clock.h"
#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/health/connection_health_monitor.h"
#include "client/core/mihomo/state/mihomo_errors.h"

#include "tests/support/run_task.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace vesk {
namespace {

using namespace std::chrono_literals;

std::exception_ptr controllerDown()
{
    return std::make_exception_ptr(MihomoApiException(QStringLiteral("connection refused")));
}
std::exception_ptr egressDown()
{
    return std::make_exception_ptr(ConnectionEgressException(QStringLiteral("egress")));
}

// A monitor over scripted checks and repairs: each call takes the next outcome (nullptr passes; an empty
// script passes).
class MonitorTest : public ::testing::Test {
protected:
    MonitorTest()
    {
        ConnectionHealthMonitor::Options options;
        options.clock = &m_clock;
        options.check = [this]() -> QCoro::Task<> {
            // Counted before the optional wait, so the number covers checks that have begun, not
            // only those that have ended.
            ++checks;
            if (checkWaits) {
                co_await m_clock.sleep(1s);
            }
            co_await outcome(checkScript);
        };
        options.recover = [this](std::exception_ptr, ConnectionHealthMonitor::IsCurrent isCurrent) -> QCoro::Task<> {
            ++repairs;
            if (repairWaits) {
                co_await m_clock.sleep(1s);
                // Asked only after the wait, so that a stop() made during that second is visible
                // here. A repair that is no longer current leaves without using up an outcome.
                repairSawCurrent = isCurrent();
                if (!repairSawCurrent) {
                    co_return;
                }
            }
            co_await outcome(repairScript);
        };
        options.onFailure = [this](std::exception_ptr failure) { failures << errorText(failure); };
        options.onRecovered = [this] { ++recovered; };
        options.onFatal = [this](std::exception_ptr failure) -> QCoro::Task<> {
            fatal << errorText(failure);
            co_return;
        };
        m_monitor = std::make_unique<ConnectionHealthMonitor>(std::move(options));
        m_monitor->start();
    }

    static QCoro::Task<> outcome(std::deque<std::exception_ptr> &script)
    {
        if (script.empty()) {
            co_return;
        }
        const std::exception_ptr next = script.front();
        // Removed before the rethrow, so a failing outcome is used up as well and the next call
        // gets the next entry.
        script.pop_front();
        if (next) {
            std::rethrow_exception(next);
        }
    }

    // One period of the monitor; the scripted check ends before this returns.
    void tick()
    {
        advance(30s);
        // The clock alone does not finish a check; the event loop has to run until its coroutine
        // has ended.
        ASSERT_TRUE(test::spinUntil([this] { return !m_monitor->isChecking(); }));
    }

    // Moves the clock; its sleepers wake on the event loop.
    void advance(std::chrono::milliseconds by)
    {
        m_clock.advance(by);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    // Declared before the monitor, which keeps a pointer to it, so the clock is destroyed after
    // the monitor.
    ManualClock m_clock;
    std::unique_ptr<ConnectionHealthMonitor> m_monitor;
    std::deque<std::exception_ptr> checkScript;
    std::deque<std::exception_ptr> repairScript;
    bool repairWaits = false;
    bool checkWaits = false;
    std::optional<bool> repairSawCurrent;
    int checks = 0;
    int repairs = 0;
    int recovered = 0;
    QStringList failures;
    QStringList fatal;
};

TEST_F(MonitorTest, ASingleFailureIsToleratedWithoutRepair)
{
    checkScript = { controllerDown(), nullptr };
    advance(29s);
    EXPECT_EQ(checks, 0); // the first check waits one whole period
    advance(1s);
    ASSERT_TRUE(test::spinUntil([this] { return !m_monitor->isChecking(); }));
    EXPECT_EQ(failures, QStringList { QStringLiteral("MihomoException: connection refused") });
    EXPECT_EQ(m_monitor->consecutiveFailures(), 1);
    tick();
    EXPECT_EQ(repairs, 0);
    EXPECT_EQ(recovered, 1);
    EXPECT_EQ(m_monitor->consecutiveFailures(), 0);
}

TEST_F(MonitorTest, RepairsFromTheSecondFailureOnAndGivesUpAfterTheThirdFailedRepair)
{
    // More failures than the test uses up, because a check with an empty script would pass and
    // reset the count.
    for (int i = 0; i < 20; ++i) {
        checkScript.push_back(controllerDown());
    }
    repairScript = { std::make_exception_ptr(StateError(QStringLiteral("repair 1"))),
        std::make_exception_ptr(StateError(QStringLiteral("repair 2"))),
        std::make_exception_ptr(StateError(QStringLiteral("repair 3"))) };
    tick();
    EXPECT_EQ(repairs, 0);
    tick();
    EXPECT_EQ(repairs, 1);
    EXPECT_EQ(failures.last(), QStringLiteral("Bad state: repair 1"));

    // Within the 10 s back-off after the first failed repair a check does not repair.
    test::runTask(m_monitor->checkNow());
    EXPECT_EQ(repairs, 1);

    // The 30 s of a tick outlast the back-off, so this failure is repaired again.
    tick();
    EXPECT_EQ(repairs, 2);
    EXPECT_TRUE(fatal.isEmpty());
    tick();
    EXPECT_EQ(repairs, 3);
    EXPECT_EQ(fatal, QStringList { QStringLiteral("Bad state: repair 3") });
    EXPECT_FALSE(m_monitor->isRunning());

    const int checksAtEnd = checks;
    // The clock moves a whole period further, yet a monitor that gave up must not check again.
    tick();
    EXPECT_EQ(checks, checksAtEnd);
}

TEST_F(MonitorTest, ASuccessfulRepairIsConfirmedByASecondCheck)
{
    // The first failure is tolerated and the second starts a repair, which passes because its
    // script is empty. The third outcome belongs to the confirming check, making three checks in
    // two ticks.
    checkScript = { controllerDown(), controllerDown(), nullptr };
    tick();
    tick();
    EXPECT_EQ(repairs, 1);
    EXPECT_EQ(checks, 3);
    EXPECT_EQ(recovered, 1);
    EXPECT_EQ(m_monitor->recoveryAttempts(), 0);
    EXPECT_TRUE(m_monitor->isRunning());
}

TEST_F(MonitorTest, AnEndedCoreIsRepairedAtItsFirstFailure)
{
    checkScript = { std::make_exception_ptr(CoreExitedException(QStringLiteral("core ended"))), nullptr };
    test::runTask(m_monitor->checkNow());
    EXPECT_EQ(failures, QStringList { QStringLiteral("core ended") });
    EXPECT_EQ(repairs, 1);
    EXPECT_EQ(recovered, 1);
    // The failed check and the one confirming the repair, both within a single checkNow() and
    // without moving the clock.
    EXPECT_EQ(checks, 2);
}

TEST_F(MonitorTest, ACheckAtOnceDuringARunningCheckRunsAnotherAfterIt)
{
    checkWaits = true;
    advance(30s); // the period's check begins and waits
    ASSERT_TRUE(m_monitor->isChecking());
    bool done = false;
    // The lambda needs a name that outlives the wait: a resumed coroutine still reads its captures
    // from the lambda object.
    auto checking = [this, &done]() -> QCoro::Task<> {
        co_await m_monitor->checkAtOnce();
        done = true;
    };
    QCoro::Task<> task = checking();
    // The running check began at 30 s and ends at 31 s. The requested one starts then and sleeps
    // until 32 s, so the caller must still be waiting after this step.
    advance(1s);
    ASSERT_TRUE(test::spinUntil([this] { return checks == 2; }));
    EXPECT_FALSE(done);
    advance(1s);
    ASSERT_TRUE(test::spinUntil([&done] { return done; }));
    EXPECT_EQ(checks, 2);

    // While stopped it checks nothing.
    test::runTask(m_monitor->stop());
    test::runTask(m_monitor->checkAtOnce());
    EXPECT_EQ(checks, 2);
}

TEST_F(MonitorTest, AnUnrecoverableFailureEndsAtOnce)
{
    // With false as its second argument the exception ends the monitor at the first failure,
    // without a repair.
    checkScript = { std::make_exception_ptr(ConnectionHealthException(QStringLiteral("foreign proxy"), false)) };
    tick();
    EXPECT_EQ(repairs, 0);
    EXPECT_EQ(fatal, QStringList { QStringLiteral("foreign proxy") });
    EXPECT_FALSE(m_monitor->isRunning());
}

TEST_F(MonitorTest, EgressFailuresAreNeverRepairedAndEndTheConnectionAfterTheirGrace)
{
    // A passed check and another kind of failure each start the grace afresh.
    checkScript = { egressDown(), egressDown(), nullptr, egressDown(), egressDown(), controllerDown(), egressDown(),
        egressDown(), egressDown(), egressDown(), egressDown() };
    // Ticks fall at 30 s, 60 s and so on. A grace counted from the first failure would run out at
    // 150 s, but the pass at 90 s and the other failure at 180 s restart it. The last run begins
    // at 210 s, so at 300 s only 90 s have gone by.
    for (int i = 0; i < 10; ++i) {
        tick();
    }
    EXPECT_TRUE(fatal.isEmpty());
    EXPECT_EQ(repairs, 0);
    tick(); // 120 s after the first of the last run of egress failures
    EXPECT_EQ(fatal, QStringList { QStringLiteral("egress") });
    EXPECT_EQ(repairs, 0);
}

TEST_F(MonitorTest, StopSilencesARepairInFlightAndWaitsForIt)
{
    checkScript = { controllerDown(), controllerDown() };
    repairWaits = true;
    tick();
    // Not tick(), which would wait in vain for the check to end: the repair sleeps until the clock
    // moves again.
    advance(30s); // the second failure starts a repair that waits
    ASSERT_TRUE(m_monitor->isChecking());
    bool stopped = false;
    auto stopping = [this, &stopped]() -> QCoro::Task<> {
        co_await m_monitor->stop();
        stopped = true;
    };
    QCoro::Task<> stopTask = stopping();
    EXPECT_FALSE(stopped);
    advance(1s);
    ASSERT_TRUE(test::spinUntil([&stopped] { return stopped; }));
    EXPECT_EQ(repairSawCurrent, false);
    EXPECT_EQ(checks, 2); // no confirming check after a silenced repair
    EXPECT_EQ(recovered, 0);
    // Only the two failed checks were reported; the silenced repair adds nothing.
    EXPECT_EQ(failures.size(), 2);
    EXPECT_TRUE(fatal.isEmpty());
}

} // namespace
} // namespace vesk
