#include "client/core/async/clock.h"
#include "client/core/mihomo/state/mihomo_errors.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/testing/node_ping_tester.h"

#include "tests/client/features/nodes/store/node_store_fixture.h"
#include "tests/client/features/nodes/testing/stand_in_ping.h"
#include "tests/support/wait_until.h"

#include <QElapsedTimer>
#include <QPromise>
#include <QTcpServer>

#include <QCoro/QCoroFuture>

#include <deque>
#include <optional>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;
using test::storedNode;
using test::trojanLink;

// Servers are host names, which the IP-metadata fill never copies between nodes; "localhost" answers
// the real ping.
Node local(qint64 id)
{
    return storedNode(id, trojanLink(u"localhost"_s, 10000 + int(id), u"n%1"_s.arg(id)));
}

// Stands in for the headless IP-information lookup: answers from a list, then a fixed answer.
class FakeIPBrowser final : public NodeIPBrowserService {
public:
    struct Relay final : NodeIPBrowserRelay {
        NodeIPBrowserProxy browserProxy() const override
        {
            return { 1, [](const QString &) { return true; } };
        }
        void close() override { }
    };

    QCoro::Task<std::unique_ptr<NodeIPBrowserRelay>> startRelay(QString, quint16) override
    {
        co_return std::make_unique<Relay>();
    }
    QCoro::Task<std::optional<NodeIPBrowserResult>> lookup(NodeIPBrowserProxy) override
    {
        ++lookups;
        if (answers.empty()) {
            co_return NodeIPBrowserResult { u"idc"_s, 30, u"ping0"_s };
        }
        const std::optional<NodeIPBrowserResult> answer = answers.front();
        answers.pop_front();
        co_return answer;
    }

    int lookups = 0;
    std::deque<std::optional<NodeIPBrowserResult>> answers;
};

// The node state over the test store, with real pings and probe cores played by the stand-in core.
class NodeTestsTest : public test::NodeStoreFixture {
protected:
    NodeTestsTest()
    {
        MihomoBridge::Options options;
        options.messenger = &m_messenger.appEnd();
        options.findExecutable = [this] { return m_corePath; };
        options.workingFolder = m_dir.filePath(u"core"_s);
        m_bridge = std::make_shared<MihomoBridge>(std::move(options));
        m_service->dispose();
        m_service = std::make_shared<NodesService>(m_cache, m_bridge, m_resolver, 0, m_browser);
        setEnvironment("STANDIN_DEFAULT_DELAY", "40");
    }
    ~NodeTestsTest() override
    {
        if (m_notifier) {
            m_notifier->dispose();
        }
        for (auto it = m_environment.rbegin(); it != m_environment.rend(); ++it) {
            if (it->second) {
                qputenv(it->first.constData(), *it->second);
            } else {
                qunsetenv(it->first.constData());
            }
        }
    }

