/*
 * Checks how two caches read and write their boxes: one for nodes, their order and subscriptions,
 * the other for process rules and a scanned list of apps. The fixtures open a box, build the cache
 * on it and hand it a manual clock, so stored times and ages are exact. Tests then write through
 * the cache, or put raw values straight into the box to imitate odd stored data, and check what
 * the cache reads back. Writes return tasks that runTask drives to their end before the result is
 * read, except where a test looks at the change signals first.
 */
#include "client/core/async/clock.h"
#include "client/core/errors/app_exception.h"
#include "client/core/storage/nodes_cache.h"
#include "client/core/storage/process_rules_cache.h"
#include "client/shared/json_text.h"
#include "tests/client/core/storage/storage_test_support.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;

Json node(qint64 id, const char *name = "")
{
    Json map = Json::object();
    map["id"] = id;
    map["name"] = name;
    return map;
}

std::vector<Json> nodes(std::initializer_list<qint64> ids)
{
    std::vector<Json> list;
    for (const qint64 id : ids) {
        list.push_back(node(id));
    }
    return list;
}

Json ids(std::initializer_list<qint64> values)
{
    Json list = Json::array();
    for (const qint64 id : values) {
        list.push_back(id);
    }
    return list;
}

// Ids stay Json values, so a result compares directly with a list such as { 3, 1, 2, 4 }, and a
// difference in order or length fails the comparison.
std::vector<Json> idsOf(const std::vector<Json> &maps)
{
    std::vector<Json> result;
    for (const Json &map : maps) {
        result.push_back(map.at("id"));
    }
    return result;
}

// The box is kept beside the cache so that tests can store values the cache itself would not
// write, and look at the raw keys after a write.
class NodesCacheTest : public test::StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        m_box = &open(u"nodes_cache"_s);
        m_cache = std::make_unique<NodesCache>(*m_box, m_clock);
    }

    // Declared before m_cache, so it is destroyed after the cache that was given it. The single
    // digits and the 120 ms show that the stored time is zero-padded and keeps three decimals:
    // 08:05:09.120Z.
    ManualClock m_clock { QDateTime(QDate(2026, 3, 1), QTime(8, 5, 9, 120), Qt::UTC) };
    Box *m_box = nullptr;
    std::unique_ptr<NodesCache> m_cache;
};

TEST_F(NodesCacheTest, ReadOrderFollowsTheUsersOrder)
{
    struct Case {
        const char *name;
        Json stored;
        std::optional<Json> order;
        std::vector<Json> expected;
    };
    const Json oneTwoThreeFour = Json::array({ node(1), node(2), node(3), node(4) });
    // With order 3, 9, 3, 1 over nodes 1 to 4, the 3 is taken once, 9 matches nothing, 1 follows,
    // and the unlisted 2 and 4 keep their stored order: 3, 1, 2, 4. An order that is no list
    // counts as no order, while nodes that are no list give an empty result.
    const std::vector<Case> cases = {
        { "no order", oneTwoThreeFour, std::nullopt, { 1, 2, 3, 4 } },
        { "order that is no list", oneTwoThreeFour, Json("3,1"), { 1, 2, 3, 4 } },
        { "ordered first, rest after", oneTwoThreeFour, ids({ 3, 1 }), { 3, 1, 2, 4 } },
        { "id twice and unknown id", oneTwoThreeFour, ids({ 3, 9, 3, 1 }), { 3, 1, 2, 4 } },
        { "nodes that are no list", Json("text"), ids({ 1 }), {} },
        { "non-maps skipped", Json::array({ node(1), 5, "x", node(2) }), ids({ 2 }), { 2, 1 } },
    };
    for (const Case &c : cases) {
        std::vector<std::pair<QString, Json>> batch { { u"nodes"_s, c.stored } };
        runTask(m_box->putAll(std::move(batch)));
        if (c.order) {
            runTask(m_box->put(u"node_order"_s, *c.order));
        } else {
            // The cases share one box, so an order left by an earlier case has to go before a case
            // without one is read.
            runTask(m_box->remove(u"node_order"_s));
        }
        EXPECT_EQ(idsOf(m_cache->readNodes()), c.expected) << c.name;
        // Made into something else as each map is read, the nodes come in the same order.
        const std::vector<Json> made = NodesCache::orderedNodesAs<Json>(m_cache->storedNodes(), [](const Json &map) {
            return Json::object({ { "id", map.at("id") } });
        });
        EXPECT_EQ(idsOf(made), c.expected) << c.name << ", made as read";
    }
}

