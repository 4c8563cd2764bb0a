/*
 * Checks how the usage store turns reports of ever-growing counters into one lasting JSON record,
 * and how totals, rankings and charts are read back from it. A test either sends reports through
 * record() or seeds JSON straight into the box, then compares the stored record or the figures
 * computed from it. The store keeps the session and counters of earlier reports beside the day
 * buckets, because each new report is measured against them. The clock stands still at one noon,
 * so a test's recordings all fall on the same day.
 */
#include "client/core/async/clock.h"
#include "client/core/storage/app_storage.h"
#include "client/features/usage/traffic_usage_store.h"

#include "tests/client/core/storage/storage_test_support.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

const QString kRecord = QStringLiteral("desktop_traffic_usage_v2");
// The store reads this key until the record above has its own "legacy" part, and leaves what is
// stored here untouched.
const QString kEarlier = QStringLiteral("desktop_traffic_usage_v1");

// 2026-03-15 12:00 UTC: mid-day and mid-month in every time zone the tests may run in.
const QDateTime kNoon = QDateTime(QDate(2026, 3, 15), QTime(12, 0), Qt::UTC);

// The version is a Json value so that a test can pass a wrong number or a text in its place.
Json report(const std::string &session, Json outbounds, Json version = 1)
{
    return Json { { "connections", Json::array() },
        { "veskTraffic",
            { { "version", std::move(version) }, { "session", session }, { "outbounds", std::move(outbounds) } } } };
}

// Takes Json rather than integers so that fractions, negative numbers and text can stand in for a
// counter.
Json counter(Json up, Json down)
{
    return Json { { "upload", std::move(up) }, { "download", std::move(down) } };
}

class TrafficUsageStoreTest : public test::StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        openStore();
    }

    // Kept apart from SetUp so that a test can call it again after reopen(). The new store object
    // then knows only what reached the box.
    void openStore()
    {
        m_box = &open(QStringLiteral("settings"));
        m_usage = std::make_unique<TrafficUsageStore>(std::make_shared<AppStorage>(*m_box), m_clock);
    }

    // Runs the recording to its end and returns whether it added any traffic.
    bool record(Json snapshot, std::map<QString, TrafficNodeIdentity> identities = {})
    {
        return test::runTask(m_usage->recordSnapshot(std::move(snapshot), std::move(identities)));
    }

    std::optional<Json> stored() const { return m_box->get(kRecord); }

    // Day buckets are named by the local date, so the UTC time of the clock is converted first.
    std::string today() const { return toUtf8(detail::usageDayKey(m_clock.nowUtc().toLocalTime().date())); }

    // Writes past the store. Its next query still sees the value, because it reads the box anew.
    void seed(const QString &key, Json value) { test::runTask(m_box->put(key, std::move(value))); }

    ManualClock m_clock { kNoon };
    Box *m_box = nullptr;
    std::unique_ptr<TrafficUsageStore> m_usage;
};

TEST_F(TrafficUsageStoreTest, ReportsWithoutUsableCountersChangeNothing)
{
    // A full record with a known session, so that any write would show. If HK's 10 + 10 bytes were
    // counted by mistake, totalProxy would go from 7 to 27.
    const Json before { { "totalProxy", 7 }, { "last", { { "session", "s" }, { "outbounds", Json::object() } } },
        { "legacy", { { "totalUsed", 0 }, { "days", Json::object() } } } };
    seed(kRecord, before);
    const Json hk { { "HK", counter(10, 10) } };
    // In order: no counters at all, counters that are not an object, an unknown version, a version
    // given as text, and an empty session.
    const std::vector<Json> unusable {
        Json { { "connections", Json::array() } },
        Json { { "veskTraffic", "text" } },
        report("s", hk, 2),
        report("s", hk, "1"),
        report("", hk),
    };
    for (const Json &snapshot : unusable) {
        EXPECT_FALSE(record(snapshot)) << snapshot.dump();
        EXPECT_EQ(stored(), before) << snapshot.dump();
    }
}

