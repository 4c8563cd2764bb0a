/*
 * Builds node lists that share one immutable vector, and views that pick nodes from such a list by
 * position. Lists made empty or from null share one static empty vector, so reads never meet a
 * null pointer. View equality compares list identity and positions, never node contents.
 */
#include "client/features/nodes/state/node_list.h"

#include "client/core/async/freed_elsewhere.h"

namespace vesk {

namespace {

std::shared_ptr<const std::vector<Node>> shared(std::vector<Node> nodes)
{
    // Read before the move, which may leave the vector empty.
    const std::size_t count = nodes.size();
    return sharedFreedElsewhere(std::move(nodes), count);
}

const std::shared_ptr<const std::vector<Node>> &emptyList()
{
    static const std::shared_ptr<const std::vector<Node>> none = std::make_shared<const std::vector<Node>>();
    return none;
}

} // namespace

NodeList::NodeList()
    : m_nodes(emptyList())
{ }

NodeList::NodeList(std::vector<Node> nodes)
    : m_nodes(nodes.empty() ? emptyList() : shared(std::move(nodes)))
{ }

NodeList::NodeList(std::initializer_list<Node> nodes)
    : NodeList(std::vector<Node>(nodes))
{ }

NodeList::NodeList(std::shared_ptr<const std::vector<Node>> nodes)
    : m_nodes(nodes ? std::move(nodes) : emptyList())
{ }

NodeListView::NodeListView(NodeList list)
    : m_list(std::move(list))
{ }

// Positions are not checked here, and later reads index with them unchecked. An empty vector still
// gives a non-null pointer, so the view has no nodes rather than all.
NodeListView::NodeListView(NodeList list, std::vector<int> positions)
    : m_list(std::move(list))
    , m_positions(std::make_shared<const std::vector<int>>(std::move(positions)))
{ }

std::vector<Node> NodeListView::toVector() const
{
    if (!m_positions) {
        return m_list.nodes();
    }
    std::vector<Node> nodes;
    nodes.reserve(m_positions->size());
    for (int position : *m_positions) {
        nodes.push_back(m_list[std::size_t(position)]);
    }
    return nodes;
}

bool NodeListView::operator==(const NodeListView &other) const
{
    // Empty lists match even when their pointers differ, as an adopted empty vector keeps its own.
    if (!m_list.isSameList(other.m_list) && !(m_list.empty() && other.m_list.empty())) {
        return false;
    }
    if (m_positions == other.m_positions) {
        return true;
    }
    if (!m_positions || !other.m_positions) {
        // A whole view equals a view of every position in order.
        const std::vector<int> &positions = m_positions ? *m_positions : *other.m_positions;
        // Over three nodes, {0, 1} fails here and {0, 2, 1} fails below at i = 1.
        if (positions.size() != m_list.size()) {
            return false;
        }
        for (std::size_t i = 0; i < positions.size(); ++i) {
            if (positions[i] != int(i)) {
                return false;
            }
        }
        return true;
    }
    return *m_positions == *other.m_positions;
}

} // namespace vesk
