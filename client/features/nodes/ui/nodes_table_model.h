#pragma once

#include "client/features/nodes/models/node.h"
#include "client/features/nodes/state/node_list.h"

#include <QAbstractListModel>

#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace vesk {

enum class NodeLatencyMetric { ping, connection };
// Also the direction of a field sort.
enum class NodeLatencySort { none, ascending, descending };
enum class NodeFieldSort { region, protocol, ipType, risk };

// none → ascending → descending → none.
NodeLatencySort nextNodeSort(NodeLatencySort sort);
// "region", "protocol", "ipType", "risk".
QString nodeFieldSortName(NodeFieldSort field);

// Nodes with a value above 0 by that value (equal values in no fixed order), then the failed and untested
// ones in input order, in both directions. `none` keeps the input order.
std::vector<Node> sortNodesByLatency(const std::vector<Node> &nodes, NodeLatencySort sort, NodeLatencyMetric metric);
// Known values first, by their key (reversed for descending), ties and unknown values in input order.
std::vector<Node> sortNodesByField(
    const std::vector<Node> &nodes, NodeFieldSort field, NodeLatencySort direction, bool chinese);
// The same orders as positions into `nodes`, which the table uses to avoid copying nodes.
std::vector<int> latencyOrder(const std::vector<Node> &nodes, NodeLatencySort sort, NodeLatencyMetric metric);
std::vector<int> fieldOrder(
    const std::vector<Node> &nodes, NodeFieldSort field, NodeLatencySort direction, bool chinese);

// Stored expired or disabled stands; otherwise the connection latency decides.
NodeStatus nodeEffectiveStatus(const Node &node);

// The view state of one nodes table: the nodes in the owner's order (a view of the shared list, no copy of
// its nodes), the one active sort, the visible order it gives (computed once per change of list, sort or
// language) and the selection with its anchor. The selection only ever holds ids of the current nodes. One
// row per visible node; Qt::DisplayRole is the node's name. GUI thread only.
class NodesTableModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit NodesTableModel(QObject *parent = nullptr);

    // Replaces the list: ids that left it leave the selection, and the anchor when its node left. The sorts stay.
    void setNodes(NodeListView nodes);
    void setNodes(std::vector<Node> nodes);
    const NodeListView &nodes() const { return m_nodes; }
    void setChineseOrder(bool chinese);

    NodeLatencySort pingSort() const { return m_pingSort; }
    NodeLatencySort connectionSort() const { return m_connectionSort; }
    std::optional<NodeFieldSort> fieldSort() const { return m_fieldSort; }
    NodeLatencySort fieldSortDirection() const { return m_fieldDirection; }
    void setConnectionSort(NodeLatencySort sort);
    void cycleSort(NodeLatencyMetric metric);
    void cycleFieldSort(NodeFieldSort field);

    int visibleCount() const { return int(m_order.size()); }
    const Node &visibleNode(int row) const { return m_nodes[size_t(m_order[size_t(row)])]; }
    // The visible node's position in the shared list the owner handed over.
    int listPositionOf(int row) const { return m_nodes.positionAt(size_t(m_order[size_t(row)])); }
    std::vector<Node> visibleNodes() const;
    int rowOf(qint64 id) const;

    const std::set<qint64> &selectedIds() const { return m_selected; }
    std::optional<qint64> anchorId() const { return m_anchor; }
    bool isSelected(qint64 id) const { return m_selected.count(id) > 0; }
    // A primary click on a row with the modifiers held (`toggle` is Ctrl or Meta).
    void clickRow(int row, bool shift, bool toggle);
    // A secondary click: an unselected row becomes the only selection and the anchor.
    void contextRow(int row);
    void selectAllVisible();
    void clearSelection();
    // The selected nodes in visible order.
    std::vector<Node> selectedVisibleNodes() const;

    // Moves the row at visible position `from` to the list's drop index `to` (0..count), clears every sort
    // and returns the new manual order of ids (the shown order with the move applied).
    std::vector<qint64> moveRow(int from, int to);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

signals:
    void selectionChanged();
    void sortChanged();

private:
    void resort();

    NodeListView m_nodes;
    std::vector<int> m_order;
    bool m_chinese = false;
    NodeLatencySort m_pingSort = NodeLatencySort::none;
    NodeLatencySort m_connectionSort = NodeLatencySort::none;
    std::optional<NodeFieldSort> m_fieldSort;
    NodeLatencySort m_fieldDirection = NodeLatencySort::none;
    std::set<qint64> m_selected;
    std::optional<qint64> m_anchor;
    // Rows by id, made on the second look-up of one order (the first is a plain walk: a new list asks once).
    mutable std::unordered_map<qint64, int> m_rowById;
    mutable int m_rowLookups = 0;
};

} // namespace vesk