// Each step is one report; the expectations are the record's all-time totals after it.
TEST_F(TrafficUsageStoreTest, CountsGrowthWithinASessionAndEverythingInANewOne)
{
    // `added` is the expected result of record(); the totals are running sums over this step and
    // those before it.
    struct Step {
        const char *what;
        std::string session;
        Json outbounds;
        bool added;
        qint64 totalProxy;
        qint64 totalDirect;
    };
    // The steps build on one another, so their order matters. Growth from 100/200 to 150/260 adds
    // 50 + 60 = 110, making 410. Then up falls to 40 and counts as 40 while down grows by 240,
    // making 690. Later 46.9 is cut to 46 and adds 1 to the earlier 45, and -5 counts as 0, making
    // 696.
    const std::vector<Step> steps {
        { "first report counts in full; reject and blank names are skipped", "a",
            { { "HK", counter(100, 200) }, { "direct", counter(10, 20) }, { " reject-drop ", counter(5, 5) },
                { "REJECT", counter(1, 1) }, { "  ", counter(3, 3) } },
            true, 300, 30 },
        { "growth only", "a", { { "HK", counter(150, 260) }, { "direct", counter(10, 20) } }, true, 410, 30 },
        { "a counter that fell began again", "a", { { "HK", counter(40, 500) }, { "direct", counter(10, 20) } }, true,
            690, 30 },
        { "nothing moved", "a", { { "HK", counter(40, 500) }, { "direct", counter(10, 20) } }, false, 690, 30 },
        { "HK missing from one report", "a", { { "direct", counter(10, 20) } }, false, 690, 30 },
        { "HK back again counts only what it grew while away", "a",
            { { "HK", counter(45, 500) }, { "direct", counter(10, 20) } }, true, 695, 30 },
        { "fractions are cut, negatives and text count 0", "a",
            { { "HK", counter(46.9, -5) }, { "direct", counter("x", 20) } }, true, 696, 30 },
        { "a new core session counts in full", "b", { { "HK", counter(7, 3) }, { "DIRECT", counter(1, 1) } }, true,
            706, 32 },
    };
    for (const Step &step : steps) {
        EXPECT_EQ(record(report(step.session, step.outbounds)), step.added) << step.what;
        const Json record = *stored();
        EXPECT_EQ(record.value("totalProxy", Json(0)), step.totalProxy) << step.what;
        EXPECT_EQ(record.value("totalDirect", Json(0)), step.totalDirect) << step.what;
        EXPECT_EQ(record["last"]["session"], step.session) << step.what;
        // This report's counters are kept whole, rejects included, beside those of the session's earlier ones.
        for (auto it = step.outbounds.begin(); it != step.outbounds.end(); ++it) {
            // The values are compared as reported, so a text or a negative number is kept as it
            // came although it counted as 0.
            EXPECT_EQ(record["last"]["outbounds"][it.key()], it.value()) << step.what << " " << it.key();
        }
    }
    EXPECT_EQ((*stored())["last"]["outbounds"], steps.back().outbounds) << "a new session forgets the old counters";
    const TrafficSummary summary = m_usage->summary();
    // The terms are HK's growth step by step: 203 up here and 503 down below, together the 706 of
    // the last step.
    EXPECT_EQ(summary.todayProxyUp, 100 + 50 + 40 + 5 + 1 + 7);
    EXPECT_EQ(summary.todayProxyDown, 200 + 60 + 240 + 3);
    EXPECT_EQ(summary.todayUp, summary.todayProxyUp + 10 + 1);
    EXPECT_EQ(summary.todayDown, summary.todayProxyDown + 20 + 1);
    // Everything was recorded on one day, so the month's figures equal the all-time ones: 706 + 32
    // = 738.
    EXPECT_EQ(summary.monthProxy, 706);
    EXPECT_EQ(summary.monthDirect, 32);
    EXPECT_EQ(summary.monthTotal, 738);
}

TEST_F(TrafficUsageStoreTest, AReopenedStoreContinuesTheCoreSession)
{
    EXPECT_TRUE(record(report("run-1", { { "HK", counter(1000, 2000) } })));
    reopen();
    openStore();
    // The first report gave 3000. The stored counters make this one worth only 500 up; had they
    // been lost on reopening, it would count in full and the total would be 6500.
    EXPECT_TRUE(record(report("run-1", { { "HK", counter(1500, 2000) } })));
    EXPECT_EQ(m_usage->summary().totalProxy, 3500);
    // The core was restarted meanwhile: its counters start again under a new session.
    reopen();
    openStore();
    EXPECT_TRUE(record(report("run-2", { { "HK", counter(100, 0) } })));
    EXPECT_EQ(m_usage->summary().totalProxy, 3600);
}

