#pragma once

#include "client/features/node_groups/models/node_group.h"

#include <QAbstractListModel>
#include <QFrame>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QListView;
class QStackedWidget;

namespace vesk {

// One line of the member list: a section header, a node of a section, or the stand-in of a subscription
// section that lists no node.
struct NodeGroupMemberRow {
    enum class Kind { section, node, emptySubscription };
    Kind kind = Kind::node;
    int section = 0; // index into the sections
    Node node; // kind node
    QString key; // "node-group-source-…", "node-group-member-…" or "node-group-subscription-test-…"
};

// The flat rows of the member sections, in list order. Emits nothing of its own; reset on every change.
class NodeGroupMemberModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { KeyRole = Qt::UserRole + 1 };
    using QAbstractListModel::QAbstractListModel;

    void reset(std::vector<NodeGroupMemberSection> sections, std::vector<qint64> selection, bool enabled);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    const std::vector<NodeGroupMemberRow> &rows() const { return m_rows; }
    const std::vector<NodeGroupMemberSection> &sections() const { return m_sections; }
    bool selected(qint64 id) const;
    // Selected and listed nodes of a section.
    int selectedIn(int section) const;
    bool enabled() const { return m_enabled; }
    int rowOf(const QString &key) const;

private:
    std::vector<NodeGroupMemberSection> m_sections;
    std::vector<qint64> m_selection;
    std::vector<NodeGroupMemberRow> m_rows;
    bool m_enabled = true;
};

// The box of the group dialog's candidate members ("node-group-member-list"): the hint when there are no
// sections, else the scrolling list ("node-group-member-scroll") with section headers (tri-state boxes),
// node rows (box, flag, name, server, latencies) and the test buttons of subscriptions without passing nodes.
// A model with a painting delegate, so that subscriptions of thousands of nodes scroll freely; rows are mirrored
// right to left. From the keyboard the arrows and Page Up/Down move the current row and Space or Enter acts on
// it as a click does. GUI thread only.
class NodeGroupMemberList : public QFrame {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(qint64)> toggleNode;
        std::function<void(int)> toggleSection;
        std::function<void(qint64)> testSubscription;
    };
    explicit NodeGroupMemberList(Actions actions, QWidget *parent = nullptr);

    void setContent(std::vector<NodeGroupMemberSection> sections, std::vector<qint64> selection, bool enabled);
    NodeGroupMemberModel *model() const { return m_model; }
    QListView *view() const { return m_view; }
    // The row of `key` in view coordinates (scrolled into view first), or an empty rectangle; a section's
    // check box ("node-group-source-select-" and the subscription id or "mine") gives the box itself.
    QRect rowRect(const QString &key) const;
    // What a click on the row of `key` does, as the user's click would.
    void activate(const QString &key);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void activateRow(int row);

    Actions m_actions;
    NodeGroupMemberModel *m_model;
    QStackedWidget *m_stack;
    QLabel *m_empty;
    QListView *m_view;
    QPoint m_pressedAt; // in viewport coordinates: a section toggles only from its box
};

} // namespace vesk
