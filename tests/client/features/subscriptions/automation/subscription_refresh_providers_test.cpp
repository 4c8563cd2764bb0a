/*
 * Checks which subscriptions the automatic refresh covers, how it meets a refresh asked for by the
 * user, and where it reports skipped links. A local HTTP origin serves the subscription text and
 * counts requests, while a manual clock decides when an interval has passed. The fixture imports
 * three subscriptions, binds a node group to the first, and hands the same stores, services and
 * notifiers to a provider container. The scheduler read from that container and the notifier used
 * directly therefore act on one set of data.
 */
#include "client/core/async/clock.h"
#include "client/core/diagnostics/connection_log.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/connect/controller/connection_providers.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/store/nodes_service.h"
#include "client/features/subscriptions/automation/subscription_refresh_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "tests/client/core/storage/storage_test_support.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;

// A subscription origin that answers slowly enough for two refreshes to overlap.
class SlowOrigin {
public:
    // Returns only once the server is accepting, so a test can import straight after construction.
    SlowOrigin()
    {
        m_server.Get("/sub", [this](const httplib::Request &, httplib::Response &response) {
            // Counted on arrival, before the delay, so a second overlapping download shows up even
            // while the first is still waiting.
            ++m_requests;
            std::this_thread::sleep_for(300ms);
            // The lock is taken after the sleep, so setBody() is never held up by a slow answer,
            // and an answer in progress sends the newest body.
            std::lock_guard lock(m_mutex);
            response.set_content(m_body, "text/plain");
        });
        m_server.set_keep_alive_max_count(1);
        // The port is fixed before the thread starts, so url() never reads it while it is being
        // written.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ~SlowOrigin()
    {
        // Stopping makes the listen call return. Joining first would wait forever, and destroying
        // an unjoined thread ends the process.
        m_server.stop();
        m_thread.join();
    }
    QString url(const QString &path) const { return u"http://127.0.0.1:%1%2"_s.arg(m_port).arg(path); }
    int requests() const { return m_requests; }
    void setBody(std::string body)
    {
        std::lock_guard lock(m_mutex);
        m_body = std::move(body);
    }

private:
    // Guards m_body, which the test thread replaces while the server's worker threads read it.
    std::mutex m_mutex;
    std::string m_body = "trojan://secret@203.0.113.1:443#One\n";
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::atomic<int> m_requests { 0 };
};

class RefreshProviders : public test::StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        m_clock.setNow(QDateTime::currentDateTimeUtc()); // the imports below are stamped with real time
        m_settings = &open(u"settings"_s);
        m_storage = std::make_shared<AppStorage>(*m_settings);
        m_cache = std::make_shared<NodesCache>(open(u"nodes_cache"_s));
        m_service = std::make_shared<NodesService>(m_cache, nullptr, nullptr, 0);
        m_nodes = std::make_shared<NodesNotifier>(m_service, m_cache);
        m_subscriptions = std::make_shared<SubscriptionsNotifier>(m_cache, m_service, m_nodes);
        // The names differ only in the query, so one handler serves them all while each keeps its
        // own URL. Tests rely on this order: index 0 is bound to the group, index 1 gets selected.
        for (const QString &name : { u"bound"_s, u"selected"_s, u"other"_s }) {
            QString url = m_origin.url(u"/sub?"_s + name);
            QString title = name;
            runTask(m_service->addSubscription(3600, std::move(title), std::move(url)));
        }
        // The imports went through the service, not the notifier, so its list has to be read
        // again.
        m_subscriptions->reload();
        ASSERT_EQ(m_subscriptions->subscriptions().size(), 3u);

        const NodeSubscription &bound = m_subscriptions->subscriptions()[0];
        Json groups = Json::array();
        Json group = Json::object();
        group["id"] = 1;
        group["name"] = "bound group";
        // The binding names a source key built from id and URL, so the group can be written only
        // after the import has given the subscription its id.
        group["subscription_binding"]
            = Json { { "source_ids", Json::array({ toUtf8(subscriptionSourceKey(bound.id, bound.url)) }) } };
        groups.push_back(group);
        QString key = u"desktop_node_groups_v1"_s;
        runTask(m_settings->put(key, std::move(groups)));

        m_container.overrideWith(appStorageProvider, m_storage);
        m_container.overrideWith(nodesCacheProvider, m_cache);
        m_container.overrideWith(nodesServiceProvider, m_service);
        m_container.overrideWith(nodesProvider, m_nodes);
        m_container.overrideWith(subscriptionsProvider, m_subscriptions);
        // The provider holds a plain pointer to m_clock. The clock is declared before the
        // container and so outlives it.
        m_container.overrideWith(subscriptionRefreshClockProvider,
            std::make_shared<SubscriptionRefreshClock>(SubscriptionRefreshClock { &m_clock }));
    }

    void TearDown() override
    {
        // Users go before what they use: the container first, then the notifier, then the service,
        // and the base fixture last.
        m_container.dispose();
        m_nodes->dispose();
        m_service->dispose();
        StoreFixture::TearDown();
    }

    std::vector<QString> dueIds()
    {
        std::vector<QString> ids;
        for (const SubscriptionRefreshEntry &e : runTask(dueSubscriptionRefreshEntries(m_container))) {
            ids.push_back(e.id);
        }
        return ids;
    }

    SlowOrigin m_origin;
    ManualClock m_clock;
    Box *m_settings = nullptr;
    std::shared_ptr<AppStorage> m_storage;
    std::shared_ptr<NodesCache> m_cache;
    std::shared_ptr<NodesService> m_service;
    std::shared_ptr<NodesNotifier> m_nodes;
    std::shared_ptr<SubscriptionsNotifier> m_subscriptions;
    ProviderContainer m_container;
};

