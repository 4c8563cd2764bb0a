/*
 * Checks how NodePingTester reads reply times, builds the arguments for `ping`, refuses unusable
 * hosts and pings many nodes in batches, with one result and one callback for each node. Some
 * tests run the system's own `ping` against loopback. Others, not built on Windows, use
 * StandInPing, whose record of started processes shows how many ran and whether any is still
 * alive. Throughout, 0 means no answer and a reply counts as at least 1 ms.
 */
#include "client/core/errors/app_exception.h"
#include "client/features/nodes/testing/node_ping_tester.h"
#include "client/features/nodes/testing/ping_processes.h"
#include "tests/client/features/nodes/testing/stand_in_ping.h"
#include "tests/support/run_task.h"
#include "tests/support/wait_until.h"

#include <QTemporaryDir>

#include <algorithm>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>


using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

using test::runTask;
#ifndef _WIN32
using test::StandInPing;
#endif

TEST(NodePingTester, ReadsTheReplyTimeOfEnglishChineseAndLinuxOutput)
{
    // Fractions are rounded up, with a point or a comma: 0.4 gives 1, "1,5" gives 2 and 31.2 gives
    // 32. A very fast reply can thus never turn into the 0 that means no time was found. Long
    // times are capped, 70000 to 60000.
    const std::vector<std::pair<QString, qint64>> samples {
        { u"Reply from 1.1.1.1: bytes=32 time<1ms TTL=57"_s, 1 },
        { u"Reply from 1.1.1.1: bytes=32 time=23ms TTL=57"_s, 23 },
        { u"来自 1.1.1.1 的回复: 字节=32 时间=12ms TTL=57"_s, 12 },
        { u"Reply from 1.1.1.1: bytes=32 time=0.4ms TTL=57"_s, 1 },
        { u"Antwort von 1.1.1.1: Bytes=32 Zeit time=1,5ms TTL=57"_s, 2 },
        { u"Reply from 1.1.1.1: bytes=32 TIME = 7 MS TTL=57"_s, 7 },
        { u"Reply from 1.1.1.1: bytes=32 time=70000ms TTL=57"_s, 60000 },
        { u"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.128 ms"_s, 1 },
        { u"64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=31.2 ms\nrtt min/avg/max/mdev = 31.2/31.2/31.2/0.0 ms"_s,
            32 },
        { u"Request timed out."_s, 0 },
        { u"请求超时。"_s, 0 },
        { QString(), 0 },
    };
    for (const auto &[output, expected] : samples) {
        EXPECT_EQ(NodePingTester::parsePingLatency(output), expected) << output.toStdString();
    }
}

TEST(NodePingTester, ArgumentsKeepTheHostLastAndMarkIPv6)
{
#if defined(Q_OS_WIN)
    // Both forms ask for one packet and a wait of three seconds: Windows takes the wait in
    // milliseconds, Linux in seconds.
    const QStringList once { u"-n"_s, u"1"_s, u"-w"_s, u"3000"_s };
#else
    const QStringList once { u"-c"_s, u"1"_s, u"-W"_s, u"3"_s };
#endif
    // Only a literal IPv6 address gets the extra option; a host name is passed without it.
    EXPECT_EQ(NodePingTester::pingArguments(u"2001:db8::1"_s),
        QStringList { u"-6"_s } + once + QStringList { u"2001:db8::1"_s });
    EXPECT_EQ(NodePingTester::pingArguments(u"203.0.113.7"_s), once + QStringList { u"203.0.113.7"_s });
    EXPECT_EQ(NodePingTester::pingArguments(u"hk.example.com"_s), once + QStringList { u"hk.example.com"_s });
}

TEST(NodePingTester, HostsThatCouldBecomeOptionsAreNotPinged)
{
    // A leading dash, even behind a space, would be read as an option by `ping`. Blanks inside,
    // control characters and the invisible U+200B are refused as well, and testHost() then gives
    // 0.
    for (const QString &host : { u""_s, u"   "_s, u"-c"_s, u" -fi"_s, u"--help"_s, u"a b"_s, u"a\tb"_s,
             u"host\u0001name"_s, u"host\u200bname"_s }) {
        EXPECT_FALSE(NodePingTester::isPingableHost(host)) << host.toStdString();
        EXPECT_EQ(runTask(NodePingTester::testHost(host)), 0);
    }
    for (const QString &host : { u"127.0.0.1"_s, u" ::1 "_s, u"node-1.example.com"_s }) {
        EXPECT_TRUE(NodePingTester::isPingableHost(host)) << host.toStdString();
    }
}

