#include "client/core/mihomo/state/mihomo_errors.h"
#include "client/features/nodes/testing/node_connectivity_tester.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <set>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;

Node node(qint64 id, const QString &link)
{
    Node n;
    n.id = id;
    n.name = u"Node %1"_s.arg(id);
    n.link = link;
    return n;
}

// The default server is the same for each id, so nodes differ by id and link name. A test passes
// its own server to make one node stand out.
Node trojan(qint64 id, const QString &server = u"node.example.com"_s)
{
    return node(id, u"trojan://pw@%1:443#n%2"_s.arg(server).arg(id));
}

// Runs the stand-in core through a small wrapper that records each start (its process id and a copy of
// its configuration), with the system's temporary folder pointed at a folder of the test's own.
class ProbeCoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_temp.isValid());
        ASSERT_TRUE(m_work.isValid());
        // Saved before the change so that TearDown can put it back. The two folders were created
        // with the fixture object, before the variable pointed to one of them.
        m_oldTemp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(m_temp.path()));
        // Confirms that Qt follows the new variable. A fatal failure in SetUp keeps the test body
        // from running, so no probe would write to the system's folder.
        ASSERT_EQ(QDir::tempPath(), QDir(m_temp.path()).canonicalPath());

        m_core = m_work.filePath(u"core.sh"_s);
        QFile script(m_core);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\n"
                                    "echo \"$$\" >> '%1'\n"
                                    "cp \"$4\" '%2/config-'\"$$\"'.json'\n"
                                    "exec '%3' \"$@\"\n")
                         .arg(startsLog(), m_work.path(), QString::fromUtf8(STANDIN_CORE_PATH))
                         .toUtf8());
        // Closing writes out the buffered text, so the whole script is in place before the first
        // start.
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The delay in milliseconds that a node gets when a test names no other, which is why 40
        // turns up in the expected results.
        setEnvironment("STANDIN_DEFAULT_DELAY", "40");
    }

    void TearDown() override
    {
        EXPECT_EQ(
            QDir(m_temp.path()).entryList({ u"vesk-*"_s }, QDir::AllEntries | QDir::NoDotAndDotDot), QStringList())
            << "probe folders were left behind";
        // Signal 0 is not delivered and just asks whether the process exists; ESRCH means that it
        // does not. A process that has ended but was not yet waited for still exists, so the
        // tester must also have collected its cores.
        for (const qint64 pid : starts()) {
            errno = 0;
            EXPECT_TRUE(::kill(pid_t(pid), 0) == -1 && errno == ESRCH) << "probe core " << pid << " still runs";
        }
        for (const QByteArray &name : m_environment) {
            qunsetenv(name.constData());
        }
        // An empty old value is treated like a missing one.
        if (m_oldTemp.isEmpty()) {
            qunsetenv("TMPDIR");
        } else {
            qputenv("TMPDIR", m_oldTemp);
        }
    }

    // Child processes inherit the environment when they start, so a value affects cores started
    // after the call. The name is remembered for TearDown.
    void setEnvironment(const char *name, const QByteArray &value)
    {
        qputenv(name, value);
        m_environment.push_back(name);
    }

    QString startsLog() const { return m_work.filePath(u"starts.log"_s); }

    // A stand-in for a core that prints nothing: it runs `body` after recording its start.
    QString silentCore(const QString &body) const
    {
        const QString path = m_work.filePath(u"silent.sh"_s);
        QFile script(path);
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        // The script ignores its arguments and keeps no copy of the configuration, so configOf()
        // has nothing to read for these starts. The file name is fixed, so another call replaces
        // the script.
        script.write(QStringLiteral("#!/bin/sh\necho \"$$\" >> '%1'\n%2\n").arg(startsLog(), body).toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    std::vector<qint64> starts() const
    {
        // Ids come back in the order of the starts, since each script appends its line. A missing
        // log gives an empty list, which is how tests see that no core was started.
        QFile log(startsLog());
        std::vector<qint64> pids;
        if (log.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : log.readAll().split('\n')) {
                if (!line.trimmed().isEmpty()) {
                    pids.push_back(line.trimmed().toLongLong());
                }
            }
        }
        return pids;
    }

    // The configuration the core of start `pid` was given.
    nlohmann::json configOf(qint64 pid) const
    {
        // Reads the script's copy, because the tester's own probe folder is gone once the test has
        // finished.
        QFile file(m_work.filePath(u"config-%1.json"_s.arg(pid)));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return nlohmann::json::parse(file.readAll().toStdString());
    }

    NodeConnectivityTester tester(std::shared_ptr<NodeIPBrowserService> browser = nullptr) const
    {
        return NodeConnectivityTester(m_core, u"http://127.0.0.1:9/generate_204"_s, NodeConnectivityTester::kTimeout,
            NodeConnectivityTester::kConcurrency, NodeConnectivityTester::kBatchSize, std::move(browser));
    }

    // Keeps the returned map apart from the callbacks. The list for each id shows repeated
    // reports, which a plain map of the latest value would hide.
    struct Run {
        std::map<qint64, qint64> results;
        std::map<qint64, std::vector<qint64>> reports;
    };

    Run run(const std::vector<Node> &nodes, const std::function<void(qint64)> &onReport = {})
    {
        Run result;
        auto probe = tester();
        // The callback refers to locals of this function, which is sound because runTask returns
        // after the test has ended.
        result.results = runTask(probe.test(nodes, [&result, &onReport](qint64 id, qint64 ms) {
            result.reports[id].push_back(ms);
            if (onReport) {
                onReport(id);
            }
        }));
        return result;
    }

    // The first folder serves as the temporary folder of the probes; the second holds the scripts,
    // the start log and the configuration copies, so these are not mistaken for leftovers.
    QTemporaryDir m_temp;
    QTemporaryDir m_work;
    QByteArray m_oldTemp;
    QString m_core;
    std::vector<QByteArray> m_environment;
};

