#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/subscriptions/free/free_subscription_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "client/packages/free_subscriptions/free_transport.h"
#include "tests/client/features/nodes/store/node_store_fixture.h"
#include "tests/support/standin_api.h"

#include <QElapsedTimer>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;

const QString kManagedA = u"https://free.vesk.test/api/client/free-subscriptions/verified"_s;
const QString kManagedB = u"https://free.vesk.test/api/client/free-subscriptions/secure/verified"_s;

// The app's providers over the test store, the makers' API played by the stand-in (catalog and a
// verified subscription of three nodes) and probe cores played by the stand-in core.
class SidebarFreeImport : public test::NodeStoreFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_api.isRunning()) << m_api.error().toStdString();
        // The transport is one instance for the whole process, so its settings are kept for
        // TearDown before they are replaced.
        m_savedTransport = VeskFreeTransport::instance().settings();
        FreeTransportSettings settings;
        settings.keyId = m_api.keyId();
        settings.clientKey = m_api.clientKey();
        settings.requestTag = m_api.requestTag();
        settings.sessionLabel = m_api.sessionLabel();
        settings.responseLabel = m_api.responseLabel();
        settings.hosts = { m_api.hostAndPort(), u"free.vesk.test"_s };
        VeskFreeTransport::instance().setSettings(settings);
        // Both catalog entries lead to the same three links, so importing both gives three nodes,
        // not six. The totals expected below rest on this.
        ASSERT_TRUE(
            m_api.setBehaviour({ { "catalog",
                                     { { { "id", 1 }, { "name", "Free A" }, { "url", toUtf8(kManagedA) } },
                                         { { "id", 2 }, { "name", "Free B" }, { "url", toUtf8(kManagedB) } } } },
                { "verified",
                    "trojan://secret@localhost:10001#n1\ntrojan://secret@localhost:10002#n2\n"
                    "trojan://secret@localhost:10003#n3\n" } }));

        // A child process takes its environment when it starts, so this is set before the bridge
        // can launch a core.
        qputenv("STANDIN_DEFAULT_DELAY", "40");
        MihomoBridge::Options options;
        options.messenger = &m_messenger.appEnd();
        options.findExecutable = [] { return std::optional<QString>(QString::fromUtf8(STANDIN_CORE_PATH)); };
        options.workingFolder = m_dir.filePath(u"core"_s);
        m_bridge = std::make_shared<MihomoBridge>(std::move(options));
        // Replaces the base fixture's service with one that uses the bridge above. This has to
        // come before the notifiers are built, or they would hold the disposed service.
        m_service->dispose();
        m_service = std::make_shared<NodesService>(m_cache, m_bridge, m_resolver, 0);

        m_settings = runTask(m_store->openBox(u"settings"_s));
        m_nodes = std::make_shared<NodesNotifier>(m_service, m_cache);
        m_nodes->setTestProgress(m_progress);
        runTask(m_nodes->loaded());
        // The overrides are in place before a test's first read(), so the catalog and the workflow
        // are built on the fixture's objects.
        m_container.overrideWith(appStorageProvider, std::make_shared<AppStorage>(*m_settings));
        m_container.overrideWith(nodesProvider, m_nodes);
        m_container.overrideWith(nodeTestProgressProvider, m_progress);
        m_container.overrideWith(
            subscriptionsProvider, std::make_shared<SubscriptionsNotifier>(m_cache, m_service, m_nodes));
    }

    void TearDown() override
    {
        // The container goes first, as what it created may still use m_nodes.
        m_container.dispose();
        m_nodes->dispose();
        VeskFreeTransport::instance().setSettings(m_savedTransport);
        qunsetenv("STANDIN_DEFAULT_DELAY");
    }

    // What the import dialog does: the catalog's entries imported as subscriptions, the list
    // reloaded, and the ids of the stored subscriptions whose URL was imported handed to the nodes page.
    SidebarFreeImportRequest importCatalog()
    {
        std::shared_ptr<FreeSubscriptionCatalog> catalog = m_container.read(freeSubscriptionsProvider);
        runTask(catalog->refresh());
        EXPECT_FALSE(catalog->errorKind().has_value());
        std::shared_ptr<SubscriptionsNotifier> subscriptions = m_container.read(subscriptionsProvider);
        // A local copy lets the import function share ownership of the service instead of
        // capturing this.
        std::shared_ptr<NodesService> service = m_service;
        FreeSubscriptionCatalog::ImportFunction import = [service](FreeSubscription entry) -> QCoro::Task<int> {
            QString name = entry.name;
            QString url = entry.url;
            auto adding = service->addSubscription(21600, std::move(name), std::move(url));
            const auto added = co_await std::move(adding);
            co_return added;
        };
        // Reloads on each call, so the answer holds what is stored at that moment and not a list
        // taken before the import.
        FreeSubscriptionCatalog::ExistingUrlsFunction existing = [subscriptions] {
            QStringList urls;
            for (const NodeSubscription &s : subscriptions->reload()) {
                urls << s.url;
            }
            return urls;
        };
        const auto results = runTask(catalog->importEntries(catalog->entries(), existing, {}, import));
        EXPECT_EQ(results.size(), 2u);
        SidebarFreeImportRequest request;
        // No other subscriptions are stored in these tests, so every id is taken without comparing
        // URLs.
        for (const NodeSubscription &s : subscriptions->reload()) {
            request.subscriptionIds.push_back(s.id);
        }
        // The import wrote through the service; the notifier has to read the nodes again before
        // the workflow looks them up in its list.
        runTask(m_nodes->refresh());
        return request;
    }

    test::StandinApi m_api;
    FreeTransportSettings m_savedTransport;
    // Borrowed from m_store, which opens it in SetUp; the fixture does not delete it.
    Box *m_settings = nullptr;
    std::shared_ptr<NodeTestProgressNotifier> m_progress
        = std::make_shared<NodeTestProgressNotifier>(NodeTestProgress {});
    std::shared_ptr<NodesNotifier> m_nodes;
    ProviderContainer m_container;
};