// Entries are returned right after the import, so this list is not filtered by time. It gives the
// candidates with their interval and last update, and the scheduler decides when they are due.
TEST_F(RefreshProviders, DueEntriesAreTheBoundAndTheSelectedSubscriptions)
{
    const std::vector<NodeSubscription> list = m_subscriptions->subscriptions();
    EXPECT_EQ(dueIds(), std::vector<QString> { QString::number(list[0].id) });

    m_container.read(selectedSubscriptionKeyProvider)->setValue(subscriptionSourceKey(list[1].id, list[1].url));
    EXPECT_EQ(dueIds(), (std::vector<QString> { QString::number(list[0].id), QString::number(list[1].id) }));
    const std::vector<SubscriptionRefreshEntry> entries = runTask(dueSubscriptionRefreshEntries(m_container));
    EXPECT_EQ(entries[1].intervalSeconds, 3600);
    EXPECT_EQ(entries[1].updatedAt, list[1].updatedAt);

    // Clearing the selection drops the second entry again, while the bound one stays because it
    // depends on the group alone.
    m_container.read(selectedSubscriptionKeyProvider)->setValue(std::nullopt);
    EXPECT_EQ(dueIds(), std::vector<QString> { QString::number(list[0].id) });
}

TEST_F(RefreshProviders, AnAutomaticAndAUserRefreshShareOneDownload)
{
    const qint64 bound = m_subscriptions->subscriptions()[0].id;
    // Imported just now: nothing is due until an interval has passed.
    std::shared_ptr<SubscriptionRefreshScheduler> scheduler = m_container.read(subscriptionRefreshSchedulerProvider);
    QCoreApplication::processEvents();
    // A baseline is needed because the origin may have served requests during the imports.
    const int before = m_origin.requests();

    m_clock.advance(3700s); // past the interval: the imports were stamped a moment after the clock was set
    // A QCoro task starts running when called, so the tick is already under way when the user's
    // refresh begins. The origin's 300 ms delay keeps the first download open for the second call
    // to join.
    QCoro::Task<> automatic = scheduler->tick();
    QCoro::Task<> user = m_subscriptions->refreshSubscription(bound);
    runTask(std::move(automatic));
    runTask(std::move(user));
    // One more request, not two. Only the bound subscription is a candidate, as nothing is
    // selected.
    EXPECT_EQ(m_origin.requests(), before + 1);
}

// Nobody watches an automatic refresh: the links it left out are in the log and beside the subscription.
TEST_F(RefreshProviders, AnAutomaticRefreshThatLeavesLinksOutSaysSoInTheLogAndTheRow)
{
    const qint64 bound = m_subscriptions->subscriptions()[0].id;
    EXPECT_EQ(m_subscriptions->subscriptions()[0].leftOutCount, 0);
    std::shared_ptr<SubscriptionRefreshScheduler> scheduler = m_container.read(subscriptionRefreshSchedulerProvider);
    runTask(scheduler->tick()); // the pass of the start ends: nothing is due yet
    // Three lines, one of them left out: the first link is accepted, the comment line is not
    // counted as a link, and security=none is refused. Hence the count of 1 below.
    m_origin.setBody("trojan://secret@203.0.113.1:443#One\n# a comment\ntrojan://secret@203.0.113.2:443?security=none#Two\n");

    m_clock.advance(3700s); // the imports were stamped a moment after the clock was set
    runTask(scheduler->tick());
    const QString reason = u"trojan: security=none is not supported, the proxy core's trojan always uses TLS / "
                           u"trojan：不支持 security=none，代理核心的 Trojan 始终使用 TLS"_s;
    const QString line = u"Automatic refresh of subscription %1: links left out: 1. First reason: %2"_s.arg(bound).arg(reason);
    // The log is shared by the whole process and may hold other entries, so the line is searched
    // for within them and not compared by position.
    const QStringList log = ConnectionLog::instance().entries();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const QString &entry) { return entry.contains(line); }))
        << log.join(u'\n').toStdString();
    const NodeSubscription row = m_subscriptions->subscriptions()[0];
    EXPECT_EQ(row.id, bound);
    EXPECT_EQ(row.leftOutCount, 1);
    EXPECT_EQ(row.leftOutReason, reason);

    // A later download that leaves nothing out clears it.
    m_origin.setBody("trojan://secret@203.0.113.1:443#One\n");
    // A user's refresh does not wait for the interval, so the clock stays where it is.
    runTask(m_subscriptions->refreshSubscription(bound));
    EXPECT_EQ(m_subscriptions->subscriptions()[0].leftOutCount, 0);
}

} // namespace
} // namespace vesk
