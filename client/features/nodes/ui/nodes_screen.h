#pragma once

#include "client/features/nodes/models/node.h"
#include "client/features/nodes/models/node_subscription.h"
#include "client/features/nodes/state/nodes_providers.h"

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTabBar;

namespace vesk {

class AddNodeMenu;
class NodesTable;
class ProviderContainer;
class SidebarFreeImportBanner;
class SubscriptionsView;
class ToolbarButton;

// The page of "/nodes": toolbar with counts, test all, import subscription and add node; the test progress;
// the search box and its chips; the "My nodes" and "Subscriptions" tabs; every node and subscription action
// with its snack-bar texts. It keeps no records: everything comes from the providers. GUI thread only.
class NodesScreen : public QWidget {
    Q_OBJECT
public:
    struct Navigation {
        std::function<QString()> location; // the current location with its query
        std::function<void(const QString &)> go;
    };
    explicit NodesScreen(ProviderContainer &container, Navigation navigation = {}, QWidget *parent = nullptr);
    ~NodesScreen() override;

    NodesTable *myNodesTable() const { return m_table; }
    SubscriptionsView *subscriptionsView() const { return m_subscriptions; }
    SidebarFreeImportBanner *sidebarImportBanner() const { return m_banner; }
    // The subscriptions in the order the Subscriptions tab lists them.
    std::vector<NodeSubscription> orderedSubscriptions() const;
    int currentTab() const;
    QString countsText() const;
    QString footerText() const;

    // The page's actions (the tables' and sections' callbacks).
    QCoro::Task<> useNode(Node node);
    QCoro::Task<> testAll();
    QCoro::Task<> testNode(Node node);
    QCoro::Task<> testSelected(std::vector<Node> nodes, bool ping);
    QCoro::Task<> deleteNodes(std::vector<Node> nodes);
    QCoro::Task<> reorder(std::vector<qint64> ids);
    QCoro::Task<> refreshSubscription(NodeSubscription subscription);
    QCoro::Task<> testSubscription(NodeSubscription subscription);
    QCoro::Task<> deleteSubscription(NodeSubscription subscription);
    void connectSubscription(const NodeSubscription &subscription);

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void buildUnavailable(const QString &message);
    void rebuild();
    // The test's progress alone: the bar moves hundreds of times in a test of thousands of nodes, and the list
    // stays as it is until the test starts, ends or writes results.
    void showProgress();
    void retranslate();
    void applyFilterChip(int chip);
    void consumeSidebarImport();
    void consumeSubscriptionTest();
    QCoro::Task<> testRequestedSubscription(qint64 id);
    bool testRunning() const;
    bool busy() const;
    void snack(const QString &text);
    void failure(const QString &enCaption, const QString &zhCaption, const std::exception_ptr &error);

    ProviderContainer &m_container;
    Navigation m_navigation;
    std::map<qint64, bool> m_expanded;
    std::set<qint64> m_refreshing;
    std::set<qint64> m_testingSubscriptions;
    std::set<qint64> m_testingNodes;
    std::optional<qint64> m_pinned;
    std::set<qint64> m_sidebarImported;
    std::optional<NodesFilter> m_shownFilter;
    bool m_openSubscriptionsTab = false;
    quint64 m_shownVersion = 0; // the node list's state version the page last drew
    // What the page draws of one node list, made once per list and set of subscription nodes: which nodes
    // belong to a subscription (by position), the counts, and the members' positions by id.
    struct ListFacts {
        NodeList list;
        std::vector<char> member;
        int online = 0;
        int ownTotal = 0;
        std::shared_ptr<const std::unordered_map<qint64, int>> memberPositions;
    };
    ListFacts m_facts;
    bool m_factsStale = true;
    quint64 m_factsVersion = 0;
    // The filtered list and facts the "My nodes" table was last given, and the members the filter shows.
    NodeListView m_shownFiltered;
    quint64 m_shownFactsVersion = 0;
    std::shared_ptr<const std::vector<char>> m_visibleMembers;
    bool m_shownRunning = false; // whether the page was last rebuilt while a test ran
    bool m_progressQueued = false; // the progress is drawn on the next turn

    QLabel *m_counts = nullptr;
    ToolbarButton *m_testAll = nullptr;
    ToolbarButton *m_importSubscription = nullptr;
    AddNodeMenu *m_addNode = nullptr;
    QWidget *m_progressRow = nullptr;
    QLabel *m_progressTitle = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_progressText = nullptr;
    QStackedWidget *m_content = nullptr;
    QWidget *m_loading = nullptr;
    QWidget *m_error = nullptr;
    QLabel *m_errorTitle = nullptr;
    QLabel *m_errorMessage = nullptr;
    QPushButton *m_retry = nullptr;
    QLineEdit *m_search = nullptr;
    std::vector<QPushButton *> m_chips;
    QTabBar *m_tabs = nullptr;
    QStackedWidget *m_tabPages = nullptr;
    NodesTable *m_table = nullptr;
    QLabel *m_footer = nullptr;
    SubscriptionsView *m_subscriptions = nullptr;
    SidebarFreeImportBanner *m_banner = nullptr;
    class DesktopToolbar *m_toolbar = nullptr;
};

} // namespace vesk
