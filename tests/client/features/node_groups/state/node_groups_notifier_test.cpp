/*
 * Runs the node groups notifier on test boxes and checks that the stored and published lists
 * agree, that overlapping changes do not lose each other, and that bound groups take their members
 * from the cached subscriptions. A test plants its input with storeGroups() or setCache(), and the
 * first call of groups() makes the notifier, which starts reading at once. A group list planted
 * after that call is seen only after refresh(). Because bound members are read on a thread pool,
 * their results are taken through built(), which waits for the build to end.
 */
#include "client/core/async/background.h"
#include "client/core/errors/app_exception.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "tests/client/core/storage/storage_test_support.h"
#include "tests/support/run_task.h"

#include <QSemaphore>
#include <QThreadPool>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

// Tests write and read the list under this key directly, bypassing the notifier, so they can plant
// lists it cannot read and check what was really stored.
const QString kGroupsKey = u"desktop_node_groups_v1"_s;

struct CachedNode {
    qint64 id;
    QString link;
};

// The id and the trimmed url together form the source key by which a binding refers to this
// subscription, so both must match for a binding to follow it.
struct CachedSubscription {
    qint64 id;
    QString url;
    std::vector<qint64> nodeIds;
};

NodeGroup group(QString name, std::vector<qint64> nodeIds = {})
{
    NodeGroup g;
    g.name = std::move(name);
    g.nodeIds = std::move(nodeIds);
    return g;
}

std::vector<qint64> idsOf(const std::vector<NodeGroup> &groups)
{
    std::vector<qint64> ids;
    for (const NodeGroup &g : groups) {
        // A group without an id shows up as -1, so it stays visible in the expected lists.
        ids.push_back(g.id.value_or(-1));
    }
    return ids;
}

// Holds the storage, the cache and the notifiers of one test. The box behind m_settings comes from
// the base fixture, so the pointer is for use between SetUp() and TearDown() only.
class NodeGroupStore : public test::StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        m_settings = &open(u"settings"_s);
        m_storage = std::make_shared<AppStorage>(*m_settings);
        m_cache = std::make_shared<NodesCache>(open(u"nodes_cache"_s));
        // Only the list of the notifier is used here: no refresh, so no node store.
        m_subscriptions = std::make_shared<SubscriptionsNotifier>(m_cache, nullptr, nullptr);
    }

    void TearDown() override
    {
        // The notifier is disposed of before the base fixture is torn down, because it works on
        // the boxes opened there. It is null when a test never called groups().
        if (m_groups) {
            m_groups->dispose();
        }
        StoreFixture::TearDown();
    }

    // Made on first use so that a test can plant stored groups and cached nodes beforehand. Some
    // tests call it as a bare statement just to start the first build.
    NodeGroupsNotifier &groups()
    {
        if (!m_groups) {
            m_selection = std::make_shared<NodeGroupIdNotifier>(m_storage->lastNodeGroupId());
            m_groups = std::make_shared<NodeGroupsNotifier>(m_storage, m_cache, m_subscriptions, m_selection);
        }
        return *m_groups;
    }

    void storeGroups(Json list)
    {
        QString key = kGroupsKey;
        test::runTask(m_settings->put(key, std::move(list)));
    }

    // A key that was never written reads as a null value, so comparisons need no check for a
    // missing entry.
    Json storedGroups() const { return m_settings->get(kGroupsKey).value_or(Json()); }

    // The list once the latest build has ended: bound groups read the cached nodes off the event loop.
    std::vector<NodeGroup> built() { return test::runTask(groups().loaded()); }

    // What a subscription refresh leaves behind: the node and subscription lists, then a reload.
    void setCache(const std::vector<CachedNode> &nodes, const std::vector<CachedSubscription> &subscriptions)
    {
        std::vector<Json> nodeMaps;
        for (const CachedNode &cached : nodes) {
            Node node;
            node.id = cached.id;
            node.name = QString::number(cached.id);
            node.link = cached.link;
            nodeMaps.push_back(node.toJson());
        }
        std::vector<Json> subscriptionMaps;
        for (const CachedSubscription &cached : subscriptions) {
            NodeSubscription subscription;
            subscription.id = cached.id;
            subscription.name = u"sub"_s;
            subscription.url = cached.url;
            subscription.nodeIds = cached.nodeIds;
            // The counter moves the time on by one millisecond for each subscription written, so a
            // later setCache() never repeats an earlier update time.
            subscription.updatedAt = QDateTime::fromMSecsSinceEpoch(1'767'225'600'000 + ++m_refreshes, Qt::UTC);
            subscriptionMaps.push_back(subscription.toJson());
        }
        // The snapshot must be written completely before the reload; otherwise the subscriptions
        // notifier could publish the list from before the refresh.
        test::runTask(m_cache->writeNodeSnapshot(std::move(nodeMaps), std::move(subscriptionMaps)));
        m_subscriptions->reload();
    }

    Box *m_settings = nullptr;
    std::shared_ptr<AppStorage> m_storage;
    std::shared_ptr<NodesCache> m_cache;
    std::shared_ptr<SubscriptionsNotifier> m_subscriptions;
    std::shared_ptr<NodeGroupIdNotifier> m_selection;
    std::shared_ptr<NodeGroupsNotifier> m_groups;
    qint64 m_refreshes = 0;
};

