/*
 * Presents the painted rows of a nodes table to screen readers and UI automation as a tree of
 * list, rows and cells, none of which below the list has a widget. Rows and cells remember a node
 * id instead of a position and look the row up in the table's model on every query, so they stay
 * with their node through re-sorts. They are created the first time a child is asked for and
 * registered with QAccessible; the parent keeps the returned ids and deletes them in its
 * destructor. A factory connects the tree to the list widget, and two notify functions report
 * focus and selection changes.
 */
#include "client/features/nodes/ui/nodes_table_accessibility.h"

#include "client/core/i18n/app_i18n.h"
#include "client/features/nodes/ui/node_badges.h"
#include "client/features/nodes/ui/nodes_table.h"
#include "client/ui/components/desktop_locale_scope.h"

#include <QAccessibleWidget>
#include <QPointer>
#include <QWindow>

#include <functional>
#include <memory>
#include <unordered_map>

namespace vesk {

namespace {

// The table a row's list belongs to, and the node's row in it (-1 once the list or the node is gone).
NodesTable *tableOf(const QPointer<NodesTableList> &list)
{
    // Relies on the list being a direct child of its table; with any other parent the cast gives
    // null and the callers treat the node as gone.
    return list ? qobject_cast<NodesTable *>(list->parentWidget()) : nullptr;
}

int rowOfNode(const QPointer<NodesTableList> &list, qint64 id)
{
    const NodesTable *owner = tableOf(list);
    return owner ? owner->model()->rowOf(id) : -1;
}

// The box of row `at` (not -1) in the list's viewport.
QRect rowBox(const QPointer<NodesTableList> &list, int at)
{
    // Dereferences list and table unchecked: a row number from rowOfNode() that is not negative
    // already proves that both exist.
    return list->visualRect(tableOf(list)->model()->index(at));
}

// The state a row and its cells share: invalid once the node left the list (`at` is -1), invisible with the
// list, offscreen while the row is scrolled out of view.
QAccessible::State rowState(const QPointer<NodesTableList> &list, int at)
{
    QAccessible::State state;
    // Must come before the list is touched, because -1 also stands for a list that has been
    // destroyed.
    if (at < 0) {
        state.invalid = true;
        return state;
    }
    state.invisible = !list->isVisible();
    // A row that is only partly scrolled out still intersects the viewport and counts as on
    // screen.
    state.offscreen = !list->viewport()->rect().intersects(rowBox(list, at));
    return state;
}

// The row's box on the screen, or that of the part `part` picks from the row's box in the viewport; empty
// once the node left the list (`at` is -1).
QRect rowScreenRect(
    const QPointer<NodesTableList> &list, int at, const std::function<QRect(const QRect &row)> &part = {})
{
    if (at < 0) {
        return {};
    }
    // `part` runs only past the check above, so the callback may use the list and table freely. It
    // has to answer in viewport coordinates, like the row box it receives.
    const QRect row = rowBox(list, at);
    const QRect local = part ? part(row) : row;
    return QRect(list->viewport()->mapToGlobal(local.topLeft()), local.size());
}

class NodeRowAccessible;

// The accessibility node of a nodes table's list: its children are the visible rows, in shown order.
class NodesListAccessible : public QAccessibleWidget {
public:
    // Only a NodesTableList can be passed in, which is what makes the static_cast in list() valid.
    explicit NodesListAccessible(NodesTableList *list)
        : QAccessibleWidget(list, QAccessible::List)
    { }
    ~NodesListAccessible() override;

    NodesTableList *list() const { return static_cast<NodesTableList *>(widget()); }
    NodesTable *table() const { return qobject_cast<NodesTable *>(list()->parentWidget()); }

