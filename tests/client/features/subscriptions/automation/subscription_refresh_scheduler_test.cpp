/*
 * Drives SubscriptionRefreshScheduler with a list, a refresh function and a clock that the tests
 * control, so due times, back-off, activity and disposal are checked without a network. A test
 * fills m_entries, calls make() and then ticks or starts the scheduler. The outcome is read from
 * m_listings and m_refreshed, which the two callbacks update before they can throw or suspend.
 * make() has to run before m_scheduler is used, and m_clock.advance() moves the time on which
 * entries become due.
 */
#include "client/core/async/clock.h"
#include "client/core/errors/app_exception.h"
#include "client/features/subscriptions/automation/subscription_refresh_scheduler.h"
#include "tests/support/run_task.h"

#include <QTimer>

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#include <chrono>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;

// A scheduler over a list the test edits, a refresh that can be made to fail, and a manual clock.
class SchedulerFixture : public ::testing::Test {
protected:
    SubscriptionRefreshScheduler &make()
    {
        SubscriptionRefreshScheduler::EntriesFunction entries
            = [this]() -> QCoro::Task<std::vector<SubscriptionRefreshEntry>> {
            ++m_listings;
            if (m_listFails) {
                throw StateError(u"groups unavailable"_s);
            }
            // N.B. QCoro moves what co_return names: hand out a copy of the list.
            std::vector<SubscriptionRefreshEntry> copy = m_entries;
            co_return copy;
        };
        SubscriptionRefreshScheduler::RefreshFunction refresh = [this](QString id) -> QCoro::Task<> {
            // Recorded before the hold and the failure, so m_refreshed counts attempts, not
            // successes.
            m_refreshed.push_back(id);
            if (m_hold) {
                // Holds the refresh open for 50 ms of real time, so a test can act while a pass is
                // still running.
                QTimer timer;
                timer.setSingleShot(true);
                timer.start(50);
                co_await timer;
            }
            if (m_failing) {
                throw StateError(u"download failed"_s);
            }
            co_return;
        };
        m_scheduler = std::make_unique<SubscriptionRefreshScheduler>(std::move(entries), std::move(refresh), m_clock);
        return *m_scheduler;
    }

    // The age is counted back from the manual clock's present: 3600s with an interval of 3600 is
    // due exactly now. Without an age updatedAt stays empty, which means never updated.
    SubscriptionRefreshEntry entry(const QString &id, qint64 interval, std::optional<std::chrono::seconds> age)
    {
        SubscriptionRefreshEntry e { id, interval, std::nullopt };
        if (age) {
            e.updatedAt = m_clock.nowUtc().addSecs(-age->count());
        }
        return e;
    }

    ManualClock m_clock;
    std::vector<SubscriptionRefreshEntry> m_entries;
    std::vector<QString> m_refreshed;
    int m_listings = 0;
    bool m_failing = false;
    bool m_listFails = false;
    bool m_hold = false;
    // Declared last, so it is destroyed first: its callbacks reach the other members through this.
    std::unique_ptr<SubscriptionRefreshScheduler> m_scheduler;
};

TEST_F(SchedulerFixture, RefreshesOnlyDueEntriesInOrder)
{
    m_entries = {
        entry(u"1"_s, 3600, std::nullopt), // never updated: due
        entry(u"2"_s, 0, std::nullopt), // interval 0: never
        entry(u"3"_s, 3600, 3600s), // exactly one interval ago: due
        entry(u"4"_s, 3600, 3599s), // not yet
        entry(u"5"_s, -5, std::nullopt), // a negative interval: never
    };
    runTask(make().tick());
    EXPECT_EQ(m_refreshed, (std::vector<QString> { u"1"_s, u"3"_s }));

    // After a success the next try waits a full interval, whatever the entry's own update time says.
    m_refreshed.clear();
    // Entry 4 is now 3599 + 3599 = 7198 seconds old and due. Entries 1 and 3 were refreshed 3599
    // seconds ago and wait one more second, though their updatedAt is unchanged.
    m_clock.advance(3599s);
    runTask(m_scheduler->tick());
    EXPECT_EQ(m_refreshed, std::vector<QString> { u"4"_s });
    m_refreshed.clear();
    m_clock.advance(1s);
    runTask(m_scheduler->tick());
    EXPECT_EQ(m_refreshed, (std::vector<QString> { u"1"_s, u"3"_s }));
}

