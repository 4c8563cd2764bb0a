#include "client/features/nodes/ui/nodes_table_model.h"

#include "client/features/nodes/models/country.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

namespace vesk {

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

std::vector<int> latencyOrder(const std::vector<Node> &nodes, NodeLatencySort sort, NodeLatencyMetric metric)
{
    std::vector<int> order(nodes.size());
    std::iota(order.begin(), order.end(), 0);
    if (sort == NodeLatencySort::none) {
        return order;
    }
    const auto value = [&nodes, metric](int i) {
        const Node &node = nodes[size_t(i)];
        return metric == NodeLatencyMetric::ping ? node.pingLatencyMs : node.latencyMs;
    };
    const auto tested = std::stable_partition(order.begin(), order.end(), [&value](int i) { return value(i) > 0; });
    const bool ascending = sort == NodeLatencySort::ascending;
    std::sort(order.begin(), tested,
        [&value, ascending](int a, int b) { return ascending ? value(a) < value(b) : value(a) > value(b); });
    return order;
}

std::vector<int> fieldOrder(
    const std::vector<Node> &nodes, NodeFieldSort field, NodeLatencySort direction, bool chinese)
{
    std::vector<int> order(nodes.size());
    std::iota(order.begin(), order.end(), 0);
    if (direction == NodeLatencySort::none) {
        return order;
    }
    // Keys are computed once per node; a missing key is an unknown value.
    std::vector<std::optional<QString>> texts(nodes.size());
    std::vector<std::optional<int>> scores(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        const Node &node = nodes[i];
        switch (field) {
        case NodeFieldSort::region: {
            const QString name = countryName(node.country);
            if (name != QStringLiteral("未知")) {
                texts[i] = chinese ? name : node.country.trimmed().toUpper();
            }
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
            scores[i] = node.riskScore;
            break;
        }
    }
    const bool risk = field == NodeFieldSort::risk;
    const bool descending = direction == NodeLatencySort::descending;
    const auto known = [&](int i) { return risk ? scores[size_t(i)].has_value() : texts[size_t(i)].has_value(); };
    const auto knownEnd = std::stable_partition(order.begin(), order.end(), known);
    std::stable_sort(order.begin(), knownEnd, [&](int a, int b) {
        int compared = 0;
        if (risk) {
            compared = *scores[size_t(a)] < *scores[size_t(b)] ? -1 : *scores[size_t(a)] > *scores[size_t(b)] ? 1 : 0;
        } else {
            // Code unit by code unit.
            compared = QString::compare(*texts[size_t(a)], *texts[size_t(b)], Qt::CaseSensitive);
        }
        return descending ? compared > 0 : compared < 0;
    });
    return order;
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
    m_nodes = std::move(nodes);
    // Only a selection needs the ids looked up (a list may hold many thousand nodes).
    if (!m_selected.empty() || m_anchor) {
        std::unordered_set<qint64> present;
        present.reserve(m_nodes.size());
        for (const Node &node : m_nodes) {
            present.insert(node.id);
        }
        std::erase_if(m_selected, [&present](qint64 id) { return !present.count(id); });
        if (m_anchor && !present.count(*m_anchor)) {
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
    if (m_fieldSort == NodeFieldSort::region) {
        resort();
    }
}

void NodesTableModel::setConnectionSort(NodeLatencySort sort)
{
    m_connectionSort = sort;
    resort();
}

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
    m_rowById.clear();
    if (m_fieldSort && m_fieldDirection != NodeLatencySort::none) {
        m_order = fieldOrder(m_nodes, *m_fieldSort, m_fieldDirection, m_chinese);
    } else if (m_pingSort != NodeLatencySort::none) {
        m_order = latencyOrder(m_nodes, m_pingSort, NodeLatencyMetric::ping);
    } else {
        m_order = latencyOrder(m_nodes, m_connectionSort, NodeLatencyMetric::connection);
    }
    endResetModel();
}

std::vector<Node> NodesTableModel::visibleNodes() const
{
    return pickOrder(m_nodes, m_order);
}

int NodesTableModel::rowOf(qint64 id) const
{
    // Built once per order, on the first look-up: keyboard moves and accessibility queries ask often.
    if (m_rowById.empty() && !m_order.empty()) {
        m_rowById.reserve(m_order.size());
        for (size_t row = 0; row < m_order.size(); ++row) {
            m_rowById.emplace(m_nodes[size_t(m_order[row])].id, int(row));
        }
    }
    const auto found = m_rowById.find(id);
    return found == m_rowById.end() ? -1 : found->second;
}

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
    if (from < 0 || from >= int(ids.size())) {
        return ids;
    }
    const qint64 moved = ids[size_t(from)];
    ids.erase(ids.begin() + from);
    const int at = std::clamp(from < to ? to - 1 : to, 0, int(ids.size()));
    ids.insert(ids.begin() + at, moved);
    m_pingSort = NodeLatencySort::none;
    m_connectionSort = NodeLatencySort::none;
    m_fieldSort.reset();
    m_fieldDirection = NodeLatencySort::none;
    // Shown in the new order at once, before the owner hands the stored list back.
    std::unordered_map<qint64, const Node *> byId;
    for (const Node &node : m_nodes) {
        byId.emplace(node.id, &node);
    }
    std::vector<Node> reordered;
    reordered.reserve(m_nodes.size());
    for (qint64 id : ids) {
        reordered.push_back(*byId.at(id));
    }
    m_nodes = std::move(reordered);
    resort();
    emit sortChanged();
    return ids;
}

int NodesTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : visibleCount();
}

QVariant NodesTableModel::data(const QModelIndex &index, int role) const
{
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