    // Sets (or, with none, removes) a variable until the test ends; the value before is put back then.
    void setEnvironment(const char *name, const std::optional<QByteArray> &value)
    {
        m_environment.emplace_back(QByteArray(name),
            qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
        if (value) {
            qputenv(name, *value);
        } else {
            qunsetenv(name);
        }
    }

    NodesNotifier &notifier()
    {
        m_notifier = std::make_unique<NodesNotifier>(m_service, m_cache);
        m_notifier->setClock(&m_clock);
        runTask(m_notifier->loaded());
        return *m_notifier;
    }

    // Every progress value published from now on.
    std::shared_ptr<std::vector<NodeTestProgress>> recordProgress(NodesNotifier &nodes)
    {
        auto seen = std::make_shared<std::vector<NodeTestProgress>>();
        const std::shared_ptr<NodeTestProgressNotifier> progress = nodes.testProgress();
        QObject::connect(progress.get(), &Notifier::changed, progress.get(),
            [seen, raw = progress.get()] { seen->push_back(raw->value()); });
        return seen;
    }

    std::optional<QString> m_corePath = QString::fromUtf8(STANDIN_CORE_PATH);
    std::shared_ptr<FakeIPBrowser> m_browser = std::make_shared<FakeIPBrowser>();
    ManualClock m_clock;
    std::unique_ptr<NodesNotifier> m_notifier;
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> m_environment;
};

TEST(NodeTestProgress, PublishingStepsAndFraction)
{
    const auto published = [](int total) {
        std::vector<int> at;
        for (int done = 1; done <= total; ++done) {
            if (shouldPublishTestProgress(done, total)) {
                at.push_back(done);
            }
        }
        return at;
    };
    std::vector<int> every3;
    for (int done = 3; done <= 120; done += 3) {
        every3.push_back(done);
    }
    EXPECT_EQ(published(120), every3);
    EXPECT_EQ(published(10), (std::vector<int> { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }));
    const std::vector<int> large = published(4000);
    EXPECT_EQ(large.size(), 4000u / 64 + 1);
    EXPECT_EQ(large.front(), 64);
    EXPECT_EQ(large[large.size() - 2], 3968);
    EXPECT_EQ(large.back(), 4000);

    EXPECT_DOUBLE_EQ((NodeTestProgress { 10, 10, 5, true, NodeTestMode::both }).fraction(), 0.75);
    EXPECT_DOUBLE_EQ((NodeTestProgress { 10, 5, 0, true, NodeTestMode::ping }).fraction(), 0.5);
    EXPECT_DOUBLE_EQ((NodeTestProgress { 2, 9, 9, true, NodeTestMode::connection }).fraction(), 1.0);
    EXPECT_DOUBLE_EQ(NodeTestProgress {}.fraction(), 0.0);
    const NodeTestProgress running { 4, 1, 2, true, NodeTestMode::ping };
    EXPECT_EQ(running.copyWith({ .isRunning = false }), (NodeTestProgress { 4, 1, 2, false, NodeTestMode::ping }));
}

TEST_F(NodeTestsTest, TestAllReportsBothPhasesAndWritesResultsToUnchangedNodes)
{
    Node informed = local(3);
    informed.ipType = NodeIpType::home;
    informed.riskScore = 10;
    storeNodes({ local(1), local(2), informed, local(4) });
    setEnvironment("STANDIN_DELAYS", "vesk-probe-2-1=0");
    NodesNotifier &nodes = notifier();
    const auto seen = recordProgress(nodes);

    // Node 4 is edited once its ping is done: its results no longer belong to it.
    std::optional<QCoro::Task<>> edit;
    QObject::connect(nodes.testProgress().get(), &Notifier::changed, &nodes, [this, &nodes, &edit] {
        if (!edit && nodes.testProgress()->value().pingCompleted == 4) {
            Json maps = Json::array();
            for (const Node &node : stored()) {
                maps.push_back(node.toJson());
            }
            maps[3]["link"] = trojanLink(u"localhost"_s, 20004, u"n4"_s).toStdString();
            maps[3]["port"] = 20004;
            edit = m_box->put(u"nodes"_s, std::move(maps));
        }
    });
    runTask(nodes.testAll());
    ASSERT_TRUE(edit);
    runTask(std::move(*edit));

    std::vector<NodeTestProgress> expected;
    for (int ping = 0; ping <= 4; ++ping) {
        expected.push_back({ 4, ping, 0, true, NodeTestMode::both });
    }
    for (int connection = 1; connection <= 4; ++connection) {
        expected.push_back({ 4, 4, connection, true, NodeTestMode::both });
    }
    expected.push_back({ 4, 4, 4, false, NodeTestMode::both });
    EXPECT_EQ(*seen, expected);

    const Node passed = *storedById(1);
    EXPECT_GT(passed.pingLatencyMs, 0);
    EXPECT_GT(passed.latencyMs, 0);
    EXPECT_EQ(passed.status, NodeStatus::active);
    EXPECT_EQ(passed.connectionTestedAt, m_clock.nowUtc());
    EXPECT_EQ(passed.connectionTestUrl, defaultNodeProbeUrl());
    const Node failed = *storedById(2);
    EXPECT_GT(failed.pingLatencyMs, 0);
    EXPECT_EQ(failed.latencyMs, 0);
    EXPECT_EQ(failed.status, NodeStatus::unreachable);
    const Node edited = *storedById(4);
    EXPECT_EQ(edited.port, 20004);
    EXPECT_EQ(edited.pingLatencyMs, -1);
    EXPECT_EQ(edited.latencyMs, -1);
    EXPECT_EQ(nodes.nodes()[0], passed);

    // Only the passed node without IP information is looked up.
    runTask(nodes.ipLookupsSettled());
    EXPECT_EQ(m_browser->lookups, 1);
    EXPECT_EQ(storedById(1)->ipType, NodeIpType::idc);
    EXPECT_EQ(storedById(1)->riskScore, 30);
    EXPECT_EQ(storedById(1)->ipInfoSource, u"ping0"_s);
    EXPECT_EQ(storedById(3)->ipType, NodeIpType::home);
    EXPECT_EQ(storedById(3)->riskScore, 10);
    EXPECT_EQ(nodes.nodes()[0].ipType, NodeIpType::idc);
}

// A write-back leaves the nodes service knowing the list it wrote: the next change through the service starts from
// the written results, not from the list the service knew before them, and stores the nodes it leaves as written.
TEST_F(NodeTestsTest, AChangeAfterAWriteBackKeepsTheWrittenResults)
{
    storeNodes({ local(1), local(2), local(3) });
    setEnvironment("STANDIN_DELAYS", "vesk-probe-2-1=0");
    NodesNotifier &nodes = notifier();
    runTask(nodes.testAll());
    runTask(nodes.ipLookupsSettled());
    const Node passed = *storedById(1);
    const Node failed = *storedById(2);
    ASSERT_GT(passed.latencyMs, 0);
    ASSERT_EQ(failed.status, NodeStatus::unreachable);

    runTask(nodes.updateNode(3, trojanLink(u"localhost"_s, 10003, u"n3"_s), u"renamed"_s));
    EXPECT_EQ(*storedById(1), passed);
    EXPECT_EQ(*storedById(2), failed);
    EXPECT_EQ(storedById(3)->name, u"renamed"_s);
    EXPECT_EQ(nodes.nodes()[0], passed);
}

// An edit and a delete asked for while a test runs, and the test's write-back, are changes of the one store: each is
// read and written in its own turn of the store's queue, so none writes a list read before another's write and
// none is lost. Here the queue is held while the test measures, so the write-back comes after both.
TEST_F(NodeTestsTest, EditsAndDeletesDuringATestAndItsWriteBackAllStay)
{
    storeNodes({ local(1), local(2), local(3) });
    NodesNotifier &nodes = notifier();
    QPromise<void> gate;
    gate.start();
    std::function<QCoro::Task<>()> hold = [opened = gate.future()]() -> QCoro::Task<> { co_await opened; };
    QCoro::Task<> holding = m_service->runChange(std::move(hold));

    QCoro::Task<NodeTestRun> testing = nodes.testAll();
    QCoro::Task<> rename = nodes.updateNode(2, local(2).link, u"renamed"_s);
    QCoro::Task<> removal = nodes.deleteNode(3);
    ASSERT_TRUE(test::spinUntil(
        [&nodes] { return nodes.testProgress()->value().connectionCompleted == 3; }, std::chrono::seconds(60)));
    // Measured, but written only in its turn: nothing of it is in the store while the queue is held.
    EXPECT_FALSE(testing.isReady());
    EXPECT_EQ(storedById(1)->latencyMs, -1);
    EXPECT_EQ(storedById(2)->name, u"n2"_s);
    EXPECT_TRUE(storedById(3));

    gate.finish();
    runTask(std::move(holding));
    runTask(std::move(rename));
    runTask(std::move(removal));
    EXPECT_EQ(runTask(std::move(testing)), NodeTestRun::tested);
    EXPECT_EQ(test::idsOf(stored()), (std::vector<qint64> { 1, 2 }));
    EXPECT_GT(storedById(1)->latencyMs, 0);
    // A rename keeps the way the node connects: its results are its own.
    EXPECT_EQ(storedById(2)->name, u"renamed"_s);
    EXPECT_GT(storedById(2)->latencyMs, 0);
    EXPECT_EQ(storedById(2)->status, NodeStatus::active);
    EXPECT_EQ(test::idsOf(nodes.nodes()), (std::vector<qint64> { 1, 2 }));
    EXPECT_EQ(nodes.nodes()[1], *storedById(2));
}

TEST_F(NodeTestsTest, ASecondTestWhileOneRunsIsRefusedButASingleNodeTestRuns)
{
    storeNodes({ local(1), local(2), local(3) });
    NodesNotifier &nodes = notifier();
    const auto seen = recordProgress(nodes);

    QCoro::Task<NodeTestRun> first = nodes.testNodes({ 1, 2 });
    ASSERT_TRUE(nodes.testProgress()->value().isRunning);
    QCoro::Task<NodeTestRun> second = nodes.testPingNodes({ 3 });
    QCoro::Task<NodeTestRun> third = nodes.testAll();
    EXPECT_TRUE(second.isReady());
    EXPECT_TRUE(third.isReady());
    EXPECT_EQ(runTask(std::move(second)), NodeTestRun::busy);
    EXPECT_EQ(runTask(std::move(third)), NodeTestRun::busy);

    runTask(nodes.testNode(3));
    EXPECT_GT(storedById(3)->latencyMs, 0);
    EXPECT_EQ(runTask(std::move(first)), NodeTestRun::tested);
    for (const NodeTestProgress &progress : *seen) {
        EXPECT_EQ(progress.total, 2);
        EXPECT_EQ(progress.mode, NodeTestMode::both);
    }
    EXPECT_FALSE(nodes.testProgress()->value().isRunning);
    EXPECT_EQ(nodes.testProgress()->value().connectionCompleted, 2);

    // Ids the store does not hold start nothing, and the caller learns so at once.
    EXPECT_EQ(runTask(nodes.testNodes({ 7, 8 })), NodeTestRun::noNodes);
    EXPECT_EQ(nodes.testProgress()->value().total, 2);
    EXPECT_THROW(runTask(nodes.testNode(9)), FormatError);
}

// With the stand-in core measuring for real, a node whose server port is closed fails its connection test
// and one whose port answers passes with about the time of a TCP connect on this machine.
TEST_F(NodeTestsTest, ConnectionTestsMeasureTheNodesServerPort)
{
    setEnvironment("STANDIN_DEFAULT_DELAY", std::nullopt);
    setEnvironment("STANDIN_DELAY_PROBE", QByteArray("tcp"));
    QTcpServer answering;
    ASSERT_TRUE(answering.listen(QHostAddress::LocalHost));
    quint16 closed = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        closed = probe.serverPort();
    }
    storeNodes({ storedNode(1, trojanLink(u"127.0.0.1"_s, answering.serverPort(), u"open"_s)),
        storedNode(2, trojanLink(u"127.0.0.1"_s, closed, u"closed"_s)) });
    NodesNotifier &nodes = notifier();

    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(runTask(nodes.testConnectionNodes({ 1, 2 })), NodeTestRun::tested);
    const qint64 took = timer.elapsed();