// A real `ping` that a loaded machine starts too late for the tester's 4 s wait rightly gives 0 (under gVisor at a
// load of 150 one took over 4 s from its start to its first packet): the real ones are asked up to three times for
// an answer, which a broken call or a misread reply never gives.
constexpr int kRealPingTries = 3;

TEST(NodePingTester, PingsLoopbackForRealAndGivesZeroForAnUnusableHost)
{
    qint64 loopback = 0;
    for (int attempt = 0; attempt < kRealPingTries && loopback == 0; ++attempt) {
        loopback = runTask(NodePingTester::testHost(u" 127.0.0.1 "_s));
    }
    EXPECT_GE(loopback, 1);
    EXPECT_LE(loopback, 60000);
    // `ping` refuses the broadcast address without -b and exits with an error at once.
    EXPECT_EQ(runTask(NodePingTester::testHost(u"255.255.255.255"_s)), 0);
}

TEST(NodePingTester, EveryNodeIsReportedOnceAcrossBatches)
{
    std::vector<Node> nodes;
    for (qint64 id = 1; id <= 50; ++id) {
        Node node;
        node.id = id;
        // Every tenth node has a blank server: it cannot be pinged, but must still be reported,
        // with 0.
        node.server = id % 10 == 0 ? u" "_s : u"127.0.0.1"_s;
        nodes.push_back(node);
    }
    std::map<qint64, qint64> results;
    for (int attempt = 0; attempt < kRealPingTries; ++attempt) {
        // Fresh for each try, or a second run would count every node twice.
        std::map<qint64, int> calls;
        results = runTask(NodePingTester::test(nodes, [&calls](qint64 id, qint64) { ++calls[id]; }));
        ASSERT_EQ(results.size(), 50u);
        ASSERT_EQ(calls.size(), 50u);
        for (const auto &[id, count] : calls) {
            EXPECT_EQ(count, 1) << id;
            if (id % 10 == 0) {
                EXPECT_EQ(results.at(id), 0) << id;
            }
        }
        // A zero from a loopback node is the only reason to try again; the counts above must hold
        // on every try.
        const bool everyLoopbackAnswered = std::all_of(
            results.begin(), results.end(), [](const auto &result) { return result.first % 10 == 0 || result.second > 0; });
        if (everyLoopbackAnswered) {
            break;
        }
    }
#ifndef _WIN32
    // Under wine a loopback ping through ping.exe times out often enough on a loaded machine that only the unusable
    // hosts are held to their zero there.
    for (const auto &[id, milliseconds] : results) {
        EXPECT_EQ(milliseconds > 0, id % 10 != 0) << id;
    }
#endif
}

#ifndef _WIN32
// Ids start at 1 and so run one ahead of the index: nodes[7] has id 8 and host-8.example.com.
std::vector<Node> pingedNodes(int count)
{
    std::vector<Node> nodes(static_cast<std::size_t>(count), Node());
    for (int i = 0; i < count; ++i) {
        nodes[std::size_t(i)].id = i + 1;
        nodes[std::size_t(i)].server = u"host-%1.example.com"_s.arg(i + 1);
    }
    return nodes;
}

TEST(NodePingTester, ResultsOfPingsRunBesideTheLoopReachEveryNodeOnce)
{
    StandInPing ping("64 bytes from 203.0.113.7: icmp_seq=1 ttl=64 time=6.2 ms");
    std::vector<Node> nodes = pingedNodes(60);
    nodes[7].server = u"-f"_s; // not handed to `ping`
    std::map<qint64, int> calls;
    const std::map<qint64, qint64> results
        = runTask(NodePingTester::test(nodes, [&calls](qint64 id, qint64) { ++calls[id]; }));
    ASSERT_EQ(results.size(), 60u);
    for (const auto &[id, milliseconds] : results) {
        // Id 8 is the refused nodes[7]; the others read 6.2 ms, rounded up to 7.
        EXPECT_EQ(milliseconds, id == 8 ? 0 : 7) << id;
        EXPECT_EQ(calls[id], 1) << id;
    }
    // 60 nodes less the refused one.
    EXPECT_EQ(ping.started().size(), 59u);
}

