/*
 * Holds the ordering and selection logic behind a nodes table. The order functions return index
 * vectors rather than sorted nodes: row r shows the node at position m_order[r] of the list view,
 * and that view maps the position on to the shared list. A change that can alter the order passes
 * through resort(), which rebuilds m_order inside a model reset and drops the row-by-id cache. The
 * selection and its anchor are kept as node ids, not rows, so they survive re-sorting, and
 * setNodes() prunes them when the list is replaced.
 */
#include "client/features/nodes/ui/nodes_table_model.h"

#include "client/features/nodes/models/country.h"

#include <QHash>

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

namespace vesk {

// Each call advances one step, so three calls on an unchanged column lead back to the unsorted
// order.
NodeLatencySort nextNodeSort(NodeLatencySort sort)
{
    switch (sort) {
    case NodeLatencySort::none:
        return NodeLatencySort::ascending;
    case NodeLatencySort::ascending:
        return NodeLatencySort::descending;
    case NodeLatencySort::descending:
        break;
    }
    return NodeLatencySort::none;
}

QString nodeFieldSortName(NodeFieldSort field)
{
    switch (field) {
    case NodeFieldSort::region:
        return QStringLiteral("region");
    case NodeFieldSort::protocol:
        return QStringLiteral("protocol");
    case NodeFieldSort::ipType:
        return QStringLiteral("ipType");
    case NodeFieldSort::risk:
        break;
    }
    return QStringLiteral("risk");
}

NodeStatus nodeEffectiveStatus(const Node &node)
{
    return node.effectiveStatus();
}

namespace {

// The orders over any list of nodes that reads by index (a vector or a view of the shared list).
template<typename Nodes> std::vector<int> latencyOrderOf(const Nodes &nodes, NodeLatencySort sort, NodeLatencyMetric metric)
{
    // The order starts as the identity, 0 to n-1, which is already the answer for an unsorted
    // table; resort() relies on this when no sort is active.
    std::vector<int> order(nodes.size());
    std::iota(order.begin(), order.end(), 0);
    if (sort == NodeLatencySort::none) {
        return order;
    }
    // The values are read once, not once a comparison (each read goes through the view to a node).
    std::vector<qint64> values(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        const Node &node = nodes[i];
        values[i] = metric == NodeLatencyMetric::ping ? node.pingLatencyMs : node.latencyMs;
    }
    const auto value = [&values](int i) { return values[size_t(i)]; };
    // Nodes without a positive value are split off before sorting, so they stay last in both
    // directions. With values 30, 0, 10, -1 the partition gives 0, 2 | 1, 3; sorting the front
    // part gives 2, 0, 1, 3 ascending and 0, 2, 1, 3 descending. The partition must be stable to
    // keep the tail in input order.
    const auto tested = std::stable_partition(order.begin(), order.end(), [&value](int i) { return value(i) > 0; });
    const bool ascending = sort == NodeLatencySort::ascending;
    std::sort(order.begin(), tested,
        [&value, ascending](int a, int b) { return ascending ? value(a) < value(b) : value(a) > value(b); });
    return order;
}

// Reduces whatever field is chosen to one optional int per node, so a single partition and sort
// serves all of them. Risk scores are used directly; texts are first turned into ranks. Protocol
// texts b, a, unknown, b get the keys 1, 0, none, 1, and the order becomes 1, 0, 3, 2 ascending or
// 0, 3, 1, 2 descending.
template<typename Nodes>
std::vector<int> fieldOrderOf(const Nodes &nodes, NodeFieldSort field, NodeLatencySort direction, bool chinese)
{
    std::vector<int> order(nodes.size());
    std::iota(order.begin(), order.end(), 0);
    if (direction == NodeLatencySort::none) {
        return order;
    }
    // Keys are computed once per node; a missing key is an unknown value. Texts are few (regions, protocols, IP
    // types): each distinct one gets its rank once, and the nodes sort by rank.
    std::vector<std::optional<int>> keys(nodes.size());
    if (field == NodeFieldSort::risk) {
        for (size_t i = 0; i < nodes.size(); ++i) {
            keys[i] = nodes[i].riskScore;
        }
    } else {
        // Remembers the sort text per country value, so the name look-up runs once per distinct
        // value and not once per node. A country without a known name is remembered too, as an
        // empty optional.
        QHash<QString, std::optional<QString>> regionTexts;
        std::vector<std::optional<QString>> texts(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            const Node &node = nodes[i];
            switch (field) {
            case NodeFieldSort::region: {
                auto known = regionTexts.find(node.country);
                if (known == regionTexts.end()) {
                    const QString name = countryName(node.country);
                    std::optional<QString> text;
                    // This name marks an unknown country. Its text stays empty, which puts the
                    // node behind the known regions in either direction.
                    if (name != QStringLiteral("未知")) {
                        // Chinese tables order regions by their name, others by the trimmed
                        // upper-case code, so " us" and "US" share one rank there.
                        text = chinese ? name : node.country.trimmed().toUpper();
                    }
                    known = regionTexts.insert(node.country, text);
                }
                texts[i] = *known;
                break;
            }
            case NodeFieldSort::protocol:
                if (node.protocol != NodeProtocol::unknown) {
                    texts[i] = nodeProtocolLabel(node.protocol).toLower();
                }
                break;
            case NodeFieldSort::ipType:
                if (node.ipType != NodeIpType::unknown) {
                    texts[i] = nodeIpTypeKey(node.ipType);
                }
                break;
            case NodeFieldSort::risk:
                break;
            }
        }
        // Only the distinct texts are sorted, code unit by code unit.
        QHash<QString, int> rank;
        std::vector<QString> distinct;
        for (const std::optional<QString> &text : texts) {
            if (text && !rank.contains(*text)) {
                // The 0 only marks the text as seen; the real rank is written after the distinct
                // texts are sorted.
                rank.insert(*text, 0);
                distinct.push_back(*text);
            }
        }
        std::sort(distinct.begin(), distinct.end(),
            [](const QString &a, const QString &b) { return QString::compare(a, b, Qt::CaseSensitive) < 0; });
        for (size_t r = 0; r < distinct.size(); ++r) {
            rank[distinct[r]] = int(r);
        }
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (texts[i]) {
                keys[i] = rank.value(*texts[i]);
            }
        }
    }
    const bool descending = direction == NodeLatencySort::descending;
    const auto knownEnd
        = std::stable_partition(order.begin(), order.end(), [&keys](int i) { return keys[size_t(i)].has_value(); });
    // Descending uses a reversed comparison rather than a reversed result. Equal keys then compare
    // as false both ways, and the stable sort leaves them in input order in either direction.
    std::stable_sort(order.begin(), knownEnd, [&keys, descending](int a, int b) {
        const int left = *keys[size_t(a)];
        const int right = *keys[size_t(b)];
        return descending ? left > right : left < right;
    });
    return order;
}

} // namespace

