#pragma once

#include "client/features/nodes/models/node.h"

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

namespace vesk {

// A published node list: never changed once made and shared by every reader, so that a copy of a NodeList
// copies a pointer, not the nodes (a library may hold a hundred thousand of them). Reads as a
// `const std::vector<Node> &`. A large list is let go on a pool thread: freeing that many nodes costs as
// much as copying them.
class NodeList {
public:
    NodeList();
    explicit NodeList(std::vector<Node> nodes);
    NodeList(std::initializer_list<Node> nodes);
    // A list owned elsewhere (`nodes` must not be null).
    explicit NodeList(std::shared_ptr<const std::vector<Node>> nodes);

    const std::vector<Node> &nodes() const { return *m_nodes; }
    operator const std::vector<Node> &() const { return *m_nodes; } // NOLINT(google-explicit-constructor)
    const std::vector<Node> &operator*() const { return *m_nodes; }
    const std::vector<Node> *operator->() const { return m_nodes.get(); }

    std::vector<Node>::const_iterator begin() const { return m_nodes->begin(); }
    std::vector<Node>::const_iterator end() const { return m_nodes->end(); }
    std::size_t size() const { return m_nodes->size(); }
    bool empty() const { return m_nodes->empty(); }
    const Node &operator[](std::size_t i) const { return (*m_nodes)[i]; }
    const Node &at(std::size_t i) const { return m_nodes->at(i); }
    const Node &front() const { return m_nodes->front(); }
    const Node &back() const { return m_nodes->back(); }

    // Whether both are the one same list (not merely equal nodes): what views of a list compare.
    bool isSameList(const NodeList &other) const { return m_nodes == other.m_nodes; }
    // Equal nodes in equal order; the same list is equal without a look at its nodes.
    bool operator==(const NodeList &other) const { return isSameList(other) || *m_nodes == *other.m_nodes; }
    friend bool operator==(const NodeList &list, const std::vector<Node> &nodes) { return *list.m_nodes == nodes; }

private:
    std::shared_ptr<const std::vector<Node>> m_nodes;
};

// Some nodes of a shared list without a copy of them: all of it in its order, or the nodes at `positions`
// in the order given. Reads like a list of nodes; copying a view copies two pointers.
class NodeListView {
public:
    NodeListView() = default;
    explicit NodeListView(NodeList list);
    NodeListView(NodeList list, std::vector<int> positions);

    const NodeList &list() const { return m_list; }
    // Every node of the list, in its order.
    bool isWhole() const { return !m_positions; }
    std::size_t size() const { return m_positions ? m_positions->size() : m_list.size(); }
    bool empty() const { return size() == 0; }
    // The position in list() of the view's node `i`.
    int positionAt(std::size_t i) const { return m_positions ? (*m_positions)[i] : int(i); }
    const Node &operator[](std::size_t i) const { return m_list[std::size_t(positionAt(i))]; }
    std::vector<Node> toVector() const;

    class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Node;
        using difference_type = std::ptrdiff_t;
        using pointer = const Node *;
        using reference = const Node &;
        Iterator() = default;
        Iterator(const NodeListView *view, std::size_t i)
            : m_view(view)
            , m_i(i)
        { }
        const Node &operator*() const { return (*m_view)[m_i]; }
        const Node *operator->() const { return &(*m_view)[m_i]; }
        const Node &operator[](difference_type n) const { return (*m_view)[std::size_t(difference_type(m_i) + n)]; }
        Iterator &operator++()
        {
            ++m_i;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator before = *this;
            ++m_i;
            return before;
        }
        Iterator &operator--()
        {
            --m_i;
            return *this;
        }
        Iterator operator--(int)
        {
            Iterator before = *this;
            --m_i;
            return before;
        }
        Iterator &operator+=(difference_type n)
        {
            m_i = std::size_t(difference_type(m_i) + n);
            return *this;
        }
        Iterator &operator-=(difference_type n) { return *this += -n; }
        friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
        friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
        friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iterator &a, const Iterator &b)
        {
            return difference_type(a.m_i) - difference_type(b.m_i);
        }
        friend bool operator==(const Iterator &a, const Iterator &b) { return a.m_i == b.m_i; }
        friend auto operator<=>(const Iterator &a, const Iterator &b) { return a.m_i <=> b.m_i; }

    private:
        const NodeListView *m_view = nullptr;
        std::size_t m_i = 0;
    };
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size()); }

    // The same nodes of the same list (the nodes themselves are not compared).
    bool operator==(const NodeListView &other) const;

private:
    NodeList m_list;
    std::shared_ptr<const std::vector<int>> m_positions;
};

} // namespace vesk