TEST_F(ProbeCoreTest, WithoutAnExecutableTheTestFails)
{
    // Covers both ways to have no core: no path at all, and a path where no file exists.
    for (const std::optional<QString> &path :
        { std::optional<QString>(), std::optional<QString>(m_work.filePath(u"missing"_s)) }) {
        NodeConnectivityTester probe(path, u"http://127.0.0.1:9/"_s);
        // With no nodes there is nothing to run, so the missing core must not matter.
        EXPECT_TRUE(runTask(probe.test({}, {})).empty());
        try {
            runTask(probe.test({ trojan(1) }, {}));
            ADD_FAILURE() << "no failure";
        } catch (const MihomoUnavailableException &error) {
            EXPECT_EQ(error.message(), u"未找到 Mihomo 内核，无法执行真连接检测。"_s);
        }
    }
}

TEST_F(ProbeCoreTest, BatchWithGoodFailingAndInvalidNodes)
{
    setEnvironment("STANDIN_DELAYS", "vesk-probe-1-0=120,vesk-probe-2-1=0");
    // While the probe core runs, nothing but the tester can drive its controller.
    std::optional<int> unauthenticated;
    std::optional<int> authenticated;
    // Runs from the report callback because the core and its folder exist only while the test is
    // under way. Once an answer was received, later reports return at once.
    const auto checkController = [this, &unauthenticated, &authenticated](qint64) {
        if (unauthenticated) {
            return;
        }
        const QStringList folders = QDir(m_temp.path()).entryList({ u"vesk-node-probe-*"_s }, QDir::Dirs);
        ASSERT_EQ(folders.size(), 1);
        QFile file(QDir(m_temp.path()).filePath(folders.front() + u"/config.json"_s));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const nlohmann::json config = nlohmann::json::parse(file.readAll().toStdString());
        const std::string controller = config["external-controller"];
        const std::string secret = config["secret"];
        EXPECT_EQ(secret.size(), 32u);
        // The address has the form host:port, so it is cut at the colon and the second part
        // becomes the number.
        httplib::Client client(
            controller.substr(0, controller.find(':')), std::stoi(controller.substr(controller.find(':') + 1)));
        if (auto reply = client.Get("/version")) {
            unauthenticated = reply->status;
        }
        if (auto reply = client.Get("/version", { { "Authorization", "Bearer " + secret } })) {
            authenticated = reply->status;
        }
    };

    const Run result
        = run({ trojan(1), node(2, u"socks5://relay.example.com:1080"_s), node(3, u"bogus://x"_s), trojan(4) },
            checkController);
    // Node 3 has a link that cannot be converted. It gets 0 like the failing node 2, without
    // spoiling the batch for nodes 1 and 4.
    EXPECT_EQ(result.results, (std::map<qint64, qint64> { { 1, 120 }, { 2, 0 }, { 3, 0 }, { 4, 40 } }));
    EXPECT_EQ(result.reports,
        (std::map<qint64, std::vector<qint64>> { { 1, { 120 } }, { 2, { 0 } }, { 3, { 0 } }, { 4, { 40 } } }));
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(unauthenticated, 401);
    EXPECT_EQ(authenticated, 200);
}