TEST_F(TrafficUsageStoreTest, RanksByIdentityAndFallsBackToTheOutboundName)
{
    // "JP" is left out on purpose to show what happens to an outbound without an identity.
    const std::map<QString, TrafficNodeIdentity> identities {
        { QStringLiteral("HK 1"), { QStringLiteral("node:abc"), QStringLiteral("HK 1"), QStringLiteral("HK") } },
    };
    record(report("s", { { "HK 1", counter(10, 20) }, { "JP", counter(1, 2) } }), identities);
    // A known outbound is stored under its identity's key. One without an identity gets
    // "outbound:" plus its name and no country field at all.
    const Json nodes = (*stored())["days"][today()]["nodes"];
    EXPECT_EQ(nodes,
        (Json { { "node:abc", { { "name", "HK 1" }, { "up", 10 }, { "down", 20 }, { "country", "HK" } } },
            { "outbound:JP", { { "name", "JP" }, { "up", 1 }, { "down", 2 } } } }));
    const std::vector<TrafficUsageItem> top = m_usage->topNodes();
    ASSERT_EQ(top.size(), 2U);
    EXPECT_EQ(top[0], (TrafficUsageItem { QStringLiteral("HK 1"), 30, QStringLiteral("HK") }));
    EXPECT_EQ(top[1], (TrafficUsageItem { QStringLiteral("JP"), 3, QString() }));
}

TEST_F(TrafficUsageStoreTest, KeepsNinetyDayBucketsAndTheAllTimeTotals)
{
    Json days = Json::object();
    QDate day(2025, 1, 1);
    // Fills ninety buckets, 2025-01-01 to 2025-03-31, with one byte each. The recording below
    // opens a ninety-first.
    for (int i = 0; i < 90; ++i, day = day.addDays(1)) {
        days[toUtf8(detail::usageDayKey(day))] = { { "proxyUp", 1 } };
    }
    seed(kRecord, { { "days", days }, { "totalProxy", 90 }, { "totalDirect", 5 } });
    EXPECT_TRUE(record(report("s", { { "HK", counter(1, 1) } })));
    const Json record = *stored();
    // The limit counts buckets, not age: days almost a year old stay, and just the oldest one
    // makes room for today.
    EXPECT_EQ(record["days"].size(), 90U);
    EXPECT_FALSE(record["days"].contains("2025-01-01"));
    EXPECT_TRUE(record["days"].contains("2025-01-02"));
    EXPECT_TRUE(record["days"].contains(today()));
    // The total goes from 90 to 92 although a day was dropped, so it is carried on by itself and
    // not summed from the buckets.
    EXPECT_EQ(record["totalProxy"], 92);
    EXPECT_EQ(record["totalDirect"], 5);
}

TEST_F(TrafficUsageStoreTest, CarriesTheEarlierRecordOver)
{
    // The first eight characters are the year and month with their dash, "2026-03-", so a day
    // number can be appended.
    const std::string month = today().substr(0, 8);
    const Json earlierDays { { month + "01", { { "up", 100 }, { "down", 50 } } }, { "2020-01-01", { { "up", 7 } } } };
    seed(kEarlier, { { "days", earlierDays } });
    TrafficSummary summary = m_usage->summary();
    EXPECT_EQ(summary.legacyTotal, 157); // the sum of its days
    // Only the bucket of the current month counts here: 100 + 50 = 150. The 7 bytes of 2020 appear
    // in the total alone.
    EXPECT_EQ(summary.legacyMonth, 150);
    EXPECT_EQ(summary.monthTotal, 150);
    EXPECT_FALSE(stored()); // reading writes nothing

    // A stated totalUsed takes precedence over the sum of the days, which is still 157.
    seed(kEarlier, { { "days", earlierDays }, { "totalUsed", 9999 } });
    EXPECT_EQ(m_usage->summary().legacyTotal, 9999);
    // The first recording writes the "legacy" part into the new record. From then on summaries use
    // that copy.
    record(report("s", { { "HK", counter(1, 0) } }));
    EXPECT_EQ((*stored())["legacy"]["totalUsed"], 9999);
    seed(kEarlier, { { "totalUsed", 1 } }); // once carried over, the earlier record is not read again
    EXPECT_EQ(m_usage->summary().legacyTotal, 9999);
    EXPECT_EQ(m_box->get(kEarlier), (Json { { "totalUsed", 1 } }));
}

TEST_F(TrafficUsageStoreTest, ForgivesMalformedStoredValues)
{
    // Each bad value is read by itself: the text and the array count as 0, 2.9 is cut to 2, and a
    // "nodes" entry that is not an object ranks nothing. The good value beside them is still used.
    seed(kRecord,
        { { "days", { { today(), { { "proxyUp", "x" }, { "proxyDown", 2.9 }, { "nodes", 5 } } } } },
            { "totalProxy", Json::array() }, { "legacy", "bad" } });
    const TrafficSummary summary = m_usage->summary();
    EXPECT_EQ(summary.todayProxyDown, 2);
    EXPECT_EQ(summary.todayProxyUp, 0);
    EXPECT_EQ(summary.totalProxy, 0);
    EXPECT_TRUE(m_usage->topNodes().empty());
    // Recording on top of the damaged record works as well, with the unreadable proxyUp starting
    // from 0.
    EXPECT_TRUE(record(report("s", { { "HK", counter(4, 0) } })));
    EXPECT_EQ(m_usage->summary().todayProxyUp, 4);
}