TEST_F(NodeGroupStore, GivesEachNewGroupOneMoreThanTheLargestId)
{
    // With nothing stored, numbering starts at 1.
    EXPECT_EQ(test::runTask(groups().create(group(u"first"_s))).id, 1);

    storeGroups(
        Json::parse(R"([{"id": 1, "name": "a"}, {"id": 2, "name": "b"}, {"name": "no id"}, {"id": 5, "name": "c"}])"));
    test::runTask(groups().refresh());
    // The largest id is 5, so the new group gets 6; the gap at 3 and 4 is not filled. Once 6 is
    // removed the largest is 5 again, so the next group gets 6 a second time.
    EXPECT_EQ(test::runTask(groups().create(group(u"d"_s))).id, 6);
    test::runTask(groups().remove(6));
    EXPECT_EQ(test::runTask(groups().create(group(u"e"_s))).id, 6);

    EXPECT_EQ(idsOf(groups().groups()), (std::vector<qint64> { 1, 2, -1, 5, 6 }));
    Json published = Json::array();
    for (const NodeGroup &g : groups().groups()) {
        published.push_back(g.toJson());
    }
    // The stored list must match the published one entry by entry, which also proves that the
    // group without an id was not lost in the rewrites.
    EXPECT_EQ(storedGroups(), published);
}

TEST_F(NodeGroupStore, OverlappingChangesAllSurvive)
{
    storeGroups(Json::parse(R"([{"id": 1, "name": "old"}])"));
    groups();
    // Started together: each waits on the store write of the one before it.
    QCoro::Task<NodeGroup> first = groups().create(group(u"a"_s));
    QCoro::Task<NodeGroup> second = groups().create(group(u"b"_s));
    QCoro::Task<> removal = groups().remove(1);
    // The ids 2 and 3 show that the second change saw the result of the first. Had both started
    // from the same stored list, each would have become 2 and one group would be missing.
    EXPECT_EQ(test::runTask(std::move(first)).id, 2);
    EXPECT_EQ(test::runTask(std::move(second)).id, 3);
    test::runTask(std::move(removal));

    EXPECT_EQ(idsOf(groups().groups()), (std::vector<qint64> { 2, 3 }));
    EXPECT_EQ(storedGroups().size(), 2u);
    EXPECT_EQ(storedGroups()[1]["name"], "b");
}

TEST_F(NodeGroupStore, NeverReplacesAStoredListItCannotRead)
{
    // The first entry is readable, but the text in the second one's interval makes the whole list
    // fail.
    const Json stored = Json::parse(R"([{"id": 1, "name": "kept"}, {"id": 2, "interval": "often"}])");
    storeGroups(stored);
    ASSERT_TRUE(groups().state().hasError());
    EXPECT_THROW(test::runTask(groups().loaded()), TypeError);

    // Each change must fail before it writes. Treating the unreadable list as empty would let
    // create() replace both stored groups with the new one, which the last check of this test
    // would catch.
    EXPECT_THROW(test::runTask(groups().create(group(u"new"_s))), TypeError);
    EXPECT_THROW(test::runTask(groups().remove(2)), TypeError);
    EXPECT_THROW(test::runTask(groups().refresh()), TypeError);
    EXPECT_TRUE(groups().state().hasError());
    EXPECT_EQ(storedGroups(), stored);
}

TEST_F(NodeGroupStore, BoundGroupsFollowTheirSubscriptionsOnEveryBuild)
{
    // The cached URL has spaces around it while the stored source key has none; they still match
    // because the key is built from the trimmed URL.
    setCache({ { 1, u"vless://one"_s }, { 2, u"vless://two"_s }, { 3, u"ss://own"_s } },
        { { 100, u"  https://sub.example/a "_s, { 1, 2 } } });
    storeGroups(Json::parse(R"([{"id": 1, "name": "bound", "node_ids": [],
        "subscription_binding": {"source_ids": ["100\nhttps://sub.example/a"], "extra_node_ids": ["3"]}},
        {"id": 2, "name": "plain", "node_ids": [2, 9]}])"));
    // The stored node_ids are empty, so the members come from the binding alone: 1 and 2 from the
    // subscription, then the extra node 3.
    EXPECT_EQ(built()[0].nodeIds, (std::vector<qint64> { 1, 2, 3 }));

    // A refresh brings "two" back under a new id and adds a node.
    int changes = 0;
    QObject::connect(&groups(), &Notifier::changed, &groups(), [&changes] { ++changes; });
    setCache({ { 3, u"ss://own"_s }, { 4, u"vless://two"_s }, { 5, u"trojan://five"_s } },
        { { 100, u"https://sub.example/a"_s, { 4, 5 } } });
    EXPECT_EQ(built()[0].nodeIds, (std::vector<qint64> { 4, 5, 3 }));
    // Only a lower bound is checked, since one refresh may notify more than once.
    EXPECT_GE(changes, 1);
    // A group without a binding keeps its stored ids, even though neither 2 nor 9 is in the node
    // list now.
    EXPECT_EQ(built()[1].nodeIds, (std::vector<qint64> { 2, 9 }));

    // Without its subscription only the extra node stays.
    setCache({ { 3, u"ss://own"_s } }, {});
    EXPECT_EQ(built()[0].nodeIds, (std::vector<qint64> { 3 }));
}