TEST_F(ProbeCoreTest, OnlyInvalidNodesStartNoCore)
{
    // An unknown scheme and an empty link both count as failed and are still reported once each,
    // but there is nothing left to start a core for.
    const Run result = run({ node(5, u"bogus://x"_s), node(6, QString()) });
    EXPECT_EQ(result.results, (std::map<qint64, qint64> { { 5, 0 }, { 6, 0 } }));
    EXPECT_EQ(result.reports, (std::map<qint64, std::vector<qint64>> { { 5, { 0 } }, { 6, { 0 } } }));
    EXPECT_TRUE(starts().empty());
}

TEST_F(ProbeCoreTest, RefusedNodeIsIsolatedByHalvingTheBatch)
{
    setEnvironment("STANDIN_REFUSE_PROXIES", "refused.example.com");
    const std::vector<Node> nodes { trojan(10), trojan(11), trojan(12), trojan(13, u"refused.example.com"_s),
        trojan(14) };
    const Run result = run(nodes);
    EXPECT_EQ(result.results, (std::map<qint64, qint64> { { 10, 40 }, { 11, 40 }, { 12, 40 }, { 13, 0 }, { 14, 40 } }));
    // Node 14 takes part in four starts, three of which fail, yet it must be reported once. A
    // failed batch may therefore not report its nodes before it is split.
    for (const Node &n : nodes) {
        EXPECT_EQ(result.reports.at(n.id).size(), 1u) << n.id;
    }
    // [10..14] fails; [10,11] passes; [12,13,14] fails; [12] passes; [13,14] fails; [13] fails; [14] passes.
    const std::vector<qint64> pids = starts();
    ASSERT_EQ(pids.size(), 7u);
    std::vector<std::size_t> sizes;
    for (const qint64 pid : pids) {
        sizes.push_back(configOf(pid)["proxies"].size());
    }
    // An odd batch is split with the smaller half first: 5 becomes 2 and 3, and 3 becomes 1 and 2.
    // The first half is finished before the second one starts.
    EXPECT_EQ(sizes, (std::vector<std::size_t> { 5, 2, 3, 1, 2, 1, 1 }));
}

TEST_F(ProbeCoreTest, ManyNodesRunInBatchesOfFifty)
{
    std::vector<Node> nodes;
    // 120 is no multiple of 50, so the last batch is a partial one: 50, 50 and 20.
    for (qint64 id = 1; id <= 120; ++id) {
        nodes.push_back(trojan(id));
    }
    const Run result = run(nodes);
    EXPECT_EQ(result.results.size(), 120u);
    EXPECT_EQ(result.reports.size(), 120u);
    EXPECT_TRUE(std::all_of(
        result.results.begin(), result.results.end(), [](const auto &entry) { return entry.second == 40; }));
    std::vector<std::size_t> sizes;
    for (const qint64 pid : starts()) {
        sizes.push_back(configOf(pid)["proxies"].size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t> { 50, 50, 20 }));
}