    // Counts the model's visible nodes in place of child widgets, so the viewport and scroll bars
    // do not appear as children.
    int childCount() const override
    {
        const NodesTable *owner = table();
        return owner ? owner->model()->visibleCount() : 0;
    }
    QAccessibleInterface *child(int index) const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    // The current row outlives a loss of focus, so the list's focus is checked too; without it no
    // row is reported.
    QAccessibleInterface *focusChild() const override
    {
        const QModelIndex current = list()->currentIndex();
        return list()->hasFocus() && current.isValid() ? child(current.row()) : nullptr;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        // The query comes in screen coordinates, while indexAt() expects those of the viewport.
        const QPoint local = list()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = list()->indexAt(local);
        return index.isValid() ? child(index.row()) : nullptr;
    }

private:
    // The registered interface of each row handed out so far, by node id. It is mutable because
    // the const child() fills it, and it may still hold nodes that have left the list until the
    // next sweep.
    mutable std::unordered_map<qint64, QAccessible::Id> m_rows;
};

// One painted element of a row: the selection mark, the IP type, the risk dot or the drag handle.
class NodeCellAccessible : public QAccessibleInterface {
public:
    enum class Kind { selection, ipType, risk, drag };

    NodeCellAccessible(QAccessibleInterface *row, NodesTableList *list, qint64 id, Kind kind)
        : m_row(row)
        , m_list(list)
        , m_id(id)
        , m_kind(kind)
    { }

    // The interface can outlive both its node and the list, hence the QPointer and the fresh
    // lookup on each call.
    bool isValid() const override { return m_list && row() >= 0; }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_list ? m_list->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override { return m_row; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    void setText(QAccessible::Text, const QString &) override { }

    QAccessible::Role role() const override
    {
        switch (m_kind) {
        case Kind::selection:
            return QAccessible::CheckBox;
        case Kind::drag:
            return QAccessible::Grip;
        case Kind::ipType:
        case Kind::risk:
            break;
        }
        return QAccessible::StaticText;
    }

    QString text(QAccessible::Text t) const override
    {
        // Everything after this check may use table() without a null test, since a row was found
        // through it.
        const int at = row();
        if (at < 0) {
            return {};
        }
        const NodesTable *owner = table();
        const Node &node = owner->model()->visibleNode(at);
        // Answered before the name check, from the node id alone, so the key changes neither with
        // sorting nor with the language: the IP type cell of node 42 is always "node-ip-type-42".
        if (t == kAutomationKeyText) {
            switch (m_kind) {
            case Kind::selection:
                return QStringLiteral("node-selection-%1").arg(m_id);
            case Kind::ipType:
                return QStringLiteral("node-ip-type-%1").arg(m_id);
            case Kind::risk:
                return QStringLiteral("node-ip-risk-%1").arg(m_id);
            case Kind::drag:
                return QStringLiteral("node-drag-%1").arg(m_id);
            }
        }
        if (t != QAccessible::Name) {
            return {};
        }
        const QString language = DesktopLocaleScope::of(m_list);
        switch (m_kind) {
        case Kind::ipType:
            return AppI18n::pick(nodeIPTypeText(node.ipType), language);
        case Kind::risk:
            return AppI18n::pick(nodeIPRiskTooltip(nodeIPRiskForScore(node.riskScore)), language);
        case Kind::selection:
        case Kind::drag:
            break;
        }
        // The selection mark and the drag handle have no text of their own; the node's name tells
        // which row they belong to, and their role says what they are.
        return node.name;
    }

    QAccessible::State state() const override
    {
        const int at = row();
        QAccessible::State state = rowState(m_list, at);
        // The mark is both checkable and selectable, and both states mirror the table's selection,
        // so they cannot disagree.
        if (at >= 0 && m_kind == Kind::selection) {
            const bool selected = table()->model()->isSelected(m_id);
            state.checkable = true;
            state.checked = selected;
            state.selectable = true;
            state.selected = selected;
        }
        return state;
    }

    QRect rect() const override
    {
        const int at = row();
        return rowScreenRect(m_list, at, [this, at](const QRect &rowBox) {
            // The list already gives the handle's box in viewport coordinates, so it needs no
            // offset from the row.
            if (m_kind == Kind::drag) {
                return m_list->dragHandleRect(at);
            }
            const auto boxes = nodesColumnBoxes(rowBox.width(), table()->reorderable(), m_list->layoutDirection());
            const NodesColumn column = m_kind == Kind::ipType ? NodesColumn::ipType
                : m_kind == Kind::risk                        ? NodesColumn::risk
                                                              : NodesColumn::name;
            // The enum value is the array index, so NodesColumn and the boxes must keep the same
            // order.
            const QRectF box = boxes[static_cast<size_t>(column)];
            // Column boxes count from the row's left edge. With a row at 10, a box starting at
            // 120.6 and 80.9 wide becomes x 130, width 80; the fractions are cut off.
            return QRect(rowBox.left() + int(box.left()), rowBox.top(), int(box.width()), rowBox.height());
        });
    }

private:
    NodesTable *table() const { return tableOf(m_list); }
    int row() const { return rowOfNode(m_list, m_id); }

    // Not owned. The row deletes its cells in its destructor, so this pointer holds for as long as
    // the cell is used.
    QAccessibleInterface *m_row;
    QPointer<NodesTableList> m_list;
    qint64 m_id;
    Kind m_kind;
};

// One row: selectable, selected while the node is in the table's selection, focused while it is the
// keyboard's current row of a focused list.
class NodeRowAccessible : public QAccessibleInterface {
public:
    NodeRowAccessible(QAccessibleInterface *listNode, NodesTableList *list, qint64 id)
        : m_listNode(listNode)
        , m_list(list)
        , m_id(id)
    { }
    ~NodeRowAccessible() override
    {
        for (QAccessible::Id cell : m_cells) {
            // A zero id marks a cell that was never asked for, so there is nothing to delete.
            if (cell) {
                QAccessible::deleteAccessibleInterface(cell);
            }
        }
    }