std::vector<int> latencyOrder(const std::vector<Node> &nodes, NodeLatencySort sort, NodeLatencyMetric metric)
{
    return latencyOrderOf(nodes, sort, metric);
}

std::vector<int> fieldOrder(
    const std::vector<Node> &nodes, NodeFieldSort field, NodeLatencySort direction, bool chinese)
{
    return fieldOrderOf(nodes, field, direction, chinese);
}

namespace {

std::vector<Node> pickOrder(const std::vector<Node> &nodes, const std::vector<int> &order)
{
    std::vector<Node> result;
    result.reserve(order.size());
    for (int i : order) {
        result.push_back(nodes[size_t(i)]);
    }
    return result;
}

} // namespace

std::vector<Node> sortNodesByLatency(const std::vector<Node> &nodes, NodeLatencySort sort, NodeLatencyMetric metric)
{
    return pickOrder(nodes, latencyOrder(nodes, sort, metric));
}

std::vector<Node> sortNodesByField(
    const std::vector<Node> &nodes, NodeFieldSort field, NodeLatencySort direction, bool chinese)
{
    return pickOrder(nodes, fieldOrder(nodes, field, direction, chinese));
}

NodesTableModel::NodesTableModel(QObject *parent)
    : QAbstractListModel(parent)
{ }

void NodesTableModel::setNodes(std::vector<Node> nodes)
{
    setNodes(NodeListView(NodeList(std::move(nodes))));
}

// The selection is pruned before resort(), and selectionChanged comes after it, so a listener sees
// the new rows and the new selection together. The signal is sent even if no id was dropped.
void NodesTableModel::setNodes(NodeListView nodes)
{
    m_nodes = std::move(nodes);
    // Only a selection needs the ids looked up (a list may hold many thousand nodes): one walk over the list
    // finds which of the few selected ids are still there.
    if (!m_selected.empty() || m_anchor) {
        std::set<qint64> present;
        bool anchorPresent = false;
        for (const Node &node : m_nodes) {
            if (m_selected.count(node.id)) {
                present.insert(node.id);
            }
            anchorPresent = anchorPresent || (m_anchor && node.id == *m_anchor);
        }
        // Swapping in the ids that were found drops those of vanished nodes. The anchor is checked
        // on its own because it need not be selected: a toggling click can deselect the row it
        // anchors.
        m_selected = std::move(present);
        if (m_anchor && !anchorPresent) {
            m_anchor.reset();
        }
    }
    resort();
    emit selectionChanged();
}

