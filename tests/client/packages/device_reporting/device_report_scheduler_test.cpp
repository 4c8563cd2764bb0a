/*
 * Drives the report scheduler through its start, success, failure, time limit and disposal, with
 * the clock, the random number, the storage and the sender all under the test's control. make()
 * wires the scheduler to the fixture: it loads from m_stored, appends each saved schedule to
 * m_saved and sends through m_sender. A test sets the random value and the outcomes first, then
 * calls start() and moves the clock, because delays are drawn from the value current at that
 * moment. The fixture has to outlive the scheduler, whose callbacks point into it.
 */
#include "client/core/async/clock.h"
#include "client/packages/device_reporting/device_report_scheduler.h"
#include "tests/support/run_task.h"

#include <QCoro/QCoroSignal>

#include <gtest/gtest.h>

#include <deque>

namespace vesk {
namespace {

using namespace std::chrono_literals;

constexpr qint64 kMinute = 60'000;
constexpr qint64 kHour = 60 * kMinute;

// A sender whose outcomes the test lines up; a send with no outcome queued hangs.
class ScriptedSender : public QObject {
    Q_OBJECT
public:
    std::deque<bool> outcomes;
    int sent = 0;

    QCoro::Task<> send()
    {
        ++sent;
        if (outcomes.empty()) {
            // With nothing queued the send stays suspended here until a test emits never(). It
            // then reads the queue, so an outcome must be queued before the signal is emitted.
            co_await qCoro(this, &ScriptedSender::never);
        }
        // Each send uses up one outcome, so the queue's order is the order of the reports.
        const bool ok = outcomes.front();
        outcomes.pop_front();
        if (!ok) {
            throw std::runtime_error("report refused");
        }
    }
Q_SIGNALS:
    void never();
};

class SchedulerTest : public ::testing::Test {
protected:
    // The send limit runs in real time, not on m_clock, so the long default keeps it out of the
    // way of tests that do not set it.
    std::unique_ptr<DeviceReportScheduler> make(std::optional<Json> stored, std::chrono::milliseconds sendLimit = 45s)
    {
        m_stored = std::move(stored);
        return std::make_unique<DeviceReportScheduler>([this]() { return m_stored; },
            [this](Json schedule) -> QCoro::Task<> {
                m_saved.push_back(schedule);
                co_return;
            },
            [this]() { return m_sender.send(); }, m_clock, [this]() { return m_random; }, sendLimit);
    }

    qint64 now() const { return m_clock.nowUtc().toMSecsSinceEpoch(); }
    qint64 dueIn(const DeviceReportScheduler &scheduler) const
    {
        return scheduler.dueTime()->toMSecsSinceEpoch() - now();
    }
    // Moving the clock makes a report due; processing events then lets the scheduler's pending
    // work run before the test looks at the result.
    void advance(qint64 ms)
    {
        m_clock.advance(std::chrono::milliseconds(ms));
        QCoreApplication::processEvents();
    }