    qint64 nodeId() const { return m_id; }
    bool isValid() const override { return m_list && row() >= 0; }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_list ? m_list->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override { return m_listNode; }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    void setText(QAccessible::Text, const QString &) override { }

    int childCount() const override
    {
        const NodesTable *owner = table();
        // The drag handle is the last kind, so a table without reordering just loses index 3 and
        // the other cells keep theirs.
        return owner && owner->reorderable() ? 4 : 3;
    }
    QAccessibleInterface *child(int index) const override
    {
        if (index < 0 || index >= childCount()) {
            return nullptr;
        }
        // Created on the first request and kept in its slot, so repeated calls return the same
        // interface.
        QAccessible::Id &cell = m_cells[size_t(index)];
        if (!cell) {
            static constexpr std::array<NodeCellAccessible::Kind, 4> kinds { NodeCellAccessible::Kind::selection,
                NodeCellAccessible::Kind::ipType, NodeCellAccessible::Kind::risk, NodeCellAccessible::Kind::drag };
            cell = QAccessible::registerAccessibleInterface(new NodeCellAccessible(
                const_cast<NodeRowAccessible *>(this), m_list.data(), m_id, kinds[size_t(index)]));
        }
        return QAccessible::accessibleInterface(cell);
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        for (int i = 0; i < childCount(); ++i) {
            // Compares only cells that already exist; a lookup creates none.
            if (m_cells[size_t(i)] && QAccessible::accessibleInterface(m_cells[size_t(i)]) == child) {
                return i;
            }
        }
        return -1;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        // The first cell containing the point wins; a point in the row but outside its cells gives
        // null.
        for (int i = 0; i < childCount(); ++i) {
            QAccessibleInterface *cell = child(i);
            if (cell && cell->rect().contains(x, y)) {
                return cell;
            }
        }
        return nullptr;
    }

    QString text(QAccessible::Text t) const override
    {
        const int at = row();
        if (at < 0) {
            return {};
        }
        if (t == kAutomationKeyText) {
            return QStringLiteral("node-row-%1").arg(m_id);
        }
        return t == QAccessible::Name ? table()->model()->visibleNode(at).name : QString();
    }

    QAccessible::State state() const override
    {
        const int at = row();
        QAccessible::State state = rowState(m_list, at);
        if (at >= 0) {
            state.selectable = true;
            state.selected = table()->model()->isSelected(m_id);
            state.focusable = true;
            // The same two conditions as the list's focusChild(), so both name the same row.
            state.focused = m_list->hasFocus() && m_list->currentIndex().row() == at;
        }
        return state;
    }