void NodesTableModel::setChineseOrder(bool chinese)
{
    if (m_chinese == chinese) {
        return;
    }
    m_chinese = chinese;
    // Only the region texts depend on the language, so the other sorts keep their order and the
    // views are spared a model reset.
    if (m_fieldSort == NodeFieldSort::region) {
        resort();
    }
}

void NodesTableModel::setConnectionSort(NodeLatencySort sort)
{
    m_connectionSort = sort;
    resort();
}

// Clears the other sorts, so switching metric starts afresh at ascending: after a descending ping
// sort, a call for the connection metric gives an ascending connection sort.
void NodesTableModel::cycleSort(NodeLatencyMetric metric)
{
    m_fieldSort.reset();
    m_fieldDirection = NodeLatencySort::none;
    if (metric == NodeLatencyMetric::ping) {
        m_pingSort = nextNodeSort(m_pingSort);
        m_connectionSort = NodeLatencySort::none;
    } else {
        m_connectionSort = nextNodeSort(m_connectionSort);
        m_pingSort = NodeLatencySort::none;
    }
    resort();
    emit sortChanged();
}

void NodesTableModel::cycleFieldSort(NodeFieldSort field)
{
    // A field that is not the current one counts as unsorted, so it starts at ascending. The third
    // call on the same field comes back to none, and m_fieldSort is then emptied along with the
    // direction.
    const NodeLatencySort current = m_fieldSort == field ? m_fieldDirection : NodeLatencySort::none;
    m_fieldDirection = nextNodeSort(current);
    if (m_fieldDirection == NodeLatencySort::none) {
        m_fieldSort.reset();
    } else {
        m_fieldSort = field;
    }
    m_pingSort = NodeLatencySort::none;
    m_connectionSort = NodeLatencySort::none;
    resort();
    emit sortChanged();
}

void NodesTableModel::resort()
{
    beginResetModel();
    // Cached rows belong to the old order and would be wrong under the new one. Resetting the
    // counter as well lets the next look-up use the plain walk again.
    m_rowById.clear();
    m_rowLookups = 0;
    if (m_fieldSort && m_fieldDirection != NodeLatencySort::none) {
        m_order = fieldOrderOf(m_nodes, *m_fieldSort, m_fieldDirection, m_chinese);
    } else if (m_pingSort != NodeLatencySort::none) {
        m_order = latencyOrderOf(m_nodes, m_pingSort, NodeLatencyMetric::ping);
    } else {
        // Also the unsorted case: with m_connectionSort at none this yields the identity, which is
        // the owner's order.
        m_order = latencyOrderOf(m_nodes, m_connectionSort, NodeLatencyMetric::connection);
    }
    endResetModel();
}

std::vector<Node> NodesTableModel::visibleNodes() const
{
    std::vector<Node> result;
    result.reserve(m_order.size());
    for (int i : m_order) {
        result.push_back(m_nodes[size_t(i)]);
    }
    return result;
}

// Returns -1 for an id that has no row. Should an id occur twice, both paths give its first row,
// since emplace() keeps the entry already there.
int NodesTableModel::rowOf(qint64 id) const
{
    // Keyboard moves and accessibility queries ask often: from the second look-up of one order on, the rows are
    // found by id. A new list or order is asked once (for the current row), which a walk answers.
    if (m_rowById.empty() && ++m_rowLookups == 1) {
        for (size_t row = 0; row < m_order.size(); ++row) {
            if (m_nodes[size_t(m_order[row])].id == id) {
                return int(row);
            }
        }
        return -1;
    }
    if (m_rowById.empty() && !m_order.empty()) {
        m_rowById.reserve(m_order.size());
        for (size_t row = 0; row < m_order.size(); ++row) {
            m_rowById.emplace(m_nodes[size_t(m_order[row])].id, int(row));
        }
    }
    const auto found = m_rowById.find(id);
    return found == m_rowById.end() ? -1 : found->second;
}