TEST_F(NodesCacheTest, DuplicateIdsCollapseOnlyWhenAnOrderExists)
{
    runTask(m_box->put(u"nodes"_s, Json::array({ node(1, "first"), node(2), node(1, "second") })));
    auto plain = m_cache->readNodes();
    ASSERT_EQ(plain.size(), 3u);

    // The order names only node 2, yet its mere presence is enough to merge the two maps with id
    // 1.
    runTask(m_box->put(u"node_order"_s, ids({ 2 })));
    auto ordered = m_cache->readNodes();
    ASSERT_EQ(ordered.size(), 2u);
    EXPECT_EQ(ordered[0].at("id"), 2);
    EXPECT_EQ(ordered[1].at("name"), "second"); // the later map, at the earlier one's place

    // What a map cannot be made into fails the read only when that map is one of the nodes read.
    const std::function<Json(const Json &)> refuseFirst = [](const Json &map) {
        if (map.at("name") == "first") {
            throw TypeError(u"first"_s);
        }
        return map;
    };
    // Passes because "second" has replaced "first" before any map is handed to the function.
    // Without an order all three maps are read, "first" among them, and the same function throws.
    const std::vector<Json> made = NodesCache::orderedNodesAs<Json>(m_cache->storedNodes(), refuseFirst);
    EXPECT_EQ(made, ordered);
    runTask(m_box->remove(u"node_order"_s));
    EXPECT_THROW(NodesCache::orderedNodesAs<Json>(m_cache->storedNodes(), refuseFirst), TypeError);
}

TEST_F(NodesCacheTest, WritingNodesPrunesAnExistingOrderOnly)
{
    // Writing nodes must not create an order where none exists, since having one changes how
    // duplicates are read.
    runTask(m_cache->writeNodes(nodes({ 1, 2, 3 })));
    EXPECT_FALSE(m_box->contains(u"node_order"_s));
    EXPECT_EQ(m_box->get(u"last_fetched_at"_s), Json("2026-03-01T08:05:09.120Z"));

    runTask(m_cache->writeNodeOrder({ 3, 1 }));
    EXPECT_EQ(m_box->get(u"node_order"_s), ids({ 3, 1 }));
    // The order 3, 1 loses 3, which is no longer among the nodes. The new node 4 is not added to
    // the order; it is read after the ordered ones, in its stored place.
    runTask(m_cache->writeNodes(nodes({ 1, 2, 4 })));
    EXPECT_EQ(m_box->get(u"node_order"_s), ids({ 1 }));
    EXPECT_EQ(idsOf(m_cache->readNodes()), (std::vector<Json> { 1, 2, 4 }));
}

TEST_F(NodesCacheTest, SnapshotWritesNodesAndSubscriptionsTogether)
{
    Json subscription = Json::object({ { "id", "s1" }, { "url", "https://example.invalid/sub" } });
    QSignalSpy spy(m_box, &Box::changed);
    auto write = m_cache->writeNodeSnapshot(nodes({ 5 }), { subscription, Json("not a map") });
    // Counted before the task is run, so the box has to signal all three changes during the call
    // itself, not once the write has finished.
    EXPECT_EQ(spy.count(), 3); // nodes, last_fetched_at and subscriptions change in one step
    runTask(std::move(write));
    // The entry that is not a map is dropped, so one subscription comes back from the two passed
    // in.
    EXPECT_EQ(m_cache->readSubscriptions(), std::vector<Json> { subscription });
    EXPECT_EQ(idsOf(m_cache->readNodes()), std::vector<Json> { 5 });

    reopen();
    // A new cache is built on the newly opened box, so these values come from what was stored and
    // not from the earlier cache.
    NodesCache again(open(u"nodes_cache"_s), m_clock);
    EXPECT_EQ(again.readSubscriptions(), std::vector<Json> { subscription });
    EXPECT_EQ(again.box().get(u"last_fetched_at"_s), Json("2026-03-01T08:05:09.120Z"));
}