    QRect rect() const override { return rowScreenRect(m_list, row()); }

private:
    NodesTable *table() const { return tableOf(m_list); }
    int row() const { return rowOfNode(m_list, m_id); }

    QAccessibleInterface *m_listNode;
    QPointer<NodesTableList> m_list;
    qint64 m_id;
    // Ids by child index, 0 until the cell is created; filled by the const child().
    mutable std::array<QAccessible::Id, 4> m_cells {};
};

NodesListAccessible::~NodesListAccessible()
{
    // No QObject stands behind a row, so its interface does not go away with one and is deleted
    // here. Each row takes its cells along.
    for (const auto &[id, row] : m_rows) {
        QAccessible::deleteAccessibleInterface(row);
    }
}

QAccessibleInterface *NodesListAccessible::child(int index) const
{
    const NodesTable *owner = table();
    if (!owner || index < 0 || index >= owner->model()->visibleCount()) {
        return nullptr;
    }
    // Nodes that left the list leave with their row nodes, before the cache grows past the list.
    if (m_rows.size() > size_t(owner->model()->visibleCount()) + 64) {
        // With 10 visible rows the sweep starts at 75 cached ones; the slack of 64 keeps small
        // changes from causing a scan. The requested node is visible, so its row survives.
        for (auto it = m_rows.begin(); it != m_rows.end();) {
            if (owner->model()->rowOf(it->first) < 0) {
                QAccessible::deleteAccessibleInterface(it->second);
                it = m_rows.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The index only selects the node; the cache goes by id, so a re-sorted node keeps its
    // interface.
    const qint64 id = owner->model()->visibleNode(index).id;
    auto found = m_rows.find(id);
    if (found == m_rows.end()) {
        const QAccessible::Id row = QAccessible::registerAccessibleInterface(
            new NodeRowAccessible(const_cast<NodesListAccessible *>(this), list(), id));
        found = m_rows.emplace(id, row).first;
    }
    return QAccessible::accessibleInterface(found->second);
}

int NodesListAccessible::indexOfChild(const QAccessibleInterface *child) const
{
    // Null or a foreign interface fails the cast and gives -1. The position comes from the model,
    // so it is right after a re-sort as well.
    const auto *row = dynamic_cast<const NodeRowAccessible *>(child);
    const NodesTable *owner = table();
    return row && owner ? owner->model()->rowOf(row->nodeId()) : -1;
}

QAccessibleInterface *nodesTableFactory(const QString &className, QObject *object)
{
    // Qt passes the class name with its namespace. Null for other classes lets Qt go on to its
    // other factories.
    if (className == QLatin1String("vesk::NodesTableList")) {
        if (auto *list = qobject_cast<NodesTableList *>(object)) {
            return new NodesListAccessible(list);
        }
    }
    return nullptr;
}

} // namespace

void installNodesTableAccessibility()
{
    // The static initializer runs once, so further calls install nothing.
    static const bool installed = [] {
        QAccessible::installFactory(nodesTableFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

void notifyNodesTableFocus(NodesTableList *list, int row)
{
    // Without the focus check, a row change in an unfocused table would pull a screen reader away
    // from where the user is.
    if (!QAccessible::isActive() || row < 0 || !list->hasFocus()) {
        return;
    }
    QAccessibleEvent event(list, QAccessible::Focus);
    // Qt resolves this number through the list's child(), so it must be the row in the order shown
    // now.
    event.setChild(row);
    QAccessible::updateAccessibility(&event);
}

void notifyNodesTableSelection(NodesTableList *list)
{
    if (!QAccessible::isActive()) {
        return;
    }
    // One event covers the whole list and names no row. Readers then query the states, which come
    // from the model, so the selection must already be updated there.
    QAccessibleEvent event(list, QAccessible::SelectionWithin);
    QAccessible::updateAccessibility(&event);
}

} // namespace vesk
