#pragma once

#include "client/features/nodes/models/node.h"
#include "client/features/nodes/models/node_subscription.h"
#include "client/features/nodes/ui/nodes_table.h"

#include <QAbstractButton>
#include <QScrollArea>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace vesk {

class ProviderContainer;
class SubscriptionConnectButton;
class SubscriptionSection;

// "Never updated", else the local time as "YYYY-MM-DD HH:mm".
QString subscriptionUpdatedText(const QWidget *context, const std::optional<QDateTime> &updatedAt);
// The height of every expanded section's table in a tab `available` px high (72 without any expanded).
int subscriptionTableHeight(int available, int sections, int expanded);

// What the subscriptions tab shows and what its buttons do; the page owns all of it.
struct SubscriptionsViewState {
    std::vector<NodeSubscription> subscriptions; // ordered
    NodeList nodes; // all nodes, unfiltered (shared, not copied)
    // The positions in `nodes` of the subscriptions' nodes by id, and per position whether the filter shows it.
    std::shared_ptr<const std::unordered_map<qint64, int>> positionsById;
    std::shared_ptr<const std::vector<char>> visible;
    std::map<qint64, bool> expanded;
    std::set<qint64> refreshingIds;
    std::set<qint64> testingIds;
    bool busy = false;
    std::set<qint64> testingNodeIds;
};

struct SubscriptionsViewActions {
    std::function<void(qint64)> onToggleExpanded;
    std::function<void(const NodeSubscription &)> onConnect;
    std::function<void(const NodeSubscription &)> onRefresh;
    std::function<void(const NodeSubscription &)> onTest;
    std::function<void(const NodeSubscription &)> onDelete;
    NodesTableActions nodeActions; // without edit and reorder
};

// The Subscriptions tab: one collapsible card per subscription ("subscription-section-<id>") with its
// nodes table, or "No subscriptions". Sections are kept per id, so a table keeps its sort and selection
// across updates. GUI thread only.
class SubscriptionsView : public QScrollArea {
    Q_OBJECT
public:
    SubscriptionsView(ProviderContainer &container, SubscriptionsViewActions actions, QWidget *parent = nullptr);
    void setState(SubscriptionsViewState state);
    SubscriptionSection *section(qint64 id) const;
    // Whether a section counts as expanded (its entry, else whether it is the first).
    bool isExpanded(qint64 id) const;
    // Every section's table back at its first row (after the filter changed).
    void scrollTablesToTop();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void layoutTables();
    ProviderContainer &m_container;
    SubscriptionsViewActions m_actions;
    SubscriptionsViewState m_state;
    QWidget *m_content;
    QVBoxLayout *m_column;
    QLabel *m_empty;
    std::map<qint64, SubscriptionSection *> m_sections;
};

class SubscriptionSection : public QFrame {
    Q_OBJECT
public:
    SubscriptionSection(ProviderContainer &container, const SubscriptionsViewActions &actions, QWidget *parent);
    void update(const NodeSubscription &subscription, NodeListView nodes, int nodeCount, bool expanded,
        bool refreshing, bool testing, bool busy, const std::set<qint64> &testingNodeIds);
    void setTableHeight(int height);
    NodesTable *table() const { return m_table; }
    QString detailText() const;

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    ProviderContainer &m_container;
    SubscriptionsViewActions m_actions;
    NodeSubscription m_subscription;
    QLabel *m_chevron;
    QLabel *m_name;
    QLabel *m_detail;
    SubscriptionConnectButton *m_connect;
    QToolButton *m_refresh;
    QToolButton *m_test;
    QToolButton *m_delete;
    QLabel *m_refreshSpinner;
    QLabel *m_testSpinner;
    QWidget *m_divider;
    NodesTable *m_table;
};

} // namespace vesk