    const Node open = *storedById(1);
    EXPECT_EQ(open.status, NodeStatus::active);
    EXPECT_GE(open.latencyMs, 1);
    // A loopback connect: a small part of the whole test, which includes starting the probe core.
    EXPECT_LT(open.latencyMs, 1000);
    EXPECT_LE(open.latencyMs, took);
    const Node shut = *storedById(2);
    EXPECT_EQ(shut.latencyMs, 0);
    EXPECT_EQ(shut.status, NodeStatus::unreachable);
    // The refusal came at once: well inside the probe's 8-second delay limit.
    EXPECT_LT(took, 8000);
}

TEST_F(NodeTestsTest, AFailedTestGoesIdleWithItsCountsAndChangesNoNode)
{
    storeNodes({ local(1), local(2) });
    m_corePath.reset();
    NodesNotifier &nodes = notifier();
    EXPECT_THROW(runTask(nodes.testNodes({ 1, 2 })), MihomoUnavailableException);
    EXPECT_EQ(nodes.testProgress()->value(), (NodeTestProgress { 2, 2, 0, false, NodeTestMode::both }));
    for (const Node &node : stored()) {
        EXPECT_EQ(node.pingLatencyMs, -1);
        EXPECT_EQ(node.latencyMs, -1);
    }
}

