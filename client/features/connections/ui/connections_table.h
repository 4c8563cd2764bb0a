#pragma once

#include "client/features/connections/connection.h"
#include "client/features/connections/ui/connections_table_model.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QKeyEvent;
class QListView;

namespace vesk {

class OverflowTooltipText;
class ProcessIconSource;

namespace detail {
class ConnectionsRowDelegate;
class ConnectionsEmptyState;
} // namespace detail

// Where each column sits in a row `width` pixels wide: the flex columns share what the 16-pixel side
// paddings and the fixed 20-pixel close slot leave, by their weights. Right to left the row is mirrored.
// `ruleWidth` is what the rule column needs for the widest rule tag of the rows shown: a narrower rule column
// grows to it, the room given by the four columns that cut their texts and tell them in a tooltip (process,
// target, target IP, node), in proportion to their weights and at most a quarter of their width.
QRect connectionsColumnBox(int width, ConnectionsColumn column, int top = 0, int height = 0,
    Qt::LayoutDirection direction = Qt::LeftToRight, int ruleWidth = 0);
// The rule column's width that shows `rule` whole in its tag.
int connectionsRuleColumnNeed(const QString &rule);

// A sortable header cell of a traffic column: its text and sort icon aligned right, blue while it is the
// sorted column (with the direction's icon), else a neutral sortable icon. GUI thread only.
class TrafficHeaderButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit TrafficHeaderButton(QWidget *parent = nullptr);

    // `active`: this column is sorted; `ascending` then picks the icon.
    void setSortState(bool active, bool ascending);
    bool isSortActive() const { return m_active; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateTooltip();

    bool m_active = false;
    bool m_ascending = false;
};

// The table of live connections ("connections-table"): a header row, then every connection of the list it is
// given (or the empty state), never scrolling by itself; the page scrolls it. At least 800 pixels wide. It
// keeps only the chosen sort (by download or upload; "connections-sort-download", "connections-sort-upload")
// and which row the mouse is over; a hovered row shows a close button that starts `onClose` without waiting
// for it. Rows are keyed by connection id, so hover survives refreshes and re-sorts. From the keyboard the rows
// take the focus: the arrows, Page Up/Down, Home and End move the marked row (drawn and closable as the hovered
// one, and kept in view of the page), Delete closes its connection. Right to left the table is mirrored.
// GUI thread only.
class ConnectionsTable : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinWidth = 800;
    static constexpr int kHeaderHeight = 36;
    static constexpr int kRowHeight = 44;

    using CloseAction = std::function<void(const Connection &)>;

    ConnectionsTable(std::shared_ptr<const ProcessIconSource> icons, CloseAction onClose, QWidget *parent = nullptr);
    ~ConnectionsTable() override;

    void setConnections(std::vector<Connection> connections);
    // Repaints the rows so their ages follow the clock.
    void refreshAges();

    const ConnectionsTableModel &model() const { return *m_model; }
    QListView *rowsView() const { return m_view; }
    std::optional<QString> hoveredId() const { return m_hoveredId; }
    // Where the close button of a shown row sits, in the rows view's viewport.
    QRect closeButtonRect(int row) const;
    // The icon file a row's process shows (empty: the neutral application glyph).
    QString iconFileFor(const Connection &connection) const;
    bool showsEmptyState() const;
    // Texts in the language in force for the table (its page calls it when it lands under another scope).
    void retranslate();
    // What the rule column needs for the widest rule of the rows shown (see connectionsColumnBox).
    int ruleWidth() const { return m_ruleWidth; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class detail::ConnectionsRowDelegate;

    void layoutHeader();
    void updateHeights();
    void updateSortHeaders();
    void setHovered(const std::optional<QString> &id);
    // Handles a key of the rows view; true when it was one of the table's.
    bool rowKey(QKeyEvent *event);
    int rowAt(const QPoint &viewportPos) const;
    QString tooltipAt(const QPoint &viewportPos) const;

    std::shared_ptr<const ProcessIconSource> m_icons;
    CloseAction m_onClose;
    ConnectionsTableModel *m_model;
    QWidget *m_header;
    std::vector<OverflowTooltipText *> m_headerTexts; // columns 1 to 7 and 10, in order
    TrafficHeaderButton *m_sortDownload;
    TrafficHeaderButton *m_sortUpload;
    QListView *m_view;
    detail::ConnectionsRowDelegate *m_delegate;
    detail::ConnectionsEmptyState *m_empty;
    std::optional<QString> m_hoveredId;
    int m_ruleWidth = 0;
};

} // namespace vesk