// A shift click with a usable anchor selects the whole range between anchor and row, replacing the
// selection unless toggle is held. The anchor stays put, so with it at row 2, a shift click on row
// 5 selects 2 to 5 and one on row 1 after that selects 1 to 2. Any other click moves the anchor to
// the clicked row, even when toggling deselects that row.
void NodesTableModel::clickRow(int row, bool shift, bool toggle)
{
    if (row < 0 || row >= visibleCount()) {
        return;
    }
    const qint64 id = visibleNode(row).id;
    const int anchorRow = (shift && m_anchor) ? rowOf(*m_anchor) : -1;
    if (anchorRow >= 0) {
        if (!toggle) {
            m_selected.clear();
        }
        for (int i = std::min(anchorRow, row); i <= std::max(anchorRow, row); ++i) {
            m_selected.insert(visibleNode(i).id);
        }
    } else {
        if (toggle) {
            if (!m_selected.erase(id)) {
                m_selected.insert(id);
            }
        } else {
            m_selected = { id };
        }
        m_anchor = id;
    }
    emit selectionChanged();
}

void NodesTableModel::contextRow(int row)
{
    if (row < 0 || row >= visibleCount()) {
        return;
    }
    const qint64 id = visibleNode(row).id;
    // A row that is already selected changes nothing, so a menu opened on one of several selected
    // rows can act on them all.
    if (!m_selected.count(id)) {
        m_selected = { id };
        m_anchor = id;
        emit selectionChanged();
    }
}

void NodesTableModel::selectAllVisible()
{
    for (int i : m_order) {
        m_selected.insert(m_nodes[size_t(i)].id);
    }
    emit selectionChanged();
}

void NodesTableModel::clearSelection()
{
    m_selected.clear();
    emit selectionChanged();
}

// Walks the rows rather than m_selected, because the set is ordered by id and not as shown.
std::vector<Node> NodesTableModel::selectedVisibleNodes() const
{
    std::vector<Node> result;
    for (int i : m_order) {
        if (m_selected.count(m_nodes[size_t(i)].id)) {
            result.push_back(m_nodes[size_t(i)]);
        }
    }
    return result;
}

std::vector<qint64> NodesTableModel::moveRow(int from, int to)
{
    std::vector<qint64> ids;
    ids.reserve(m_order.size());
    for (int i : m_order) {
        ids.push_back(m_nodes[size_t(i)].id);
    }
    // An invalid source row returns the shown order untouched and leaves the sorts as they are.
    if (from < 0 || from >= int(ids.size())) {
        return ids;
    }
    const qint64 moved = ids[size_t(from)];
    ids.erase(ids.begin() + from);
    // The drop index counts gaps with the moved row still in place, so a downward move shifts by
    // one once the row is taken out. With a, b, c, d, moving from 1 to 3 inserts at 2 and gives a,
    // c, b, d; moving from 3 to 1 inserts at 1 and gives a, d, b, c.
    const int at = std::clamp(from < to ? to - 1 : to, 0, int(ids.size()));
    ids.insert(ids.begin() + at, moved);
    // The sorts have to be off before resort() below, or it would sort the rows again and undo the
    // move.
    m_pingSort = NodeLatencySort::none;
    m_connectionSort = NodeLatencySort::none;
    m_fieldSort.reset();
    m_fieldDirection = NodeLatencySort::none;
    // Shown in the new order at once, before the owner hands the stored list back: the same nodes of the same
    // list, at new places (no node is copied).
    std::vector<int> positions;
    positions.reserve(m_order.size());
    for (int i : m_order) {
        // m_order indexes the current view, while a new view needs positions in the shared list,
        // hence the translation. The same erase and insert is then applied to them as to the ids,
        // which keeps both sequences in step.
        positions.push_back(m_nodes.positionAt(size_t(i)));
    }
    const int movedPosition = positions[size_t(from)];
    positions.erase(positions.begin() + from);
    positions.insert(positions.begin() + at, movedPosition);
    m_nodes = NodeListView(m_nodes.list(), std::move(positions));
    resort();
    emit sortChanged();
    return ids;
}

int NodesTableModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : visibleCount();
}

QVariant NodesTableModel::data(const QModelIndex &index, int role) const
{
    // visibleNode() does no bounds check, so a row past the end has to be stopped here.
    if (!index.isValid() || index.row() >= visibleCount()) {
        return {};
    }
    if (role == Qt::DisplayRole) {
        return visibleNode(index.row()).name;
    }
    if (role == Qt::UserRole) {
        return visibleNode(index.row()).id;
    }
    return {};
}

} // namespace vesk