TEST_F(SidebarFreeImport, CatalogImportTestsAndReportsTheFastestSubscription)
{
    const SidebarFreeImportRequest request = importCatalog();
    ASSERT_EQ(request.subscriptionIds.size(), 2u);
    EXPECT_EQ(m_nodes->nodes().size(), 3u); // both entries list the same three nodes

    std::shared_ptr<SidebarFreeImportWorkflow> workflow = m_container.read(sidebarFreeImportWorkflowProvider);
    std::vector<SidebarFreeImportPhase> phases;
    // Captures the raw pointer because the connection belongs to the workflow: a shared_ptr held
    // in its own slot would keep it alive forever. Each notification adds a phase, so a repeated
    // one would fail the comparison below.
    QObject::connect(workflow.get(), &Notifier::changed, workflow.get(),
        [&phases, raw = workflow.get()] { phases.push_back(raw->status().phase); });
    runTask(workflow->start(request));

    EXPECT_EQ(phases,
        (std::vector<SidebarFreeImportPhase> {
            SidebarFreeImportPhase::waiting, SidebarFreeImportPhase::testing, SidebarFreeImportPhase::complete }));
    const SidebarFreeImportStatus status = workflow->status();
    EXPECT_EQ(status.total, 3);
    EXPECT_EQ(status.available, 3);
    // Both subscriptions hold the same nodes, so neither is faster, and the first id is expected.
    EXPECT_EQ(status.subscriptionId, request.subscriptionIds.front());
    for (const Node &node : stored()) {
        EXPECT_GT(node.latencyMs, 0) << node.name.toStdString();
    }
    EXPECT_EQ(sidebarFreeImportText(status).contains(u"3/3"_s), true);

    EXPECT_EQ(workflow->clear(), SidebarFreeImportStatus {});
}