TEST_F(ProbeCoreTest, CoreThatExitsFailsItsBatchWithItsLastLines)
{
    setEnvironment("STANDIN_EXIT_AFTER_MS", "0");
    setEnvironment("STANDIN_EXIT_MESSAGE", "probe core gave up");
    auto probe = tester();
    try {
        // A direct testBatch call lets the failure through, while test(), used further down, turns
        // it into results of 0.
        runTask(probe.testBatch({ trojan(1), trojan(2) }, {}));
        ADD_FAILURE() << "no failure";
    } catch (const MihomoStartException &error) {
        // The message is made of the core's last output, at most 30 lines, and the line printed
        // just before the exit must be the final one.
        const QStringList lines = error.message().split(QLatin1Char('\n'));
        EXPECT_LE(lines.size(), 30);
        EXPECT_TRUE(lines.last().contains(u"probe core gave up"_s)) << error.what();
    }
    // Through the whole test every node ends with 0, reported once.
    const Run result = run({ trojan(1), trojan(2) });
    EXPECT_EQ(result.results, (std::map<qint64, qint64> { { 1, 0 }, { 2, 0 } }));
    EXPECT_EQ(result.reports.size(), 2u);
}

TEST_F(ProbeCoreTest, SilentCoreThatExitsFailsWithItsExitCode)
{
    // With no output to quote, the message has to fall back to the exit code, 3 here.
    NodeConnectivityTester probe(silentCore(u"exit 3"_s), u"http://127.0.0.1:9/"_s);
    try {
        runTask(probe.testBatch({ trojan(1) }, {}));
        ADD_FAILURE() << "no failure";
    } catch (const MihomoStartException &error) {
        EXPECT_EQ(error.message(), u"真连接检测内核启动失败，退出码 3"_s);
    }
}

TEST_F(ProbeCoreTest, CoreThatNeverAnswersFailsAfterItsReadinessRounds)
{
    // Silent: the failure names the last request error.
    NodeConnectivityTester silent(silentCore(u"exec sleep 60"_s), u"http://127.0.0.1:9/"_s);
    try {
        runTask(silent.testBatch({ trojan(1) }, {}));
        ADD_FAILURE() << "no failure";
    } catch (const MihomoStartException &error) {
        EXPECT_TRUE(error.message().startsWith(u"真连接检测内核未就绪: "_s)) << error.what();
        // Guards against a message built when no request error was recorded.
        EXPECT_FALSE(error.message().endsWith(u"null"_s)) << error.what();
    }

    // The stand-in that takes too long to open its controller: its node ends with 0.
    setEnvironment("STANDIN_READY_DELAY_MS", "30000");
    const Run result = run({ trojan(7) });
    EXPECT_EQ(result.results, (std::map<qint64, qint64> { { 7, 0 } }));
    EXPECT_EQ(result.reports, (std::map<qint64, std::vector<qint64>> { { 7, { 0 } } }));
    EXPECT_EQ(starts().size(), 2u);
}

// The headless lookup stands in for the IP-information feature: its relay checks that the probe
// core's mixed listener takes the password (and nothing else) and reaches a loopback origin.
class FakeIPBrowser final : public NodeIPBrowserService {
public:
    // Counts its closing in the owner, because the relay itself may be gone by the time the test
    // looks. The owner must outlive it.
    struct Relay final : NodeIPBrowserRelay {
        explicit Relay(FakeIPBrowser &owner)
            : m_owner(owner)
        { }
        NodeIPBrowserProxy browserProxy() const override
        {
            // A made-up port. The lookup records the port it was given, which shows that it was
            // handed the relay's proxy and not the core's own listener.
            return { 4242, [](const QString &) { return true; } };
        }
        void close() override { ++m_owner.closed; }
        FakeIPBrowser &m_owner;
    };

    QCoro::Task<std::unique_ptr<NodeIPBrowserRelay>> startRelay(QString password, quint16 upstreamPort) override
    {
        // The parameters hide the members of the same name, hence this->. Both connections are
        // tried right here, while the probe core is sure to be running.
        this->password = password;
        this->upstreamPort = upstreamPort;
        withPassword = connectThrough(upstreamPort, "vesk:" + password.toStdString());
        withoutPassword = connectThrough(upstreamPort, "vesk:wrong");
        co_return std::make_unique<Relay>(*this);
    }