TEST_F(TrafficUsageStoreTest, TimelineChartsSevenDaysOfProxiedTraffic)
{
    const QDateTime now = m_clock.nowUtc();
    const std::string twoDaysAgo = toUtf8(detail::usageDayKey(now.addDays(-2).toLocalTime().date()));
    // 1073741824 bytes are 1 GiB and 3 * 536870912 are 1.5 GiB, so the expected values are exact.
    // The 999 direct bytes must not show up in the chart.
    seed(kRecord,
        { { "days",
            { { twoDaysAgo, { { "proxyUp", 1073741824 }, { "directUp", 999 } } },
                { today(), { { "proxyDown", 3 * 536870912LL } } } } } });
    const TrafficTimeline timeline = m_usage->timeline();
    // The points run from the oldest day to today, so index 6 is today and index 4 is two days
    // ago. Days without a bucket are present with zeros.
    ASSERT_EQ(timeline.points.size(), 7U);
    EXPECT_EQ(toUtf8(timeline.points.back().day), today());
    EXPECT_EQ(toUtf8(timeline.points[4].day), twoDaysAgo);
    EXPECT_DOUBLE_EQ(timeline.points[4].upGb, 1.0);
    EXPECT_DOUBLE_EQ(timeline.points[6].downGb, 1.5);
    EXPECT_DOUBLE_EQ(timeline.points[0].upGb + timeline.points[0].downGb, 0.0);
    EXPECT_DOUBLE_EQ(timeline.totalGb(), 2.5);
    EXPECT_DOUBLE_EQ(timeline.peakGb(), 1.5);
    // The average divides by all seven days, empty ones included. A timeline without points gives
    // 0 instead of dividing by zero.
    EXPECT_DOUBLE_EQ(timeline.averageGb(), 2.5 / 7);
    EXPECT_DOUBLE_EQ(TrafficTimeline {}.averageGb(), 0.0);
}

TEST_F(TrafficUsageStoreTest, RankingMergesTheMonthAndResetKeepsTheFigures)
{
    const std::string month = today().substr(0, 8);
    Json nodesEarly = Json::object();
    Json nodesLate = Json::object();
    // Node i has i bytes, so 24 of the 25 have traffic, more than the twenty that are shown.
    for (int i = 0; i < 25; ++i) {
        nodesEarly["node:" + std::to_string(i)]
            = { { "name", "Node " + std::to_string(i) }, { "up", i }, { "down", 0 } };
    }
    // The country is known only on the earlier day and the new name only on the later one, so the
    // merged entry needs both.
    nodesEarly["node:3"]["country"] = "JP";
    nodesLate["node:3"] = { { "name", " Renamed " }, { "up", 100 }, { "down", 0 } };
    seed(kRecord,
        { { "days",
            { { month + "01", { { "proxyUp", 5 }, { "nodes", nodesEarly } } },
                { month + "02", { { "proxyUp", 6 }, { "nodes", nodesLate } } },
                { "1999-01-01", { { "nodes", { { "node:old", { { "up", 1000000 } } } } } } } } } });
    std::vector<TrafficUsageItem> top = m_usage->topNodes();
    ASSERT_EQ(top.size(), 20U);
    // Both days of the month add up to 3 + 100 = 103. The later name is used, trimmed, and the
    // country of the earlier day survives. The 1999 node has far more bytes but lies outside the
    // month.
    EXPECT_EQ(top[0], (TrafficUsageItem { QStringLiteral("Renamed"), 103, QStringLiteral("JP") }));
    EXPECT_EQ(top[1].name, QStringLiteral("Node 24"));
    for (const TrafficUsageItem &item : top) {
        EXPECT_GT(item.bytes, 0) << toUtf8(item.name); // "Node 0" had no bytes
    }

    const TrafficSummary before = m_usage->summary();
    // Only the ranking is cleared; comparing the whole summary shows that no total or daily figure
    // moved with it.
    test::runTask(m_usage->resetNodeRanking());
    EXPECT_TRUE(m_usage->topNodes().empty());
    EXPECT_EQ(m_usage->summary(), before);
}

} // namespace
} // namespace vesk