TEST(NodePingTester, WithoutAPingProgramEveryNodeGivesZero)
{
    QTemporaryDir empty;
    // PATH belongs to the whole process. It is put back before the checks, because a failing
    // ASSERT leaves the test at once and later tests would find no `ping`.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", empty.path().toUtf8());
    const std::map<qint64, qint64> results = runTask(NodePingTester::test(pingedNodes(30), {}));
    qputenv("PATH", path);
    ASSERT_EQ(results.size(), 30u);
    for (const auto &[id, milliseconds] : results) {
        EXPECT_EQ(milliseconds, 0) << id;
    }
}

TEST(NodePingTester, StoppingEndsEveryPingAndStartsNoMore)
{
    StandInPing ping;
    std::optional<QString> failure;
    bool ended = false;
    QObject context;
    // Turns the exception of a stopped run into a message the test can look at. `ended` is set
    // either way, so a run that ended normally shows as ended without a failure. Both references
    // point to locals of the test, which waits for `ended` before it returns.
    auto failed = [](QCoro::Task<std::map<qint64, qint64>> task, std::optional<QString> &failure,
                      bool &ended) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (const StateError &error) {
            failure = error.message();
        }
        ended = true;
    };
    // Started without waiting for it: these pings never answer, and the test has to go on to call
    // stopAll().
    QCoro::connect(failed(NodePingTester::test(pingedNodes(100), {}), failure, ended), &context, [] {});
    // The first batch runs (and hangs).
    ASSERT_TRUE(test::waitUntil([&ping] { return ping.started().size() == NodePingTester::kBatchSize; }));
    NodePingTester::stopAll();
    // Every child has ended before stopAll() returns.
    const std::vector<pid_t> started = ping.started();
    // 100 nodes were given, so an unchanged count shows that no further ping was started in place
    // of the ended ones.
    EXPECT_EQ(started.size(), NodePingTester::kBatchSize);
    for (const pid_t id : started) {
        EXPECT_FALSE(StandInPing::isRunning(id)) << id;
    }
    // The stopped run reaches its awaiting coroutine through the event loop, so its end may come
    // after stopAll() has returned.
    ASSERT_TRUE(test::waitUntil([&ended] { return ended; }));
    EXPECT_TRUE(failure.has_value());
}

TEST(NodePingTester, ARunLetGoMidWayEndsItsPings)
{
    StandInPing ping;
    {
        // The inner block destroys the run while both pings still hang; its destructor has to end
        // them.
        node_testing_detail::PingProcesses run({ { 1, u"a.example.com"_s }, { 2, u"b.example.com"_s } }, 24,
            NodePingTester::kProcessWait, &NodePingTester::pingArguments,
            [](int, const QByteArray &, const QByteArray &) { return qint64(1); }, 16);
        run.start();
        // Without this wait the run could go before its processes exist, and the loop below would
        // have nothing to check.
        ASSERT_TRUE(test::waitUntil([&ping] { return ping.started().size() == 2; }));
    }
    for (const pid_t id : ping.started()) {
        EXPECT_FALSE(StandInPing::isRunning(id)) << id;
    }
}

TEST(NodePingTester, APingThatDoesNotAnswerInTimeGivesZeroAndIsEnded)
{
    StandInPing ping;
    // The reader returns 1 whatever the output, so the 0 expected below can only come from the 200
    // ms limit.
    node_testing_detail::PingProcesses run({ { 5, u"slow.example.com"_s } }, 24, std::chrono::milliseconds(200),
        &NodePingTester::pingArguments, [](int, const QByteArray &, const QByteArray &) { return qint64(1); }, 16);
    std::vector<node_testing_detail::PingProcesses::Result> results;
    // Connected before start(), so that no early result is missed; each signal fetches what has
    // gathered since the last one.
    QObject::connect(&run, &node_testing_detail::PingProcesses::resultsArrived, &run, [&] {
        for (const auto &result : run.takeResults()) {
            results.push_back(result);
        }
    });
    run.start();
    ASSERT_TRUE(test::waitUntil([&run] { return run.isFinished(); }));
    // Running out of time is an ordinary result for that node, not a cancelled run.
    EXPECT_FALSE(run.wasCancelled());
    EXPECT_EQ(results, (std::vector<node_testing_detail::PingProcesses::Result> { { 5, 0 } }));
    ASSERT_EQ(ping.started().size(), 1u);
    EXPECT_FALSE(StandInPing::isRunning(ping.started().front()));
}
#endif

} // namespace
} // namespace vesk