    QCoro::Task<std::optional<NodeIPBrowserResult>> lookup(NodeIPBrowserProxy proxy) override
    {
        lookedUpThrough = proxy.port;
        // Fixed values that the test expects to get back unchanged from lookupIPInfo().
        co_return NodeIPBrowserResult { u"idc"_s, 30, u"ping0"_s };
    }

    // The first line of the answer to CONNECT through the listener (blocking; the core is another process).
    std::string connectThrough(quint16 port, const std::string &credentials)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000)) {
            return "no connection";
        }
        const std::string request = "CONNECT 127.0.0.1:" + std::to_string(originPort)
            + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "Proxy-Authorization: Basic "
            + QByteArray::fromStdString(credentials).toBase64().toStdString() + "\r\n\r\n";
        socket.write(request.data(), qint64(request.size()));
        // Ends when a full line has arrived, when five seconds pass without data, or when the
        // connection closes. In the last two cases readLine() returns whatever is there, possibly
        // nothing, and the status comparison fails.
        while (!socket.canReadLine() && socket.waitForReadyRead(5000)) { }
        return socket.readLine().trimmed().toStdString();
    }

    // Must be set before the lookup starts, because the CONNECT requests are built from it.
    int originPort = 0;
    QString password;
    quint16 upstreamPort = 0;
    std::string withPassword;
    std::string withoutPassword;
    quint16 lookedUpThrough = 0;
    int closed = 0;
};

TEST_F(ProbeCoreTest, IPLookupRunsThroughAnAuthenticatedProbeListener)
{
    httplib::Server origin;
    origin.Get(
        "/", [](const httplib::Request &, httplib::Response &response) { response.set_content("ok", "text/plain"); });
    // Binding first makes the port known before the serving thread exists. The loop below then
    // waits until the server is ready for the relay's connections.
    const int originPort = origin.bind_to_any_port("127.0.0.1");
    std::thread serving([&origin] { origin.listen_after_bind(); });
    while (!origin.is_running()) {
        std::this_thread::sleep_for(1ms);
    }

    auto browser = std::make_shared<FakeIPBrowser>();
    browser->originPort = originPort;
    auto probe = tester(browser);
    const auto result = runTask(probe.lookupIPInfo(trojan(21)));
    // The serving thread returns once the server is stopped, so stop() comes before join(). Both
    // come before the checks, since a fatal check leaves the function and a thread still joinable
    // would then end the whole program.
    origin.stop();
    serving.join();

    EXPECT_EQ(result, (NodeIPBrowserResult { u"idc"_s, 30, u"ping0"_s }));
    EXPECT_EQ(browser->password.size(), 32);
    // Twelve characters cover the protocol version and the status code, leaving the reason text
    // open. 407 is the proxy's demand for valid credentials.
    EXPECT_EQ(browser->withPassword.substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(browser->withoutPassword.substr(0, 12), "HTTP/1.1 407");
    EXPECT_EQ(browser->lookedUpThrough, 4242);
    // The relay has to be closed exactly once; a second close would show up as 2.
    EXPECT_EQ(browser->closed, 1);
    ASSERT_EQ(starts().size(), 1u);
    const nlohmann::json config = configOf(starts().front());
    EXPECT_EQ(config["mixed-port"], browser->upstreamPort);
    EXPECT_EQ(config["authentication"], nlohmann::json::array({ "vesk:" + browser->password.toStdString() }));
}

TEST_F(ProbeCoreTest, IPLookupWithoutAConvertibleNodeOrAWorkingCoreAnswersNone)
{
    auto browser = std::make_shared<FakeIPBrowser>();
    auto probe = tester(browser);
    // A link that cannot be converted yields no result, and no core is started for it.
    EXPECT_EQ(runTask(probe.lookupIPInfo(node(1, u"bogus://x"_s))), std::nullopt);
    EXPECT_TRUE(starts().empty());

    setEnvironment("STANDIN_EXIT_AFTER_MS", "0");
    // The core exits at once, so the lookup ends before a relay is opened, which is why nothing
    // was closed. One start shows that the lookup is not repeated.
    EXPECT_EQ(runTask(probe.lookupIPInfo(trojan(2))), std::nullopt);
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(browser->closed, 0);
}

} // namespace
} // namespace vesk
