#pragma once

#include "client/features/nodes/models/node.h"
#include "client/features/nodes/ui/nodes_table_model.h"

#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <vector>

class QLabel;
class QMenu;
class QTimer;

namespace vesk {

class ProviderContainer;
class NodesTable;

// What the owner of a table does with its nodes; the table never waits for these. Without `onEditNode`
// the table offers no editing (its third row button deletes); without `onReorder` rows cannot be dragged.
struct NodesTableActions {
    std::function<void(const Node &)> onUseNode;
    std::function<void(const Node &)> onTestNode;
    std::function<void(const Node &)> onDeleteNode;
    std::function<void(const Node &)> onEditNode;
    std::function<void(const std::vector<Node> &)> onPingNodes;
    std::function<void(const std::vector<Node> &)> onConnectionNodes;
    std::function<void(const std::vector<Node> &)> onDeleteNodes;
    std::function<void(const std::vector<qint64> &)> onReorder;
};

struct NodesTableOptions {
    bool embedded = false; // inside another card: no border, square corners, own fixed height
    std::optional<int> height; // the fixed height of an embedded table's list
    bool fill = false; // the list takes the remaining height and scrolls
    bool startSortedByConnection = false;
};

// The column boxes of one row (and of the header) at a width: drag handle (empty without reordering),
// name, region, protocol, server, IP type, risk, ping, connection, signal, status, actions.
enum class NodesColumn {
    drag,
    name,
    region,
    protocol,
    server,
    ipType,
    risk,
    ping,
    connection,
    signal,
    status,
    actions
};
// In a right-to-left language the columns run from the right edge, the drag handle first. The flex shares are the
// least widths: a narrow column grows to the width its header and its widest cell need in `language` (the active
// language when empty) and font, taken from the name and server columns. `shownRegionWidth`, the widest region
// name of the nodes shown, widens the region column further, but only into what the other narrow columns and the
// server column have beyond their own needs: a rare long name never narrows the names.
std::array<QRectF, 12> nodesColumnBoxes(qreal width, bool withDrag, Qt::LayoutDirection direction = Qt::LeftToRight,
    const QString &language = {}, qreal shownRegionWidth = 0);

// The list of a nodes table: one painted row per visible node (no widget per row), the row buttons,
// selection by mouse and keyboard, the context menu and drag reordering. Owned by its NodesTable.
class NodesTableList : public QListView {
    Q_OBJECT
public:
    explicit NodesTableList(NodesTable *table);
    static constexpr int kRowHeight = 54;
    // The boxes of a row's three buttons (use, test, edit/delete) in viewport coordinates.
    std::array<QRect, 3> buttonRects(int row) const;
    QRect dragHandleRect(int row) const;
    std::optional<qint64> hoveredId() const { return m_hovered; }
    // The context menu while it is open, else null.
    QMenu *contextMenu() const { return m_menu; }
    // The node of the keyboard's current row, kept across re-sorts and new lists while it stays.
    std::optional<qint64> currentId() const { return m_currentId; }
    // The row button (0 use, 1 test, 2 edit or delete) the keyboard is on in the current row, or -1 for the row
    // itself. Left and Right move across the buttons in reading order, Enter or Space presses the one it is on.
    int focusedButton() const { return m_focusedButton; }
    // Follows the table's model: keeps the current row on its node when the model is reset.
    void followModel();
    void setCurrentRow(int row);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void leaveEvent(QEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void openContextMenu(int row, const QPoint &globalPos);
    // What a click on one of the row's buttons does (0 use, 1 test, 2 edit or delete).
    void pressButton(int row, int button);
    // Left and Right: the keyboard moves across the current row's buttons.
    bool moveAcrossButtons(QKeyEvent *event);
    // Arrow keys, Page Up/Down, Home and End: the current row moves and, unless Ctrl or Meta is held, becomes
    // the selection (Shift extends it from the anchor).
    bool moveCurrentRow(QKeyEvent *event);
    // What a double click on a row's cells does: edit, else use, unless the node is under test.
    void activateRow(int row);
    int dropIndexAt(const QPoint &pos) const;

    NodesTable *m_table;
    std::optional<qint64> m_hovered;
    int m_dragRow = -1;
    int m_dropIndex = -1;
    QPoint m_dragStart;
    QPointer<QMenu> m_menu;
    std::optional<qint64> m_currentId;
    int m_focusedButton = -1;
};

// The sortable, multi-select nodes table. It keeps view state only (sorts, selection, hover) and asks the
// owner for every change through its actions; the owner hands new lists back with setNodes(). Rebuilds on
// the current node, the core status and the node-test progress. GUI thread only.
class NodesTable : public QWidget {
    Q_OBJECT
public:
    NodesTable(ProviderContainer &container, NodesTableActions actions, NodesTableOptions options = {},
        QWidget *parent = nullptr);

    void setNodes(NodeListView nodes);
    void setNodes(std::vector<Node> nodes);
    void setTestingNodeIds(std::set<qint64> ids);
    void setListHeight(int height);
    // Shows the first rows (the current row goes back to the first).
    void scrollToTop();

    NodesTableModel *model() const { return m_model; }
    NodesTableList *list() const { return m_list; }
    const NodesTableActions &actions() const { return m_actions; }
    const std::set<qint64> &testingNodeIds() const { return m_testing; }
    bool isUnderTest(qint64 id) const { return m_testing.count(id) > 0; }
    bool testRunning() const;
    std::optional<qint64> currentNodeId() const;
    bool coreConnected() const;
    bool reorderable() const { return bool(m_actions.onReorder); }
    // The box of a node's row in the list's viewport coordinates (empty when it is not shown).
    QRect rowRect(qint64 id) const;
    // The height the list takes now.
    int listHeight() const;
    // The column boxes of the painted rows (and, lined up with them, of the header) in the list viewport's
    // coordinates, in the table's language and reading direction.
    std::array<QRectF, 12> columnBoxes() const;
    // The width of the widest region name among the table's nodes, in the table's language and cell font.
    qreal shownRegionWidth() const;
    bool showsEmptyView() const;

    // The actions of the table's own gestures (menu items, keys); each acts only while the table is shown.
    void useNode(const Node &node);
    void copySelected();

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applySizing();
    void retranslate();

    ProviderContainer &m_container;
    NodesTableActions m_actions;
    NodesTableOptions m_options;
    NodesTableModel *m_model;
    QWidget *m_header = nullptr;
    NodesTableList *m_list = nullptr;
    QWidget *m_empty;
    QLabel *m_emptyTitle;
    QLabel *m_emptyHint;
    std::set<qint64> m_testing;
    // shownRegionWidth() for the language it was measured in, until the nodes change.
    mutable std::optional<std::pair<QString, qreal>> m_regionWidth;
    bool m_paintedRunning = false; // whether the rows were last drawn while a test ran
    QTimer *m_spinner;
    friend class NodesTableList;
};

} // namespace vesk
