/*
 * Checks that SubscriptionsNotifier keeps the subscriptions, the nodes and the set of listed node
 * ids in step with the store through refreshes, failures and deletion. NodesService downloads over
 * real HTTP from a loopback SubscriptionServer, whose payload and failure the tests set and whose
 * request count shows how many downloads ran. SetUp already adds one subscription, so the tests
 * compare that count with a value read beforehand. The server answers on its own threads, so the
 * state it shares with the test is atomic or guarded by a mutex.
 */
#include "client/core/state/provider_container.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/store/nodes_service.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "tests/client/core/storage/storage_test_support.h"
#include "tests/support/run_task.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

using test::runTask;

// A subscription server on loopback: "/sub" answers the current payload, or HTTP 500 while failing.
class SubscriptionServer {
public:
    SubscriptionServer()
    {
        m_server.Get("/sub", [this](const httplib::Request &, httplib::Response &response) {
            // Counted before the failure check, so answers with status 500 are included; the
            // failure test measures its retries by this.
            ++m_requests;
            if (m_failing) {
                response.status = 500;
                return;
            }
            std::lock_guard lock(m_mutex);
            response.set_content(m_payload, "text/plain");
        });
        // One request per connection, so stop() does not wait for an idle keep-alive connection.
        m_server.set_keep_alive_max_count(1);
        // The system picks a free port, so servers of tests running side by side do not collide.
        // Binding comes before the thread starts, so m_port is final when url() is first called.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() does nothing until the loop runs: a test that ends at once would wait forever.
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~SubscriptionServer()
    {
        // The order matters: the thread leaves its listening loop only after stop(), so joining
        // first would wait forever.
        m_server.stop();
        m_thread.join();
    }

    QString url() const { return u"http://127.0.0.1:%1/sub"_s.arg(m_port); }
    int requests() const { return m_requests; }
    void setFailing(bool failing) { m_failing = failing; }
    void setPayload(std::string payload)
    {
        std::lock_guard lock(m_mutex);
        m_payload = std::move(payload);
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    // Guards m_payload only; the counter and the failure flag are atomics.
    std::mutex m_mutex;
    std::string m_payload = "trojan://secret@203.0.113.1:443#One\ntrojan://secret@203.0.113.2:443#Two\n";
    std::atomic<int> m_requests { 0 };
    std::atomic<bool> m_failing { false };
};

class SubscriptionsState : public test::StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        m_cache = std::make_shared<NodesCache>(open(u"nodes_cache"_s));
        // Built without a bridge and a resolver: downloading and merging work without them here,
        // and no test in this class measures nodes.
        m_service = std::make_shared<NodesService>(m_cache, nullptr, nullptr, 0);
        m_nodes = std::make_shared<NodesNotifier>(m_service, m_cache);
        m_subscriptions = std::make_shared<SubscriptionsNotifier>(m_cache, m_service, m_nodes);
        QString name = u"Sub"_s;
        QString url = m_server.url();
        runTask(m_service->addSubscription(3600, std::move(name), std::move(url)));
        // The subscription was added through the service, past the notifier, so its list is read
        // again before m_id is taken from it.
        m_subscriptions->reload();
        ASSERT_EQ(m_subscriptions->subscriptions().size(), 1u);
        m_id = m_subscriptions->subscriptions()[0].id;
    }

    void TearDown() override
    {
        // The notifier is disposed before the service it uses, and both before the base fixture
        // tears down the store.
        m_nodes->dispose();
        m_service->dispose();
        StoreFixture::TearDown();
    }

    std::vector<QString> nodeLinks() const
    {
        std::vector<QString> links;
        for (const Node &node : m_nodes->nodes()) {
            links.push_back(node.link);
        }
        return links;
    }

    // Declared first, so it is destroyed last and outlives the service that downloads from it.
    SubscriptionServer m_server;
    std::shared_ptr<NodesCache> m_cache;
    std::shared_ptr<NodesService> m_service;
    std::shared_ptr<NodesNotifier> m_nodes;
    std::shared_ptr<SubscriptionsNotifier> m_subscriptions;
    qint64 m_id = 0;
};

TEST_F(SubscriptionsState, ConcurrentRefreshesShareOneRun)
{
    const int before = m_server.requests();
    // One node in place of the two from SetUp: a list that was not read again, or a merge that
    // only added, would show in the checks below.
    m_server.setPayload("trojan://secret@203.0.113.3:443#Three\n");

    QCoro::Task<> first = m_subscriptions->refreshSubscription(m_id);
    // Nothing runs the event loop between the two calls, so the first download cannot have
    // finished and this call joins it.
    QCoro::Task<> second = m_subscriptions->refreshSubscription(m_id);
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_EQ(m_server.requests(), before + 1);
    // Both lists were read again after the merge.
    EXPECT_EQ(nodeLinks(), std::vector<QString> { u"trojan://secret@203.0.113.3:443#Three"_s });
    ASSERT_EQ(m_subscriptions->subscriptions().size(), 1u);
    EXPECT_EQ(m_subscriptions->subscriptions()[0].nodeIds.size(), 1u);

    // The run has ended: the next call downloads again.
    runTask(m_subscriptions->refreshSubscription(m_id));
    EXPECT_EQ(m_server.requests(), before + 2);
}

