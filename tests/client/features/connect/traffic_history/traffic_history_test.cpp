/*
 * Drives a TrafficHistoryNotifier with traffic events, queued connection reports and a hand-moved
 * clock, and checks the MiB-per-second lists it publishes. An event makes the notifier call the
 * fixture's fetch(), which hands out the front of m_reports, or throws when none is left. The
 * growth between two readable reports becomes one sample, so a test queues its reports first and
 * then calls event() once for each. The last test checks average() and peak() on plain history
 * values, without a notifier.
 */
#include "client/core/async/clock.h"
#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/state/traffic_stats.h"
#include "client/core/mihomo/value_feed.h"
#include "client/features/connect/traffic_history/traffic_history.h"

#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// One connection of a report: its id, first chain, and counters.
Json connection(const char *id, const char *outbound, qint64 up, qint64 down)
{
    return Json { { "id", id }, { "metadata", Json::object() }, { "upload", up }, { "download", down },
        { "chains", Json::array({ outbound }) }, { "start", "2026-01-01T00:00:00Z" } };
}

// The totals stay 0, so a rate seen in these tests can only come from the counters of the
// connections.
Json report(std::vector<Json> connections)
{
    return Json { { "downloadTotal", 0 }, { "uploadTotal", 0 }, { "connections", Json(std::move(connections)) } };
}

// Samples are in MiB per second: a counter that grows by kMib within one second gives 1.0.
constexpr double kMib = 1048576.0;

// A notifier over a feed the test drives, a clock the test moves and reports the test hands out. A report
// is held back until the gate clock passes its wait, so a request can be kept in flight.
class TrafficHistoryTest : public ::testing::Test {
protected:
    TrafficHistoryTest()
        : m_notifier(&m_events, [this] { return fetch(); }, [this] { return m_now; })
    { }

    QCoro::Task<Json> fetch()
    {
        // Counted before the hold and before the failure, so a request still waiting at the gate
        // is counted too.
        ++m_requests;
        if (m_holdReports) {
            co_await m_gate.sleep(1s);
        }
        if (m_reports.empty()) {
            throw StateError(QStringLiteral("connection refused"));
        }
        // Copied before the erase, which would leave a reference to the front element dangling.
        Json next = m_reports.front();
        m_reports.erase(m_reports.begin());
        co_return next;
    }

    // One traffic event one second after the previous one, then lets the fetch finish.
    void event()
    {
        // The clock moves before the feed is set, because the sample is timed through m_now. One
        // second per event makes the growth in MiB equal to the rate.
        m_now = m_now.addSecs(1);
        // The value is the same each time, so the tests count on a set being reported even when
        // nothing changed.
        m_events.set(TrafficStats { 1, 1 });
        QCoreApplication::processEvents();
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(test::spinUntil([this] { return !m_notifier.isSampling(); }));
    }

    ValueFeed<TrafficStats> m_events;
    ManualClock m_gate;
    bool m_holdReports = false;
    QDateTime m_now = QDateTime(QDate(2026, 3, 1), QTime(12, 0));
    std::vector<Json> m_reports;
    int m_requests = 0;
    // Declared last and so destroyed first: it holds a pointer to m_events and lambdas that read
    // the members above.
    TrafficHistoryNotifier m_notifier;
};

TEST_F(TrafficHistoryTest, EachEventAppendsTheRoutedRatesSinceThePreviousReport)
{
    EXPECT_EQ(m_notifier.history(), TrafficHistory::empty());
    m_reports = {
        report({ connection("a", "DIRECT", 0, 0), connection("b", "HK", 0, 0), connection("r", "REJECT", 0, 0) }),
        report({ connection("a", "DIRECT", kMib, kMib), connection("b", "HK", kMib, 3 * kMib),
            connection("r", "REJECT", 9 * kMib, 9 * kMib) }),
    };
    QSignalSpy spy(&m_notifier, &Notifier::changed);
    event();
    // The first report only sets the baseline: the chart starts from zero.
    EXPECT_EQ(spy.size(), 1);
    EXPECT_EQ(m_notifier.history().direct.back(), 0.0);
    EXPECT_EQ(m_notifier.history().sampledAt, m_now);

    event();
    const TrafficHistory &history = m_notifier.history();
    EXPECT_EQ(spy.size(), 2);
    ASSERT_EQ(history.direct.size(), 60U);
    ASSERT_EQ(history.proxy.size(), 60U);
    ASSERT_EQ(history.proxyUpload.size(), 60U);
    ASSERT_EQ(history.proxyDownload.size(), 60U);
    // "a" grew by 1 MiB up and 1 MiB down, which gives 2.0; "b" grew by 1 up and 3 down, which
    // gives 4.0. The 18 MiB of the rejected "r" are in neither sum.
    EXPECT_DOUBLE_EQ(history.direct.back(), 2.0);
    EXPECT_DOUBLE_EQ(history.proxy.back(), 4.0);
    EXPECT_DOUBLE_EQ(history.proxyUpload.back(), 1.0);
    EXPECT_DOUBLE_EQ(history.proxyDownload.back(), 3.0);
    EXPECT_EQ(history.direct[58], 0.0);
    EXPECT_EQ(m_requests, 2);
}

