#include "client/features/nodes/testing/node_ping_tester.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

using test::runTask;

TEST(NodePingTester, ReadsTheReplyTimeOfEnglishChineseAndLinuxOutput)
{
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
    const QStringList once { u"-n"_s, u"1"_s, u"-w"_s, u"3000"_s };
#else
    const QStringList once { u"-c"_s, u"1"_s, u"-W"_s, u"3"_s };
#endif
    EXPECT_EQ(NodePingTester::pingArguments(u"2001:db8::1"_s),
        QStringList { u"-6"_s } + once + QStringList { u"2001:db8::1"_s });
    EXPECT_EQ(NodePingTester::pingArguments(u"203.0.113.7"_s), once + QStringList { u"203.0.113.7"_s });
    EXPECT_EQ(NodePingTester::pingArguments(u"hk.example.com"_s), once + QStringList { u"hk.example.com"_s });
}

TEST(NodePingTester, HostsThatCouldBecomeOptionsAreNotPinged)
{
    for (const QString &host : { u""_s, u"   "_s, u"-c"_s, u" -fi"_s, u"--help"_s, u"a b"_s, u"a\tb"_s,
             u"host\u0001name"_s, u"host\u200bname"_s }) {
        EXPECT_FALSE(NodePingTester::isPingableHost(host)) << host.toStdString();
        EXPECT_EQ(runTask(NodePingTester::testHost(host)), 0);
    }
    for (const QString &host : { u"127.0.0.1"_s, u" ::1 "_s, u"node-1.example.com"_s }) {
        EXPECT_TRUE(NodePingTester::isPingableHost(host)) << host.toStdString();
    }
}

TEST(NodePingTester, PingsLoopbackForRealAndGivesZeroForAnUnusableHost)
{
    const qint64 loopback = runTask(NodePingTester::testHost(u" 127.0.0.1 "_s));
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
        node.server = id % 10 == 0 ? u" "_s : u"127.0.0.1"_s;
        nodes.push_back(node);
    }
    std::map<qint64, int> calls;
    const std::map<qint64, qint64> results
        = runTask(NodePingTester::test(nodes, [&calls](qint64 id, qint64) { ++calls[id]; }));
    ASSERT_EQ(results.size(), 50u);
    ASSERT_EQ(calls.size(), 50u);
    for (const auto &[id, count] : calls) {
        EXPECT_EQ(count, 1) << id;
#ifdef _WIN32
        // Under wine, a loopback ping through ping.exe now and then times out on a loaded machine: there only the
        // unusable hosts are held to their zero.
        if (id % 10 == 0) {
            EXPECT_EQ(results.at(id), 0) << id;
        }
#else
        EXPECT_EQ(results.at(id) > 0, id % 10 != 0) << id;
#endif
    }
}

} // namespace
} // namespace vesk
