/*
 * Checks how fillMissingNodeIPMetadata passes the IP type, risk score and source of one node on to
 * others with the same server address. Each test compares the result with its input list: a full
 * list in the same order comes back when some node gained data, and nullopt when none did.
 */
#include "client/features/nodes/testing/node_ip_metadata.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

Node node(qint64 id, const QString &server, NodeIpType type = NodeIpType::unknown,
    std::optional<int> risk = std::nullopt, const QString &source = QString())
{
    Node n;
    n.id = id;
    n.server = server;
    n.ipType = type;
    n.riskScore = risk;
    n.ipInfoSource = source;
    return n;
}

TEST(NodeIpMetadata, DonorMetadataReachesTheOtherNodesOfItsAddress)
{
    // Node 2 is the donor. Node 3 matches it despite the spaces around its server, while node 4
    // has another address and stays as it was.
    const std::vector<Node> nodes {
        node(1, u"203.0.113.7"_s),
        node(2, u"203.0.113.7"_s, NodeIpType::idc, 20, u"ping0"_s),
        node(3, u" 203.0.113.7 "_s, NodeIpType::unknown, std::nullopt, u"ippure"_s),
        node(4, u"198.51.100.1"_s),
    };
    const auto filled = fillMissingNodeIPMetadata(nodes);
    ASSERT_TRUE(filled);
    ASSERT_EQ(filled->size(), 4u);
    EXPECT_EQ((*filled)[0].ipType, NodeIpType::idc);
    EXPECT_EQ((*filled)[0].riskScore, 20);
    EXPECT_EQ((*filled)[0].ipInfoSource, u"ping0"_s);
    EXPECT_EQ((*filled)[1], nodes[1]);
    EXPECT_EQ((*filled)[2].ipType, NodeIpType::idc);
    EXPECT_EQ((*filled)[2].ipInfoSource, u"ippure"_s); // its own source stays
    EXPECT_EQ((*filled)[3], nodes[3]);
}

TEST(NodeIpMetadata, ConflictingDonorsGiveNothing)
{
    // Servers are compared as parsed addresses: 2001:DB8:0::5 is the same as 2001:db8::5. Nodes 1
    // and 2 thus disagree on the type, and node 3 gets nothing.
    const std::vector<Node> nodes {
        node(1, u"2001:db8::5"_s, NodeIpType::home, 10), node(2, u"2001:DB8:0::5"_s, NodeIpType::idc, 10),
        node(3, u"2001:db8::5"_s),
        node(4, u"2001:db8::5"_s, NodeIpType::home, 10), // a later equal donor does not clear the conflict
    };
    EXPECT_EQ(fillMissingNodeIPMetadata(nodes), std::nullopt);
}

TEST(NodeIpMetadata, TypeAndScoreConflictsOfReceivers)
{
    // Only node 1 has both a type and a score. Nodes 2 and 4 have one each, which does not make
    // them donors; otherwise they would conflict with node 1 and node 3 would get nothing.
    const std::vector<Node> nodes {
        node(1, u"203.0.113.9"_s, NodeIpType::idc, 35, u"ippure"_s),
        node(2, u"203.0.113.9"_s, NodeIpType::home), // other type: unchanged
        node(3, u"203.0.113.9"_s, NodeIpType::idc), // same type, no score: takes the score
        node(4, u"203.0.113.9"_s, NodeIpType::unknown, 80), // other score: unchanged
    };
    const auto filled = fillMissingNodeIPMetadata(nodes);
    ASSERT_TRUE(filled);
    EXPECT_EQ((*filled)[1], nodes[1]);
    EXPECT_EQ((*filled)[2].riskScore, 35);
    EXPECT_EQ((*filled)[2].ipInfoSource, u"ippure"_s);
    EXPECT_EQ((*filled)[3], nodes[3]);
}

TEST(NodeIpMetadata, HostNamesNeitherGiveNorTake)
{
    // Node 2 repeats the donor's host name exactly and still takes nothing. Node 3 could give, but
    // no other node shares its address.
    const std::vector<Node> nodes {
        node(1, u"donor.example.com"_s, NodeIpType::idc, 20),
        node(2, u"donor.example.com"_s),
        node(3, u"203.0.113.7"_s, NodeIpType::idc, 20),
        node(4, u"localhost"_s),
    };
    EXPECT_EQ(fillMissingNodeIPMetadata(nodes), std::nullopt);
    EXPECT_EQ(fillMissingNodeIPMetadata({}), std::nullopt);
}

} // namespace
} // namespace vesk
