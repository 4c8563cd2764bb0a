/*
 * Checks the plan that buildNodeProbePlan makes from a list of nodes: the proxy names paired with
 * node ids, the ids it could not convert, and the core configuration as JSON text. Nothing is
 * started or connected; each test builds one plan and compares its fields.
 */
#include "client/features/nodes/testing/node_probe_plan.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

Node probeNode(qint64 id, const QString &link)
{
    Node n;
    n.id = id;
    // The apostrophe must have no effect: the expected proxies are named from id and position, not
    // from this name.
    n.name = u"user's name"_s;
    n.link = link;
    return n;
}

TEST(NodeProbePlan, ConfigurationHoldsTheConvertibleNodesInOrder)
{
    const std::vector<Node> nodes {
        probeNode(17, u"trojan://pw@a.example.com:443#HK"_s),
        probeNode(4, u"not a share link"_s),
        probeNode(9, u"socks5://b.example.com:1080"_s),
    };
    const NodeProbePlan plan = buildNodeProbePlan(nodes, 40123, u"s3cret"_s);
    // The suffix is the index in the input list, skipped nodes included: node 9 stands third, so
    // it ends in 2 although it is only the second proxy.
    EXPECT_EQ(plan.proxyNames,
        (std::vector<std::pair<qint64, QString>> { { 17, u"vesk-probe-17-0"_s }, { 9, u"vesk-probe-9-2"_s } }));
    EXPECT_EQ(plan.invalidNodeIds, QSet<qint64> { 4 });
    // Compared as exact text, so key order, indentation and the untouched "socks5" type all count.
    // The link's "#HK" appears nowhere.
    EXPECT_EQ(plan.config, uR"({
  "external-controller": "127.0.0.1:40123",
  "secret": "s3cret",
  "mode": "rule",
  "log-level": "warning",
  "ipv6": true,
  "tcp-concurrent": true,
  "unified-delay": true,
  "proxies": [
    {
      "name": "vesk-probe-17-0",
      "type": "trojan",
      "server": "a.example.com",
      "port": 443,
      "password": "pw",
      "udp": true,
      "network": "tcp",
      "sni": "a.example.com"
    },
    {
      "name": "vesk-probe-9-2",
      "type": "socks5",
      "server": "b.example.com",
      "port": 1080,
      "udp": true
    }
  ],
  "proxy-groups": [
    {
      "name": "VESK-PROBE",
      "type": "select",
      "proxies": [
        "vesk-probe-17-0",
        "vesk-probe-9-2"
      ]
    }
  ],
  "rules": [
    "MATCH,VESK-PROBE"
  ]
})"_s) << plan.config.toStdString();
}

TEST(NodeProbePlan, BrowserProxyAddsAnAuthenticatedLoopbackListener)
{
    const NodeProbePlan plan
        = buildNodeProbePlan({ probeNode(3, u"socks5://b.example.com:1080"_s) }, 40000, u"k"_s, 40001, u"AbC-_x"_s);
    // Only the head is compared; the listener's keys must stand between "secret" and "mode". The
    // last argument becomes the password after "vesk:".
    EXPECT_TRUE(plan.config.startsWith(uR"({
  "external-controller": "127.0.0.1:40000",
  "secret": "k",
  "mixed-port": 40001,
  "bind-address": "127.0.0.1",
  "authentication": [
    "vesk:AbC-_x"
  ],
  "mode": "rule",)"_s))
        << plan.config.toStdString();
}

TEST(NodeProbePlan, NoConvertibleNodeLeavesOutTheGroup)
{
    // Node 3's cipher is none the app offers: a core that does not know it would refuse the whole probe.
    const NodeProbePlan plan = buildNodeProbePlan({ probeNode(1, u"nope"_s), probeNode(2, QString()),
                                                      probeNode(3, u"ss://YmYtY2ZiOnRlc3Q@192.168.100.1:8888#x"_s) },
        1, u"k"_s);
    EXPECT_TRUE(plan.proxyNames.empty());
    // An empty link counts as invalid too, like an unreadable one.
    EXPECT_EQ(plan.invalidNodeIds, (QSet<qint64> { 1, 2, 3 }));
    // The proxies key stays, as an empty array; only the group that would list them is dropped.
    EXPECT_TRUE(plan.config.contains(u"\"proxies\": [],"_s)) << plan.config.toStdString();
    EXPECT_FALSE(plan.config.contains(u"proxy-groups"_s));
}

} // namespace
} // namespace vesk
