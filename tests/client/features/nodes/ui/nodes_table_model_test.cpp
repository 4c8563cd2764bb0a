/*
 * Checks the ordering, selection and drag behaviour of the nodes table on small hand-built node
 * lists. Free sort functions are tested first on plain vectors, where the input order is known;
 * the model is then driven through clicks, list updates and row moves, and its visible order is
 * compared as a list of ids. Each test builds its own model or node list, but steps inside a test
 * build on the state left by earlier ones, so their order matters.
 */
#include "client/features/nodes/ui/nodes_table_model.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// Both latencies default to -1, which the sorts treat as no usable measurement, so a test sets
// just the values it needs. The id also goes into name and link, which keeps nodes with different
// ids distinct.
Node node(qint64 id, qint64 ping = -1, qint64 connection = -1)
{
    Node value;
    value.id = id;
    value.name = QStringLiteral("n%1").arg(id);
    value.pingLatencyMs = ping;
    value.latencyMs = connection;
    value.link = QStringLiteral("trojan://pw@10.0.0.%1:443#n%1").arg(id);
    return value;
}

// Reduces nodes to their ids in sequence, so one comparison checks both membership and order.
std::vector<qint64> ids(const std::vector<Node> &nodes)
{
    std::vector<qint64> result;
    for (const Node &value : nodes) {
        result.push_back(value.id);
    }
    return result;
}

TEST(NodesTableModel, LatencySortsKeepFailedAndUntestedAtTheEndInInputOrder)
{
    // 0 and -1 are both kept out of the numeric comparison; compared as plain numbers they would
    // lead the ascending order.
    const std::vector<Node> nodes { node(1, 0), node(2, 80), node(3, -1), node(4, 20), node(5, 300) };
    EXPECT_EQ(ids(sortNodesByLatency(nodes, NodeLatencySort::ascending, NodeLatencyMetric::ping)),
        (std::vector<qint64> { 4, 2, 5, 1, 3 }));
    // Descending is not the ascending result reversed: 300, 80, 20 swap round, while nodes 1 and 3
    // stay last in input order.
    EXPECT_EQ(ids(sortNodesByLatency(nodes, NodeLatencySort::descending, NodeLatencyMetric::ping)),
        (std::vector<qint64> { 5, 2, 4, 1, 3 }));
    EXPECT_EQ(ids(sortNodesByLatency(nodes, NodeLatencySort::none, NodeLatencyMetric::ping)),
        (std::vector<qint64> { 1, 2, 3, 4, 5 }));

    // Three clicks on PING: ascending, descending, back to the input order; Connection drops the ping sort.
    NodesTableModel model;
    model.setNodes(nodes);
    model.cycleSort(NodeLatencyMetric::ping);
    model.cycleSort(NodeLatencyMetric::ping);
    EXPECT_EQ(ids(model.visibleNodes()), (std::vector<qint64> { 5, 2, 4, 1, 3 }));
    model.cycleSort(NodeLatencyMetric::ping);
    EXPECT_EQ(ids(model.visibleNodes()), (std::vector<qint64> { 1, 2, 3, 4, 5 }));
    // A fourth click starts the cycle again at ascending, so there is an active ping sort for the
    // connection click to clear.
    model.cycleSort(NodeLatencyMetric::ping);
    model.cycleSort(NodeLatencyMetric::connection);
    EXPECT_EQ(model.pingSort(), NodeLatencySort::none);
    EXPECT_EQ(model.connectionSort(), NodeLatencySort::ascending);
    // Field and latency sorts exclude each other, so choosing risk clears the connection sort.
    model.cycleFieldSort(NodeFieldSort::risk);
    EXPECT_EQ(model.connectionSort(), NodeLatencySort::none);
    EXPECT_EQ(model.fieldSort(), NodeFieldSort::risk);
}