// The stored list is taken on the event loop as the box holds it (compressed) and read on another thread.
TEST_F(NodesCacheTest, ACompressedListIsReadInOrderOnAnotherThread)
{
    const Json list = test::nodeList(1000);
    runTask(m_cache->writeNodes(std::vector<Json>(list.begin(), list.end())));
    runTask(m_cache->writeNodeOrder({ 1000, 2 }));
    const NodesCache::StoredNodes stored = m_cache->storedNodes();
    // Without this check the test could pass on plain text and never exercise reading a compressed
    // list.
    ASSERT_TRUE(stored.nodes.isCompressed());

    std::vector<Json> read;
    // The reader gets its own copy of the stored texts and touches neither box nor cache. The join
    // must come before the result is looked at, as the thread writes to it.
    std::thread reader([&read, stored] { read = NodesCache::orderedNodes(stored); });
    reader.join();
    ASSERT_EQ(read.size(), 1000u);
    // Ids run from 1, so id 1000 sits at index 999. After 1000 and 2 come the rest in stored
    // order, from id 1 to id 999 at the last place.
    EXPECT_EQ(read[0], list[999]);
    EXPECT_EQ(read[1], list[1]);
    EXPECT_EQ(read[2], list[0]);
    EXPECT_EQ(read[999], list[998]);
}

// A large list read in parts on several threads and joined reads as it does in one piece: the same maps in the
// user's order, and a text that does not read (a damaged item, nesting past the bound) reads as absent.
TEST_F(NodesCacheTest, AListReadInPartsReadsAsInOnePiece)
{
    Json list = test::nodeList(6000);
    list[10]["id"] = 4000; // one id twice: with an order, the later map at the earlier one's place
    list[20] = 5; // no map
    std::string nested = "[";
    // Builds exactly maxNesting open brackets. Placed inside the outer list, they reach one level
    // more than the bound.
    for (int level = 1; level < kStoredJsonLimits.maxNesting; ++level) {
        nested += "[";
    }
    nested += std::string(std::size_t(kStoredJsonLimits.maxNesting), ']');
    std::string damaged = list.dump();
    // The offset 10 is the length of {"id":3000, so the text gets two commas in a row after that
    // id. The search relies on the dump having no spaces and id as the first key.
    damaged.insert(damaged.find("{\"id\":3000,") + 10, ",");
    std::string deep = list.dump();
    deep.insert(deep.size() - 1, "," + nested);
    const auto text = [](std::string value) { return SharedText::compact(value); };
    struct Case {
        const char *name;
        SharedText nodes;
        std::optional<Json> order;
        std::size_t expected;
    };
    // Of 6000 items one is no map, leaving 5999. With any order the two maps with id 4000 also
    // become one, leaving 5998.
    const std::vector<Case> cases = {
        { "stored order", text(list.dump()), std::nullopt, 5999 },
        { "user's order", text(list.dump()), ids({ 4000, 3, 4000, 99999 }), 5998 },
        { "spaced text", text(list.dump(1)), ids({ 7 }), 5998 },
        { "damaged item", text(damaged), std::nullopt, 0 },
        { "nested past the bound", text(deep), std::nullopt, 0 },
    };
    const std::function<Json(const Json &)> same = [](const Json &map) { return map; };
    for (const Case &c : cases) {
        // An empty SharedText stands for a box without an order.
        const NodesCache::StoredNodes stored { c.nodes, c.order ? text(c.order->dump()) : SharedText() };
        const std::vector<Json> whole = NodesCache::orderedNodesAs<Json>(stored, same);
        // The count is checked apart from the comparison below, which would also hold if both ways
        // of reading wrongly gave nothing.
        EXPECT_EQ(whole.size(), c.expected) << c.name;
        std::vector<Json> parts;
        std::thread reader([&] { parts = NodesCache::orderedNodesAsSpread<Json>(stored, same); });
        reader.join();
        EXPECT_EQ(parts, whole) << c.name;
    }
    // What a map cannot be made into fails the read, whichever part it is in.
    const std::function<Json(const Json &)> refuseOne = [](const Json &map) {
        if (map.at("id") == 5900) {
            throw TypeError(u"refused"_s);
        }
        return map;
    };
    const NodesCache::StoredNodes stored { text(list.dump()), SharedText() };
    // Called on the test's own thread, because an exception that leaves a std::thread function
    // ends the program.
    EXPECT_THROW(NodesCache::orderedNodesAsSpread<Json>(stored, refuseOne), TypeError);
}

class ProcessRulesCacheTest : public test::StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        m_box = &open(u"process_rules"_s);
        m_cache = std::make_unique<ProcessRulesCache>(*m_box, m_clock);
    }

    // The cache goes by this clock after construction too, so moving it ages a stored scan without
    // touching the box.
    ManualClock m_clock { QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC) };
    Box *m_box = nullptr;
    std::unique_ptr<ProcessRulesCache> m_cache;
};