TEST_F(SubscriptionsState, AFailedRefreshReachesEveryCallerAndIsNotKept)
{
    m_server.setFailing(true);
    // A copy, so that the list after the failures can be compared with the one before them.
    const std::vector<NodeSubscription> listed = m_subscriptions->subscriptions();
    int before = m_server.requests();
    EXPECT_THROW(runTask(m_subscriptions->refreshSubscription(m_id)), SubscriptionDownloadException);
    // Measured instead of fixed, so the test holds for any number of tries. If a run made 3
    // requests, two callers sharing the next run would again add 3, while separate runs would add
    // 6.
    const int perRun = m_server.requests() - before; // the download's own retries
    ASSERT_GE(perRun, 1);

    // Two callers of the next run (a new one: the failed run was not kept) share its failure.
    before = m_server.requests();
    QCoro::Task<> first = m_subscriptions->refreshSubscription(m_id);
    QCoro::Task<> second = m_subscriptions->refreshSubscription(m_id);
    EXPECT_THROW(runTask(std::move(first)), SubscriptionDownloadException);
    EXPECT_THROW(runTask(std::move(second)), SubscriptionDownloadException);
    EXPECT_EQ(m_server.requests() - before, perRun);
    EXPECT_EQ(m_subscriptions->subscriptions(), listed);

    m_server.setFailing(false);
    runTask(m_subscriptions->refreshSubscription(m_id));
    // Only the successful run changes updatedAt; the comparison above showed that failures leave
    // the whole entry as it was.
    EXPECT_NE(m_subscriptions->subscriptions()[0].updatedAt, listed[0].updatedAt);
}

TEST_F(SubscriptionsState, DeletingASubscriptionReloadsBothListsAndTheNodeIds)
{
    ProviderContainer container;
    container.overrideWith(subscriptionsProvider, m_subscriptions);
    // Read before the deletion, so the test sees an existing set follow the change and not one
    // built afterwards.
    std::shared_ptr<NodeIdSetNotifier> listedIds = container.read(subscriptionNodeIdsProvider);
    runTask(m_nodes->refresh());
    ASSERT_EQ(m_nodes->nodes().size(), 2u);
    EXPECT_EQ(listedIds->value(), (std::set<qint64> { m_nodes->nodes()[0].id, m_nodes->nodes()[1].id }));

    runTask(m_subscriptions->deleteSubscription(m_id));
    EXPECT_TRUE(m_subscriptions->subscriptions().empty());
    EXPECT_TRUE(m_nodes->nodes().empty());
    EXPECT_TRUE(listedIds->value().empty());
    // Disposed while the notifier it was given is still in use, before TearDown disposes the nodes
    // and the service.
    container.dispose();
}

// A node the user pasted that a subscription also lists stays among the user's own nodes.
TEST_F(SubscriptionsState, TheUsersOwnNodesAreNotCountedAsTheSubscriptions)
{
    ProviderContainer container;
    container.overrideWith(subscriptionsProvider, m_subscriptions);
    std::shared_ptr<NodeIdSetNotifier> listedIds = container.read(subscriptionNodeIdsProvider);
    // Pasted before the subscription lists the same link, so the refresh meets a node that already
    // belongs to the user.
    const std::vector<Node> pasted = runTask(m_service->importNodes(u"trojan://secret@203.0.113.9:443#Mine"_s, {}));
    ASSERT_EQ(pasted.size(), 1u);
    m_server.setPayload("trojan://secret@203.0.113.1:443#One\ntrojan://secret@203.0.113.9:443#Mine\n");
    runTask(m_subscriptions->refreshSubscription(m_id));
    const NodeSubscription subscription = m_subscriptions->subscriptions()[0];
    EXPECT_EQ(subscription.nodeIds.size(), 2u);
    EXPECT_EQ(subscription.userNodeIds, std::vector<qint64> { pasted[0].id });
    // Two listed nodes less the user's own one leaves 1, the node named One.
    EXPECT_EQ(listedIds->value().size(), 1u);
    EXPECT_FALSE(listedIds->value().count(pasted[0].id));

    runTask(m_subscriptions->deleteSubscription(m_id));
    // Deleting the subscription removes One but keeps the pasted node under its old id.
    ASSERT_EQ(m_nodes->nodes().size(), 1u);
    EXPECT_EQ(m_nodes->nodes()[0].id, pasted[0].id);
    container.dispose();
}

TEST_F(SubscriptionsState, ListsOnlySubscriptionsWithAPositiveId)
{
    std::vector<Json> subscriptions = m_cache->readSubscriptions();
    Json zero = subscriptions[0];
    zero["id"] = 0;
    // One bad entry goes before the real one and another after it, so the reader has to skip both
    // and still reach the entry between them.
    subscriptions.insert(subscriptions.begin(), zero);
    Json unreadable = Json::object();
    unreadable["id"] = "x";
    subscriptions.push_back(unreadable);
    // The snapshot takes nodes and subscriptions together, so the nodes are written back as they
    // were read.
    runTask(m_cache->writeNodeSnapshot(m_cache->readNodes(), std::move(subscriptions)));

    const std::vector<NodeSubscription> listed = m_subscriptions->reload();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, m_id);
}

} // namespace
} // namespace vesk