TEST_F(SchedulerFixture, BacksOffAfterFailuresInARowAndResetsOnSuccess)
{
    m_entries = { entry(u"7"_s, 60, std::nullopt) };
    m_failing = true;
    make();
    // The wait after each failure in a row; the second 30min shows that the wait stops growing
    // there.
    const std::vector<std::chrono::minutes> waits { 1min, 2min, 5min, 15min, 30min, 30min };
    for (const std::chrono::minutes wait : waits) {
        const size_t before = m_refreshed.size();
        runTask(m_scheduler->tick());
        ASSERT_EQ(m_refreshed.size(), before + 1);
        // One second short of the wait nothing may run. The last second is added below, so the
        // retry is the first tick of the next round.
        m_clock.advance(wait - 1s);
        runTask(m_scheduler->tick());
        EXPECT_EQ(m_refreshed.size(), before + 1) << "retried before " << wait.count() << " minutes";
        m_clock.advance(1s);
    }
    m_failing = false;
    runTask(m_scheduler->tick());
    m_failing = true;
    m_clock.advance(60s);
    runTask(m_scheduler->tick()); // the first failure after a success waits one minute again
    // Counted after the new failure. Had the success not reset the row, the wait would still be 30
    // minutes and the tick below would refresh nothing.
    const size_t before = m_refreshed.size();
    m_clock.advance(60s);
    runTask(m_scheduler->tick());
    EXPECT_EQ(m_refreshed.size(), before + 1);
}

TEST_F(SchedulerFixture, StartedSchedulerRefreshesOnItsIntervalAsTheClockMoves)
{
    m_entries = { entry(u"1"_s, 300, std::nullopt) };
    make().start();
    ASSERT_TRUE(test::spinUntil([this] { return m_refreshed.size() == 1; }));
    for (int minute = 1; minute <= 4; ++minute) {
        m_clock.advance(60s);
        // Waits for each minute's listing before the clock moves again, so no minute is skipped.
        // After four minutes 240 of the 300 seconds have passed.
        ASSERT_TRUE(test::spinUntil([this, minute] { return m_listings == minute + 1; }));
    }
    EXPECT_EQ(m_refreshed.size(), 1u);
    m_clock.advance(60s); // five minutes after the refresh
    ASSERT_TRUE(test::spinUntil([this] { return m_refreshed.size() == 2; }));
}

TEST_F(SchedulerFixture, NothingWhileInactiveAndATickAtOnceWhenActiveAgain)
{
    m_entries = { entry(u"1"_s, 60, std::nullopt), entry(u"2"_s, 60, std::nullopt) };
    make().setActive(false);
    runTask(m_scheduler->tick());
    EXPECT_EQ(m_listings, 0);
    EXPECT_TRUE(m_refreshed.empty());

    m_scheduler->setActive(true);
    ASSERT_TRUE(test::spinUntil([this] { return m_refreshed.size() == 2; }));

    // Made inactive while a pass runs: the pass stops before its next entry.
    m_hold = true;
    m_clock.advance(60s);
    // The third refresh is entry 1, held by its timer. Entry 2 is due as well, so a pass that went
    // on would bring the count to 4.
    QCoro::Task<> pass = m_scheduler->tick();
    ASSERT_TRUE(test::spinUntil([this] { return m_refreshed.size() == 3; }));
    m_scheduler->setActive(false);
    runTask(std::move(pass));
    EXPECT_EQ(m_refreshed.size(), 3u);
}

TEST_F(SchedulerFixture, OverlappingTicksShareOnePassAndAFailingListEndsItQuietly)
{
    m_entries = { entry(u"1"_s, 60, std::nullopt) };
    m_hold = true;
    make();
    QCoro::Task<> first = m_scheduler->tick();
    // The first pass is still inside its held refresh here, so this call joins it instead of
    // listing again.
    QCoro::Task<> second = m_scheduler->tick();
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_EQ(m_listings, 1);
    EXPECT_EQ(m_refreshed.size(), 1u);

    m_listFails = true;
    // Makes the entry due again, so only the failing list can be what prevents a second refresh.
    m_clock.advance(60s);
    EXPECT_NO_THROW(runTask(m_scheduler->tick()));
    EXPECT_EQ(m_refreshed.size(), 1u);
}

TEST_F(SchedulerFixture, DisposedSchedulerDoesNothing)
{
    m_entries = { entry(u"1"_s, 60, std::nullopt) };
    make().dispose();
    m_scheduler->start();
    runTask(m_scheduler->tick());
    m_scheduler->setActive(true);
    // Gives queued work a chance to run; otherwise a late listing would go unseen.
    QCoreApplication::processEvents();
    EXPECT_EQ(m_listings, 0);
}

} // namespace
} // namespace vesk