TEST_F(NodeTestsTest, APingOnlyTestChangesOnlyThePingLatency)
{
    Node tested = local(1);
    tested.latencyMs = 120;
    tested.status = NodeStatus::active;
    tested.connectionTestedAt = m_clock.nowUtc().addDays(-1);
    tested.connectionTestUrl = u"http://127.0.0.1:9/ok"_s;
    storeNodes({ tested, local(2) });
    NodesNotifier &nodes = notifier();
    const auto seen = recordProgress(nodes);

    runTask(nodes.testPingNodes({ 1 }));
    EXPECT_EQ(*seen,
        (std::vector<NodeTestProgress> { { 1, 0, 0, true, NodeTestMode::ping }, { 1, 1, 0, true, NodeTestMode::ping },
            { 1, 1, 0, false, NodeTestMode::ping } }));
    Node expected = tested;
    expected.pingLatencyMs = storedById(1)->pingLatencyMs;
    EXPECT_GT(expected.pingLatencyMs, 0);
    EXPECT_EQ(*storedById(1), expected);
    EXPECT_EQ(nodes.nodes()[0], expected);
    runTask(nodes.ipLookupsSettled());
    EXPECT_EQ(m_browser->lookups, 0);
}

#ifndef _WIN32
// A quit disposes the nodes state: a test under way stops there, with every `ping` it started ended, and
// nothing of it is written back.
TEST_F(NodeTestsTest, DisposingTheStateMidTestLeavesNoPingRunning)
{
    std::vector<Node> stored;
    for (qint64 id = 1; id <= 30; ++id) {
        stored.push_back(local(id));
    }
    storeNodes(stored);
    NodesNotifier &nodes = notifier();
    test::StandInPing ping;
    bool ended = false;
    bool failed = false;
    auto run = [](QCoro::Task<NodeTestRun> test, bool &ended, bool &failed) -> QCoro::Task<> {
        try {
            co_await std::move(test);
        } catch (const AppException &) {
            failed = true;
        }
        ended = true;
    };
    QObject context;
    QCoro::connect(run(nodes.testAll(), ended, failed), &context, [] {});
    ASSERT_TRUE(test::waitUntil([&ping] { return ping.started().size() == NodePingTester::kBatchSize; }));

    nodes.dispose();
    const std::vector<pid_t> started = ping.started();
    EXPECT_EQ(started.size(), NodePingTester::kBatchSize);
    for (const pid_t id : started) {
        EXPECT_FALSE(test::StandInPing::isRunning(id)) << id;
    }
    ASSERT_TRUE(test::waitUntil([&ended] { return ended; }));
    EXPECT_TRUE(failed);
    EXPECT_FALSE(nodes.testProgress()->value().isRunning);
    EXPECT_EQ(storedById(1)->pingLatencyMs, stored.front().pingLatencyMs);
}
#endif

