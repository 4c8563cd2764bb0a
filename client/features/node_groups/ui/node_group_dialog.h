#pragma once

#include "client/features/node_groups/models/node_group.h"

#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace vesk {

class BusyIndicator;
class DesktopDropdownCore;
template<typename T> class DesktopDropdown;
class NodeGroupMemberList;
class ProviderContainer;

// The dialog that creates a node group or edits one ("node-group-dialog"): name, strategy with its
// description, members by source (own nodes, then each subscription's nodes that passed the connection
// test) with tri-state section boxes, sort, select/deselect all, the three advanced settings, and submit
// through the node-group list. It follows the node and subscription lists while open; selected ids that are
// not listed are kept but neither counted nor saved. GUI thread only.
class NodeGroupDialog : public QWidget {
    Q_OBJECT
public:
    struct Navigation {
        std::function<void(const QString &)> go; // the router's navigation
    };
    NodeGroupDialog(
        ProviderContainer &container, std::optional<NodeGroup> edit, Navigation navigation, QWidget *parent = nullptr);

    QString errorText() const { return m_error; }
    bool saving() const { return m_saving; }
    NodeGroupStrategy strategy() const { return m_strategy; }
    NodeGroupMemberSort memberSort() const { return m_memberSort; }
    // The selected ids that are listed now, in the order they were picked.
    std::vector<qint64> visibleSelection() const;
    NodeGroupMemberList *memberList() const { return m_members; }

    void setStrategy(NodeGroupStrategy strategy);
    void setMemberSort(NodeGroupMemberSort sort);
    void toggleNode(qint64 id);
    void toggleSection(int section);
    void toggleAll();
    void testSubscription(qint64 subscriptionId);
    QCoro::Task<> submit();

    QSize sizeHint() const override;

signals:
    void closeRequested();

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    std::vector<NodeGroupMemberSection> sections() const;
    std::vector<qint64> visibleIds(const std::vector<NodeGroupMemberSection> &sections) const;
    bool nodesReady() const;
    void rebuild();
    void retranslate();

    ProviderContainer &m_container;
    std::optional<NodeGroup> m_edit;
    Navigation m_navigation;
    NodeGroupStrategy m_strategy = NodeGroupStrategy::leastPing;
    std::vector<qint64> m_selectedIds;
    NodeGroupMemberSort m_memberSort = NodeGroupMemberSort::proxy;
    bool m_advancedOpen = false;
    bool m_saving = false;
    QString m_error;
    bool m_allVisibleSelected = false;

    QLabel *m_title;
    QLabel *m_nameLabel;
    QLineEdit *m_name;
    QLabel *m_strategyLabel;
    DesktopDropdown<NodeGroupStrategy> *m_strategyField;
    QLabel *m_description;
    QLabel *m_membersLabel;
    QLabel *m_selectionCount;
    DesktopDropdown<NodeGroupMemberSort> *m_sortField;
    QPushButton *m_selectAll;
    QStackedWidget *m_memberArea;
    QLabel *m_loadFailed;
    NodeGroupMemberList *m_members;
    QPushButton *m_advancedToggle;
    QWidget *m_advanced;
    QLabel *m_urlLabel;
    QLineEdit *m_url;
    QLabel *m_intervalLabel;
    QLineEdit *m_interval;
    QWidget *m_toleranceBox;
    QLabel *m_toleranceLabel;
    QLineEdit *m_tolerance;
    QLabel *m_errorLabel;
    QPushButton *m_cancel;
    QPushButton *m_submit;
    BusyIndicator *m_submitBusy = nullptr;
    QPushButton *m_close;
};

// Opens the dialog (to create a group without `edit`) over a darkening barrier; completes when it closes.
QCoro::Task<> showNodeGroupDialog(ProviderContainer &container, QWidget *context,
    std::optional<NodeGroup> edit = std::nullopt, NodeGroupDialog::Navigation navigation = {});

} // namespace vesk