    ManualClock m_clock;
    ScriptedSender m_sender;
    // The scheduler asks for this value through a callback, so a test can change it between draws.
    // At 0.5 the first report is due after 30 seconds, half of the one-minute range.
    double m_random = 0.5;
    std::optional<Json> m_stored;
    std::vector<Json> m_saved;
};

TEST_F(SchedulerTest, AFreshInstallationReportsWithinAMinuteAndThenInFourToEightHours)
{
    m_random = 0.25;
    auto scheduler = make(std::nullopt);
    scheduler->start();
    EXPECT_EQ(dueIn(*scheduler), 15'000);
    // The drawn time is saved at start, before anything has been sent.
    ASSERT_EQ(m_saved.size(), 1u);
    EXPECT_EQ(m_saved[0]["next_at_ms"].get<qint64>(), now() + 15'000);
    EXPECT_EQ(m_saved[0]["failures"].get<int>(), 0);

    m_sender.outcomes = { true };
    // One millisecond short of the due time nothing may go out; the next millisecond triggers the
    // send.
    advance(14'999);
    EXPECT_EQ(m_sender.sent, 0);
    advance(1);
    EXPECT_EQ(m_sender.sent, 1);
    // 0.25 * 2/3 + 2/3 of six hours: five hours.
    EXPECT_EQ(dueIn(*scheduler), 5 * kHour);
    EXPECT_EQ(m_saved.back()["failures"].get<int>(), 0);
    EXPECT_EQ(m_saved.back()["next_at_ms"].get<qint64>(), now() + 5 * kHour);
}

TEST_F(SchedulerTest, ARestoredScheduleIsKeptOnlyWhenItLiesWithinEightHours)
{
    const qint64 start = now();
    struct Case {
        qint64 offset;
        bool kept;
    };
    // The clock stands still in this loop, so the offsets are exact: eight hours ahead is still
    // kept, while nine hours ahead or a minute ago is thrown away.
    for (const Case c :
        { Case { 3 * kHour, true }, Case { 8 * kHour, true }, Case { 9 * kHour, false }, Case { -kMinute, false } }) {
        m_saved.clear();
        m_random = 0.5;
        Json stored = { { "next_at_ms", start + c.offset }, { "failures", 2 } };
        auto scheduler = make(stored);
        scheduler->start();
        EXPECT_EQ(scheduler->failures(), 2);
        if (c.kept) {
            EXPECT_EQ(dueIn(*scheduler), c.offset);
            // A kept schedule is not written back, since nothing in it changed.
            EXPECT_TRUE(m_saved.empty());
        } else {
            // Only the time is drawn anew, 0.5 of a minute; the failure count of 2 survives and is
            // saved with it.
            EXPECT_EQ(dueIn(*scheduler), 30'000) << c.offset;
            ASSERT_EQ(m_saved.size(), 1u);
            EXPECT_EQ(m_saved[0]["failures"].get<int>(), 2);
        }
        scheduler->dispose();
    }
}

TEST_F(SchedulerTest, AStoredFailureCountIsClampedAndAWrongShapeIsIgnoredKeyByKey)
{
    struct Case {
        Json stored;
        int failures;
    };
    // Counts are held to 0 to 6, so 9 becomes 6 and -2 becomes 0. An unreadable next_at_ms does
    // not cost the valid count beside it.
    const Case cases[] = {
        { { { "failures", 9 } }, 6 },
        { { { "failures", -2 } }, 0 },
        { { { "failures", "3" } }, 0 },
        { { { "next_at_ms", "soon" }, { "failures", 4 } }, 4 },
        { Json::array({ 1, 2 }), 0 },
    };
    for (const Case &c : cases) {
        auto scheduler = make(c.stored);
        scheduler->start();
        EXPECT_EQ(scheduler->failures(), c.failures) << c.stored.dump();
        EXPECT_TRUE(scheduler->dueTime().has_value());
        scheduler->dispose();
    }
    // A load that throws leaves a fresh schedule.
    auto scheduler
        = std::make_unique<DeviceReportScheduler>([]() -> std::optional<Json> { throw std::runtime_error("box gone"); },
            DeviceReportScheduler::Save(), [this]() { return m_sender.send(); }, m_clock, [] { return 0.0; });
    // The save function is empty here as well, so start() has to work with neither a load nor a
    // save. A random value of 0 makes the report due at once.
    scheduler->start();
    EXPECT_EQ(scheduler->failures(), 0);
    EXPECT_EQ(dueIn(*scheduler), 0);
    scheduler->dispose();
}

TEST_F(SchedulerTest, FailuresBackOffAndASuccessResetsTheCount)
{
    m_random = 0.5; // jitter factor 1.0
    auto scheduler = make(std::nullopt);
    // Three refusals double the wait from 15 to 30 to 60 minutes; the fourth report succeeds.
    m_sender.outcomes = { false, false, false, true };
    scheduler->start();
    advance(30'000);
    EXPECT_EQ(scheduler->failures(), 1);
    EXPECT_EQ(dueIn(*scheduler), 15 * kMinute);
    advance(15 * kMinute);
    EXPECT_EQ(scheduler->failures(), 2);
    EXPECT_EQ(dueIn(*scheduler), 30 * kMinute);
    advance(30 * kMinute);
    EXPECT_EQ(scheduler->failures(), 3);
    EXPECT_EQ(dueIn(*scheduler), 60 * kMinute);
    advance(60 * kMinute);
    EXPECT_EQ(m_sender.sent, 4);
    EXPECT_EQ(scheduler->failures(), 0);
    EXPECT_EQ(m_saved.back()["failures"].get<int>(), 0);
}

TEST_F(SchedulerTest, BackOffDelaysAreJitteredAndCappedAtSixHours)
{
    // Bases 15, 30, 60, 120, 240 minutes, then six hours; jitter 0.8 to 1.2; never above six hours.
    EXPECT_EQ(DeviceReportScheduler::failureDelayMs(1, 0.0), 12 * kMinute);
    EXPECT_EQ(DeviceReportScheduler::failureDelayMs(1, 1.0), 18 * kMinute);
    EXPECT_EQ(DeviceReportScheduler::failureDelayMs(5, 0.5), 240 * kMinute);
    // 240 minutes times 1.2 is 288, still below the cap of 360.
    EXPECT_EQ(DeviceReportScheduler::failureDelayMs(5, 1.0), 288 * kMinute);
    EXPECT_EQ(DeviceReportScheduler::failureDelayMs(9, 0.5), 6 * kHour);
    // The cap limits only the top: six hours times 0.8 gives 4.8 hours, while times 1.2 would give
    // 7.2 and is cut to six.
    EXPECT_EQ(DeviceReportScheduler::failureDelayMs(6, 0.0), qint64(4.8 * kHour));
    EXPECT_EQ(DeviceReportScheduler::failureDelayMs(6, 1.0), 6 * kHour);
    EXPECT_EQ(DeviceReportScheduler::successDelayMs(0.0), 4 * kHour);
    // This longest success delay equals the furthest time a restored schedule may have, so a
    // schedule saved after a success is not thrown away on the next start.
    EXPECT_EQ(DeviceReportScheduler::successDelayMs(1.0), 8 * kHour);
    EXPECT_EQ(DeviceReportScheduler::startDelayMs(1.0), kMinute);
}

TEST_F(SchedulerTest, AHangingReportCountsAsFailedAfterItsLimit)
{
    // A zero draw makes the report due at once, so processing events is enough to start it.
    m_random = 0.0;
    auto scheduler = make(std::nullopt, 30ms);
    scheduler->start();
    QCoreApplication::processEvents();
    EXPECT_EQ(m_sender.sent, 1);
    EXPECT_TRUE(scheduler->isSending());
    // The manual clock does not move here; the 30 ms limit passes in real time while the loop
    // spins.
    ASSERT_TRUE(test::spinUntil([&] { return !scheduler->isSending(); }));
    EXPECT_EQ(scheduler->failures(), 1);
    EXPECT_EQ(dueIn(*scheduler), 12 * kMinute);
}

TEST_F(SchedulerTest, DisposingStopsEverythingAndASecondStartDoesNothing)
{
    auto scheduler = make(std::nullopt);
    scheduler->start();
    scheduler->start();
    EXPECT_EQ(m_saved.size(), 1u);
    scheduler->dispose();
    // An hour is far beyond the first due time of 30 seconds, so a timer still alive would have
    // sent.
    advance(kHour);
    EXPECT_EQ(m_sender.sent, 0);

    // A report under way when disposed finishes, but nothing is saved or rescheduled after it.
    m_saved.clear();
    m_random = 0.0;
    auto other = make(std::nullopt);
    other->start();
    QCoreApplication::processEvents();
    ASSERT_TRUE(other->isSending());
    const auto due = other->dueTime();
    // Drops the schedule saved by start(), so the check below sees only saves made after disposal.
    m_saved.clear();
    other->dispose();
    m_sender.outcomes = { true };
    Q_EMIT m_sender.never();
    QCoreApplication::processEvents();
    EXPECT_FALSE(other->isSending());
    EXPECT_TRUE(m_saved.empty());
    EXPECT_EQ(other->dueTime(), due);
}

} // namespace
} // namespace vesk

#include "device_report_scheduler_test.moc"