TEST_F(NodeTestsTest, RecordedResultsAreLookedUpOncePerLinkEverySixHours)
{
    Node informed = local(2);
    informed.ipType = NodeIpType::idc;
    informed.riskScore = 5;
    storeNodes({ local(1), informed, local(3), local(4), local(5) });
    NodesNotifier &nodes = notifier();

    runTask(nodes.recordConnectionTestResults({ { 1, 50 }, { 2, 60 }, { 3, 0 } }));
    EXPECT_EQ(storedById(1)->latencyMs, 50);
    EXPECT_EQ(storedById(1)->status, NodeStatus::active);
    EXPECT_EQ(storedById(1)->connectionTestedAt, m_clock.nowUtc());
    EXPECT_EQ(storedById(1)->connectionTestUrl, defaultNodeProbeUrl());
    EXPECT_EQ(storedById(1)->pingLatencyMs, -1);
    EXPECT_EQ(storedById(3)->latencyMs, 0);
    EXPECT_EQ(storedById(3)->status, NodeStatus::unreachable);
    EXPECT_EQ(storedById(3)->connectionTestedAt, m_clock.nowUtc());
    runTask(nodes.ipLookupsSettled());
    EXPECT_EQ(m_browser->lookups, 1); // only node 1: node 2 is informed, node 3 failed
    EXPECT_EQ(storedById(1)->ipType, NodeIpType::idc);

    // A lookup that finds nothing makes its link wait six hours all the same.
    m_browser->answers = { std::nullopt };
    const auto recordNode4 = [&nodes, this] {
        runTask(nodes.recordConnectionTestResults({ { 4, 70 } }));
        runTask(nodes.ipLookupsSettled());
        return m_browser->lookups;
    };
    EXPECT_EQ(recordNode4(), 2);
    EXPECT_EQ(recordNode4(), 2);
    m_clock.advance(6h - 1s);
    EXPECT_EQ(recordNode4(), 2);
    m_clock.advance(1s);
    EXPECT_EQ(recordNode4(), 3);
    EXPECT_EQ(storedById(4)->ipType, NodeIpType::idc);

    // A node whose settings changed since its test keeps its old results.
    runTask(nodes.recordConnectionTestResults({ { 5, 40 } }, std::map<qint64, QString> { { 5, u"other"_s } }));
    EXPECT_EQ(storedById(5)->latencyMs, -1);

    // Two nodes with one link: one lookup, written to both.
    Json maps = Json::array();
    for (qint64 id : { 6, 7 }) {
        maps.push_back(storedNode(id, trojanLink(u"localhost"_s, 30000, u"twin"_s)).toJson());
    }
    putRaw(u"nodes"_s, maps);
    runTask(nodes.recordConnectionTestResults({ { 6, 40 }, { 7, 45 } }));
    runTask(nodes.ipLookupsSettled());
    EXPECT_EQ(m_browser->lookups, 4);
    EXPECT_EQ(storedById(6)->riskScore, 30);
    EXPECT_EQ(storedById(7)->riskScore, 30);
}

} // namespace
} // namespace vesk
