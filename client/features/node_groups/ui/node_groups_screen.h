#pragma once

#include "client/features/node_groups/models/node_group.h"

#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <vector>

class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace vesk {

class DesktopToolbar;
class ProviderContainer;

// One row of the groups table ("<group id>"): name, member count, strategy, the members' flags and the use,
// edit and delete buttons; the current group's row is tinted. Holds no state of its own.
class NodeGroupCard : public QWidget {
    Q_OBJECT
public:
    NodeGroupCard(const NodeGroup &group, const std::vector<Node> &nodes, bool isCurrent, std::function<void()> onUse,
        std::function<void()> onEdit, std::function<void()> onDelete, QWidget *parent = nullptr);

    bool isCurrent() const { return m_current; }
    // The country codes of the flag strip, in order.
    QStringList flagCodes() const;
    QString memberCountText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // The count starts its cell at the reading side, under its header: a number alone would read left to right
    // and sit against the strategy text on a right-to-left page.
    void alignMembers();

    bool m_current;
    QLabel *m_members;
    QWidget *m_flags;
};

// The page of "/node-groups": toolbar with the count, Refresh and New group; then loading, the load error with
// Retry, the empty state, or the groups table. Every change goes to the node-group list, the connection
// controller or the group dialog; the page keeps no records. GUI thread only.
class NodeGroupsScreen : public QWidget {
    Q_OBJECT
public:
    struct Navigation {
        std::function<void(const QString &)> go;
    };
    explicit NodeGroupsScreen(ProviderContainer &container, Navigation navigation = {}, QWidget *parent = nullptr);

    QString countText() const;
    // The row of a group, or null.
    NodeGroupCard *card(qint64 groupId) const;

    QCoro::Task<> useGroup(NodeGroup group);
    QCoro::Task<> confirmDelete(NodeGroup group);
    QCoro::Task<> openDialog(std::optional<NodeGroup> edit);
    QCoro::Task<> refresh();

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuild();
    void retranslate();

    ProviderContainer &m_container;
    Navigation m_navigation;
    DesktopToolbar *m_toolbar;
    QLabel *m_count;
    QStackedWidget *m_content;
    QLabel *m_errorText;
    QPushButton *m_retry;
    QLabel *m_emptyTitle;
    QLabel *m_emptyBody;
    QPushButton *m_emptyCreate;
    QWidget *m_header;
    QVBoxLayout *m_rows;
    std::vector<NodeGroupCard *> m_cards;
    class ToolbarButton *m_refresh;
    class ToolbarButton *m_create;
};

} // namespace vesk