TEST_F(NodeGroupStore, BoundMembersAreThoseOfTheNodeListAsItIsOnceRead)
{
    setCache({ { 1, u"vless://one"_s }, { 2, u"vless://two"_s } }, { { 100, u"https://sub.example/a"_s, { 1, 2 } } });
    storeGroups(Json::parse(R"([{"id": 1, "name": "bound", "node_ids": [],
        "subscription_binding": {"source_ids": ["100\nhttps://sub.example/a"]}}])"));
    // The members are read on the app's pool: every thread of it is held until the list has changed, so the build
    // has not ended when the notifier is made (a free thread could end it before).
    QThreadPool &pool = appThreadPool();
    const int threads = pool.maxThreadCount();
    QSemaphore holding, release;
    for (int i = 0; i < threads; ++i) {
        // Each task reports that it has started and then blocks, which occupies one pool thread
        // until the test lets it go.
        pool.start([&holding, &release] {
            holding.release();
            release.acquire();
        });
    }
    // Returns only when all threads are taken. Without this wait a thread could still be free when
    // the notifier is made, and the loading check could fail.
    holding.acquire(threads);
    groups();
    EXPECT_TRUE(groups().state().isLoading());
    // The node list changes while they are read: node 2 is gone. The list read before is not used.
    Node one;
    one.id = 1;
    one.name = u"1"_s;
    one.link = u"vless://one"_s;
    // The write is started but not awaited yet, so that the change happens while the build is
    // still held back. The task is kept and finished at the end of the test.
    auto writing = m_cache->writeNodes({ one.toJson() });
    // One permit for each blocked task; with fewer, some pool threads would stay blocked.
    release.release(threads);
    // Members taken from the earlier list would be 1 and 2.
    EXPECT_EQ(built()[0].nodeIds, (std::vector<qint64> { 1 }));
    test::runTask(std::move(writing));
}

TEST_F(NodeGroupStore, EditingABoundGroupKeepsDeselectedLinksOut)
{
    setCache({ { 1, u"vless://one"_s }, { 2, u"vless://two"_s }, { 3, u"ss://own"_s } },
        { { 100, u"https://sub.example/a"_s, { 1, 2 } } });
    NodeGroup bound = group(u"bound"_s);
    bound.subscriptionBinding = SubscriptionBinding {};
    // The binding names only its source. The node ids are left empty and get filled from the
    // subscription when the list is built.
    bound.subscriptionBinding->sourceKeys = QStringList { subscriptionSourceKey(100, u"https://sub.example/a"_s) };
    const qint64 id = *test::runTask(groups().create(bound)).id;
    test::runTask(groups().refresh());
    ASSERT_EQ(built()[0].nodeIds, (std::vector<qint64> { 1, 2 }));

    // The screen passes the selection without a binding: the stored one is re-derived.
    NodeGroup edited = group(u"bound"_s, { 1, 3 });
    // The id tells updateGroup() which stored group to replace; the last check of this test shows
    // that a group without one is refused with FormatError.
    edited.id = id;
    const NodeGroup saved = test::runTask(groups().updateGroup(edited));
    ASSERT_TRUE(saved.subscriptionBinding.has_value());
    // The selection is 1 and 3. Node 2 belongs to the source but is not selected, so its link
    // becomes excluded; node 3 belongs to no source, so it is kept by id.
    EXPECT_EQ(saved.subscriptionBinding->excludedKeys, QStringList { u"vless://two"_s });
    EXPECT_EQ(saved.subscriptionBinding->extraNodeIds, QStringList { u"3"_s });
    EXPECT_EQ(storedGroups()[0]["subscription_binding"], saved.subscriptionBinding->toJson());

    // "two" comes back under a new id and stays out.
    setCache({ { 3, u"ss://own"_s }, { 7, u"vless://one"_s }, { 8, u"vless://two"_s } },
        { { 100, u"https://sub.example/a"_s, { 7, 8 } } });
    // Exclusion goes by link and not by id: 8 is left out as the new node for "two", while 7 takes
    // the place of node 1 and the extra node 3 follows.
    EXPECT_EQ(built()[0].nodeIds, (std::vector<qint64> { 7, 3 }));

    EXPECT_THROW(test::runTask(groups().updateGroup(group(u"no id"_s))), FormatError);
}

} // namespace
} // namespace vesk