TEST_F(SidebarFreeImport, ARunningTestDelaysItAndARefusedStartIsRetried)
{
    const SidebarFreeImportRequest request = importCatalog();
    std::shared_ptr<SidebarFreeImportWorkflow> workflow = m_container.read(sidebarFreeImportWorkflowProvider);

    // Another check runs when the workflow starts, and another starts again just as it asks for its own.
    m_progress->setValue(NodeTestProgress { 5, 0, 0, true, NodeTestMode::both });
    std::vector<SidebarFreeImportPhase> phases;
    // Lets the interference happen once. Without it each new testing phase would be refused again
    // and the workflow would not reach complete.
    bool interfered = false;
    QObject::connect(workflow.get(), &Notifier::changed, workflow.get(), [&, raw = workflow.get()] {
        phases.push_back(raw->status().phase);
        if (raw->status().phase == SidebarFreeImportPhase::testing && !interfered) {
            interfered = true;
            // The slot runs inside the changed signal, so this check is already marked as running
            // when the workflow goes on to start its own.
            m_progress->setValue(NodeTestProgress { 5, 0, 0, true, NodeTestMode::ping });
            // The other check ends half a second later, which lets the waiting workflow try again.
            QTimer::singleShot(500, m_progress.get(), [this] {
                m_progress->setValue(NodeTestProgress { 5, 5, 0, false, NodeTestMode::ping });
            });
        }
    });
    QCoro::Task<> running = workflow->start(request);
    ASSERT_TRUE(test::spinUntil([&] { return workflow->status().phase == SidebarFreeImportPhase::waiting; }));
    // A turn of the event loop must not move the workflow on while the first check is still marked
    // as running.
    QCoreApplication::processEvents();
    EXPECT_EQ(workflow->status().phase, SidebarFreeImportPhase::waiting);
    // Ends the first check. What follows is testing, the refusal, waiting again, testing and
    // complete.
    m_progress->setValue(NodeTestProgress { 5, 5, 5, false, NodeTestMode::both });
    runTask(std::move(running));

    EXPECT_EQ(phases,
        (std::vector<SidebarFreeImportPhase> { SidebarFreeImportPhase::waiting, SidebarFreeImportPhase::testing,
            SidebarFreeImportPhase::waiting, SidebarFreeImportPhase::testing, SidebarFreeImportPhase::complete }));
    EXPECT_EQ(workflow->status().available, 3);
    for (const Node &node : stored()) {
        EXPECT_GT(node.latencyMs, 0) << "reported as checked but never tested";
    }
}

TEST_F(SidebarFreeImport, NoNodesFailsAtOnce)
{
    std::shared_ptr<SidebarFreeImportWorkflow> workflow = m_container.read(sidebarFreeImportWorkflowProvider);
    // No subscription has the id 99, so there are no nodes to count and the total stays 0.
    runTask(workflow->start(SidebarFreeImportRequest { { 99 } }));
    EXPECT_EQ(workflow->status(),
        (SidebarFreeImportStatus {
            SidebarFreeImportPhase::failed, 0, 0, std::nullopt, u"Bad state: No nodes were imported for testing"_s }));
}

// The subscriptions list nodes that the node list no longer holds: the test finds none of them and says so at
// once, instead of waiting out the two minutes meant for another running check.
TEST_F(SidebarFreeImport, NodesMissingFromTheListFailAtOnceWithTheirOwnText)
{
    const SidebarFreeImportRequest request = importCatalog();
    // Empties the node list but leaves the subscriptions with their node ids. That is why the
    // total below is 3, where an unknown subscription gives 0.
    storeNodes({});
    runTask(m_nodes->refresh());
    std::shared_ptr<SidebarFreeImportWorkflow> workflow = m_container.read(sidebarFreeImportWorkflowProvider);
    QElapsedTimer timer;
    timer.start();
    runTask(workflow->start(request));
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(workflow->status(),
        (SidebarFreeImportStatus {
            SidebarFreeImportPhase::failed, 3, 0, std::nullopt, u"Bad state: No nodes were imported for testing"_s }));
    EXPECT_EQ(sidebarFreeImportText(workflow->status()),
        u"Automatic check failed; retry from the subscription card: Bad state: No nodes were imported for testing"_s);
    // The failed start must not leave the shared progress marked as running, or later checks would
    // wait for it.
    EXPECT_FALSE(m_progress->value().isRunning);
}

TEST_F(SidebarFreeImport, TheCatalogFlushesItsOutboxWhenCreated)
{
    std::shared_ptr<FreeSubscriptionCatalog> catalog = m_container.read(freeSubscriptionsProvider);
    // Reading the provider is enough to start the flush, which ends later, so the test waits for
    // the key. A stored empty array differs from no value: it shows that the outbox was written.
    ASSERT_TRUE(test::spinUntil([this] { return m_settings->get(u"free_subscriptions.outbox.v1"_s).has_value(); }));
    EXPECT_EQ(*m_settings->get(u"free_subscriptions.outbox.v1"_s), Json::array());
}

} // namespace
} // namespace vesk