TEST_F(TrafficHistoryTest, ListsKeepTheLatestSixtySamples)
{
    // Report 0 is the baseline and reports 1 to 70 give rates, so the sixty kept samples are those
    // of i = 11 to 70.
    for (int i = 0; i <= 70; ++i) {
        m_reports.push_back(report({ connection("a", "DIRECT", qint64(i) * i * 1024, 0) }));
    }
    for (int i = 0; i <= 70; ++i) {
        event();
    }
    const TrafficHistory &history = m_notifier.history();
    ASSERT_EQ(history.direct.size(), 60U);
    // Sample i grows by (i² − (i−1)²) KiB = (2i − 1) KiB in one second.
    EXPECT_DOUBLE_EQ(history.direct.back(), (2 * 70 - 1) / 1024.0);
    EXPECT_DOUBLE_EQ(history.direct.front(), (2 * 11 - 1) / 1024.0);
}

TEST_F(TrafficHistoryTest, EventsDuringASlowRequestAreDroppedAndClearVoidsIt)
{
    m_holdReports = true;
    m_reports = { report({ connection("a", "DIRECT", 0, 0) }), report({ connection("a", "DIRECT", kMib, 0) }),
        report({ connection("a", "DIRECT", 2 * kMib, 0) }) };
    m_events.set(TrafficStats { 1, 1 });
    // The first event started a request that now waits at the gate; this one and the next find it
    // in flight and start none.
    m_events.set(TrafficStats { 2, 2 });
    m_events.set(TrafficStats { 3, 3 });
    QCoreApplication::processEvents();
    EXPECT_EQ(m_requests, 1);
    EXPECT_TRUE(m_notifier.isSampling());

    QSignalSpy spy(&m_notifier, &Notifier::changed);
    // Clearing publishes at once, even while a request is running.
    m_notifier.clear();
    EXPECT_EQ(spy.size(), 1);
    m_gate.advance(1s);
    ASSERT_TRUE(test::spinUntil([this] { return !m_notifier.isSampling(); }));
    EXPECT_EQ(spy.size(), 1) << "the voided request published nothing";
    EXPECT_EQ(m_notifier.history(), TrafficHistory::empty());
    // The voided request did take its report from the queue; only its result was dropped.
    EXPECT_EQ(m_reports.size(), 2U);
}

TEST_F(TrafficHistoryTest, AFailedRequestKeepsTheHistoryAndStartsANewBaseline)
{
    m_reports = { report({ connection("a", "HK", 0, 0) }), report({ connection("a", "HK", 0, kMib) }) };
    event();
    event();
    const TrafficHistory before = m_notifier.history();
    EXPECT_DOUBLE_EQ(before.proxyDownload.back(), 1.0);

    QSignalSpy spy(&m_notifier, &Notifier::changed);
    event(); // no report: the core does not answer
    // This answer arrives but cannot be read as a report, so the failure comes from parsing and
    // not from the request.
    m_reports = { Json("not a report") };
    event();
    EXPECT_EQ(spy.size(), 0);
    EXPECT_EQ(m_notifier.history(), before);

    // After the failure the sampler has no previous report: the grown counter is not a rate yet.
    m_reports = { report({ connection("a", "HK", 0, 50 * kMib) }), report({ connection("a", "HK", 0, 52 * kMib) }) };
    // Measured against the last good report of 1 MiB, this sample would be 49.0.
    event();
    EXPECT_EQ(m_notifier.history().proxyDownload.back(), 0.0);
    event();
    EXPECT_DOUBLE_EQ(m_notifier.history().proxyDownload.back(), 2.0);
}

TEST(TrafficHistoryValueTest, AverageAndPeak)
{
    const TrafficHistory empty = TrafficHistory::empty();
    EXPECT_EQ(empty.average(), 0.0);
    EXPECT_EQ(empty.peak(), 0.0);
    EXPECT_FALSE(empty.sampledAt);

    RoutedTrafficRate rate;
    rate.direct = 2.0;
    rate.proxy = 1.0;
    const TrafficHistory one = empty.appended(rate, QDateTime::currentDateTime());
    // The total of 3.0 is spread over sixty slots: 3 / 60 = 0.05. The peak adds direct and proxy
    // of the same slot.
    EXPECT_DOUBLE_EQ(one.average(), 0.05);
    EXPECT_DOUBLE_EQ(one.peak(), 3.0);

    TrafficHistory odd;
    EXPECT_EQ(odd.average(), 0.0);
    // With the proxy values below, the slots add up to NaN, -3 and 1.5. Neither of the first two
    // may win, and the NaN must not spread into the result.
    odd.direct = { std::numeric_limits<double>::quiet_NaN(), -4.0, 1.5 };
    odd.proxy = { 1.0, 1.0, 0.0 };
    EXPECT_DOUBLE_EQ(odd.peak(), 1.5);
    RoutedTrafficRate negative;
    negative.direct = -2.0;
    // The peak does not go below zero, even when the only sample is negative.
    EXPECT_EQ(TrafficHistory::empty().appended(negative, QDateTime::currentDateTime()).peak(), 0.0);
}

} // namespace
} // namespace vesk