TEST_F(ProcessRulesCacheTest, RulesAndAppsReadBackAsMapsOnly)
{
    const Json rule = Json::object({ { "process", "a.exe" }, { "action", "DIRECT" } });
    runTask(m_cache->writeRawRules({ rule, Json(3) }));
    // Entries that are not maps are filtered on reading, not on writing.
    EXPECT_EQ(m_cache->readRawRules(), std::vector<Json> { rule });
    EXPECT_EQ(m_box->get(u"rules"_s)->size(), 2u); // stored as given

    runTask(m_box->put(u"installed_apps_cache"_s, "not a list"));
    EXPECT_TRUE(m_cache->readInstalledApps().empty());
}

TEST_F(ProcessRulesCacheTest, ScanWritesListVersionAndTimeInOrder)
{
    const Json app = Json::object({ { "name", "Editor" }, { "path", "/usr/bin/editor" } });
    QStringList order;
    QObject::connect(m_box, &Box::changed, m_box, [&order](const QString &key) { order << key; });
    // With no scan time passed, the cache takes the time from its clock.
    runTask(m_cache->writeInstalledApps({ app }, std::nullopt));
    // The whole list is compared, so a missing, extra or swapped change fails.
    EXPECT_EQ(order,
        (QStringList { u"installed_apps_cache"_s, u"installed_apps_cache_version"_s, u"installed_apps_scanned_at"_s }));
    EXPECT_EQ(m_cache->readInstalledApps(), std::vector<Json> { app });
    EXPECT_EQ(m_box->get(u"installed_apps_cache_version"_s), Json(3));
    EXPECT_EQ(m_cache->installedAppsScannedAt(), m_clock.nowUtc());
    EXPECT_TRUE(m_cache->isAppsCacheFresh());
}

TEST_F(ProcessRulesCacheTest, FreshnessEndsAtTwentyFourHours)
{
    // An empty app list still counts as a scan and can be fresh.
    runTask(m_cache->writeInstalledApps({}, std::nullopt));
    const QDateTime scanned = m_clock.nowUtc();
    struct Case {
        const char *name;
        std::chrono::milliseconds age;
        bool fresh;
    };
    // The limit itself is excluded: 24h less 1 ms is fresh, exactly 24h is not. A negative age, as
    // after the clock was set back, stays under the limit and counts as fresh.
    const Case cases[] = {
        { "just scanned", 0ms, true },
        { "23h59m", 23h + 59min, true },
        { "24h less 1 ms", 24h - 1ms, true },
        { "exactly 24h", 24h, false },
        { "two days", 48h, false },
        { "scan time in the future", -5h, true },
    };
    for (const Case &c : cases) {
        // Each age is added to the saved scan time, not to the current clock, so the cases do not
        // build on one another.
        m_clock.setNow(scanned.addMSecs(c.age.count()));
        EXPECT_EQ(m_cache->isAppsCacheFresh(), c.fresh) << c.name;
    }
}

TEST_F(ProcessRulesCacheTest, OtherVersionsAndBadTimesAreNeverFresh)
{
    runTask(m_cache->writeInstalledApps({}, std::nullopt));
    runTask(m_box->put(u"installed_apps_cache_version"_s, 2));
    EXPECT_FALSE(m_cache->isAppsCacheFresh());
    // The version must match in type as well: the text "3" is not the number 3.
    runTask(m_box->put(u"installed_apps_cache_version"_s, "3"));
    EXPECT_FALSE(m_cache->isAppsCacheFresh());
    runTask(m_box->put(u"installed_apps_cache_version"_s, 3));
    // Restoring the number makes the cache fresh again, which shows that the version alone caused
    // the two refusals above.
    EXPECT_TRUE(m_cache->isAppsCacheFresh());

    // The version is valid again here, so the lost freshness comes from the time.
    runTask(m_box->put(u"installed_apps_scanned_at"_s, "yesterday"));
    EXPECT_EQ(m_cache->installedAppsScannedAt(), std::nullopt);
    EXPECT_FALSE(m_cache->isAppsCacheFresh());
    runTask(m_box->remove(u"installed_apps_scanned_at"_s));
    EXPECT_EQ(m_cache->installedAppsScannedAt(), std::nullopt);
    // Text that is no time and a missing key both read as no time, but a value of another type
    // throws.
    runTask(m_box->put(u"installed_apps_scanned_at"_s, 1700000000));
    EXPECT_THROW(m_cache->installedAppsScannedAt(), TypeError);
}

} // namespace
} // namespace vesk