TEST(NodesTableModel, FieldSortsPutUnknownValuesLast)
{
    std::vector<Node> nodes { node(1), node(2), node(3), node(4), node(5) };
    nodes[0].ipType = NodeIpType::unknown;
    nodes[1].ipType = NodeIpType::iplc;
    nodes[2].ipType = NodeIpType::home;
    nodes[3].ipType = NodeIpType::idc;
    nodes[4].ipType = NodeIpType::unknown;
    // The known types rank home, idc, iplc. Nodes 1 and 5 are unknown and keep their input order
    // behind them in both directions.
    EXPECT_EQ(ids(sortNodesByField(nodes, NodeFieldSort::ipType, NodeLatencySort::ascending, false)),
        (std::vector<qint64> { 3, 4, 2, 1, 5 }));
    EXPECT_EQ(ids(sortNodesByField(nodes, NodeFieldSort::ipType, NodeLatencySort::descending, false)),
        (std::vector<qint64> { 2, 4, 3, 1, 5 }));

    // Nodes 2 and 5 keep the default score and count as unknown. Nodes 1 and 4 tie at 40 and must
    // stay in input order even when descending, so equal scores may not be swapped by reversing a
    // sorted list.
    nodes[0].riskScore = 40;
    nodes[2].riskScore = 10;
    nodes[3].riskScore = 40;
    EXPECT_EQ(ids(sortNodesByField(nodes, NodeFieldSort::risk, NodeLatencySort::ascending, false)),
        (std::vector<qint64> { 3, 1, 4, 2, 5 }));
    EXPECT_EQ(ids(sortNodesByField(nodes, NodeFieldSort::risk, NodeLatencySort::descending, false)),
        (std::vector<qint64> { 1, 4, 3, 2, 5 }));

    // Region: Chinese names by code unit in Chinese, the upper-case code otherwise; unknown codes last.
    nodes[0].country = QStringLiteral("jp"); // 日本
    nodes[1].country = QStringLiteral("zz");
    nodes[2].country = QStringLiteral("us"); // 美国
    nodes[3].country = QStringLiteral("de"); // 德国
    nodes[4].country = QString();
    // The codes compare as DE, JP, US, giving 4, 1, 3; the unrecognised code and the empty one
    // follow in input order.
    EXPECT_EQ(ids(sortNodesByField(nodes, NodeFieldSort::region, NodeLatencySort::ascending, false)),
        (std::vector<qint64> { 4, 1, 3, 2, 5 }));
    const std::vector<qint64> chinese
        = ids(sortNodesByField(nodes, NodeFieldSort::region, NodeLatencySort::ascending, true));
    EXPECT_EQ(std::vector<qint64>(chinese.end() - 2, chinese.end()), (std::vector<qint64> { 2, 5 }));
    // Confirms the premise of the next check: 德 (U+5FB7) precedes 日 (U+65E5) by code unit, so node
    // 4 comes first.
    EXPECT_LT(QString::compare(QStringLiteral("德国"), QStringLiteral("日本")), 0);
    EXPECT_EQ(chinese.front(), 4);
}

TEST(NodesTableModel, SelectionWithAnchorShiftAndCtrl)
{
    NodesTableModel model;
    model.setNodes({ node(1), node(2), node(3), node(4) });
    // Shift without an anchor acts as a plain click and sets the anchor.
    model.clickRow(1, true, false);
    EXPECT_EQ(model.selectedIds(), (std::set<qint64> { 2 }));
    // Rows count from 0 while ids start at 1: the range from the anchor at row 1 to row 3 covers
    // ids 2 to 4, and the anchor stays put for further shift clicks.
    model.clickRow(3, true, false);
    EXPECT_EQ(model.selectedIds(), (std::set<qint64> { 2, 3, 4 }));
    EXPECT_EQ(model.anchorId(), 2);
    model.clickRow(0, false, true);
    EXPECT_EQ(model.selectedIds(), (std::set<qint64> { 1, 2, 3, 4 }));
    // The plain click narrows the selection to node 1, then ctrl on that same row toggles it off
    // and leaves nothing selected.
    model.clickRow(0, false, false);
    model.clickRow(0, false, true);
    EXPECT_TRUE(model.selectedIds().empty());

    // A right click on an unselected row replaces the selection; on a selected one it stays.
    model.clickRow(0, false, false);
    model.clickRow(1, false, true);
    model.contextRow(1);
    EXPECT_EQ(model.selectedIds(), (std::set<qint64> { 1, 2 }));
    model.contextRow(3);
    EXPECT_EQ(model.selectedIds(), (std::set<qint64> { 4 }));

    // Nodes that leave the list leave the selection and the anchor.
    model.selectAllVisible();
    model.setNodes({ node(1), node(2) });
    EXPECT_EQ(model.selectedIds(), (std::set<qint64> { 1, 2 }));
    EXPECT_FALSE(model.anchorId().has_value());
}

TEST(NodesTableModel, DraggingWhileSortedStoresTheSortedOrderWithTheMove)
{
    NodesTableModel model;
    model.setNodes({ node(1, 300), node(2, 100), node(3, 200), node(4, -1) });
    // The move works on this sorted view, and the drop index counts positions before the dragged
    // row is taken out: dropping row 0 at index 3 leaves node 2 at index 2.
    model.cycleSort(NodeLatencyMetric::ping); // 2, 3, 1, 4
    // Row 0 (node 2) dropped at index 3 (before node 4).
    EXPECT_EQ(model.moveRow(0, 3), (std::vector<qint64> { 3, 1, 2, 4 }));
    // The sort has to be dropped with the move, since an active ping sort would put node 2 back on
    // top.
    EXPECT_EQ(model.pingSort(), NodeLatencySort::none);
    EXPECT_EQ(ids(model.visibleNodes()), (std::vector<qint64> { 3, 1, 2, 4 }));
    // Upwards: row 3 to index 0.
    EXPECT_EQ(model.moveRow(3, 0), (std::vector<qint64> { 4, 3, 1, 2 }));
}

} // namespace
} // namespace vesk
