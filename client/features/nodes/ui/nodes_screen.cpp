/*
 * Builds the nodes page: toolbar, import banner, test progress row and a stack that shows a
 * loading icon, an error or the two tabs for own and subscription nodes. The data lives in
 * notifiers read from the container; their change signals lead to rebuild(), which derives lists,
 * counts and flags and pushes them into the child widgets. User actions run as coroutines that
 * typically mark ids as busy, redraw, await a notifier, then unmark and redraw. The page can be
 * destroyed during such a wait, so code after an await checks a QPointer before touching members.
 * Requests handed over by other parts are taken in queued calls.
 */
#include "client/features/nodes/ui/nodes_screen.h"
#include "client/features/nodes/ui/import_subscription_dialog.h"
#include "client/features/nodes/ui/node_parameter_dialog.h"
#include "client/features/nodes/ui/sidebar_free_import_banner.h"

#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"
#include "client/features/connect/controller/desktop_connection_controller.h"
#include "client/features/connect/subscription/subscription_connection_progress.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/store/nodes_service.h"
#include "client/features/nodes/ui/add_node_menu.h"
#include "client/features/nodes/ui/nodes_table.h"
#include "client/features/nodes/ui/page_feedback.h"
#include "client/features/nodes/ui/subscriptions_view.h"
#include "client/features/subscriptions/free/free_subscription_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/toolbar/desktop_toolbar.h"
#include "client/ui/toolbar/toolbar_button.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <QCoro/QCoroTimer>

#include <cmath>

namespace vesk {

namespace {

// The widget is the context the language is resolved through. The literals are decoded as UTF-8,
// which the Chinese text needs.
QString pair(const QWidget *context, const char *en, const char *zh)
{
    return vesk::tr(context, QString::fromUtf8(en), QString::fromUtf8(zh));
}

} // namespace

// When the providers cannot be read, the constructor stops after buildUnavailable() and none of
// the widgets and connections below exist. The null checks on m_table, m_tabs, m_counts and
// m_footer in the other methods cover that state.
NodesScreen::NodesScreen(ProviderContainer &container, Navigation navigation, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_navigation(std::move(navigation))
{
    setObjectName(QStringLiteral("page-nodes"));
    // The page stands on the node store and the core bridge; when they cannot be had, it says so instead
    // of failing the navigation.
    try {
        // The results are dropped on purpose: the reads are made here so that a provider that
        // throws does so before any widget is built.
        m_container.read(nodesProvider);
        m_container.read(subscriptionsProvider);
    } catch (...) {
        buildUnavailable(fullErrorText(std::current_exception()));
        return;
    }
    QPointer<NodesScreen> self(this);
    // QCoro tasks start running when they are called, so by the time a task gets here it has
    // already run to its first suspension. The page is only the context of the completion
    // callback; its destruction does not stop the task, which is why the coroutines check their
    // own QPointer.
    const auto run = [self](QCoro::Task<> task) {
        if (self) {
            QCoro::connect(std::move(task), self.data(), [] {});
        }
    };

    m_counts = new QLabel;
    m_counts->setObjectName(QStringLiteral("nodes-counts"));
    m_counts->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
    // The label stays empty here and is set by showProgress(), because it switches between "Test
    // all" and "Testing".
    m_testAll = new ToolbarButton(
        QString(), [this, run] { run(testAll()); }, AppGlyph::refresh);
    m_testAll->setObjectName(QStringLiteral("nodes-test-all"));
    m_importSubscription = new ToolbarButton(
        QString(),
        [this, run] {
            // "Connect subscription" in the dialog's free tab then goes to the dashboard, as from anywhere else.
            run(showImportSubscriptionDialog(m_container, this, false, false, { m_navigation.go }));
        },
        AppGlyph::add);
    m_importSubscription->setObjectName(QStringLiteral("nodes-import-subscription"));
    m_addNode = new AddNodeMenu(container);
    m_toolbar = new DesktopToolbar(QString(), nullptr, { m_counts, m_testAll, m_importSubscription, m_addNode });

    // Test progress.
    m_progressRow = new QWidget;
    m_progressRow->setObjectName(QStringLiteral("nodes-test-progress"));
    auto *progressLine = new QHBoxLayout(m_progressRow);
    progressLine->setContentsMargins(20, 8, 20, 0);
    progressLine->setSpacing(10);
    auto *progressIcon = new QLabel;
    progressIcon->setPixmap(AppIcons::pixmap(QStringLiteral("activity"), QColor::fromRgba(0xFF60A5FA), 14));
    m_progressTitle = new QLabel;
    m_progressTitle->setStyleSheet(QStringLiteral("color: #E8EDF5; font-size: 12px;"));
    m_progress = new QProgressBar;
    m_progress->setTextVisible(false);
    // A thousand steps let the bar move in tenths of a percent, finer than the whole percent in
    // the text beside it.
    m_progress->setRange(0, 1000);
    m_progress->setFixedHeight(6);
    m_progress->setStyleSheet(
        QStringLiteral("QProgressBar { background: rgba(255,255,255,20); border: none; border-radius: 3px; }"
                       " QProgressBar::chunk { background: #3B82F6; border-radius: 3px; }"));
    m_progressText = new QLabel;
    m_progressText->setObjectName(QStringLiteral("nodes-test-progress-text"));
    m_progressText->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
    progressLine->addWidget(progressIcon);
    progressLine->addWidget(m_progressTitle);
    progressLine->addWidget(m_progress, 1);
    progressLine->addWidget(m_progressText);

    // Loading and error states.
    m_loading = new QLabel;
    m_loading->setObjectName(QStringLiteral("nodes-loading"));
    static_cast<QLabel *>(m_loading)->setPixmap(
        AppIcons::pixmap(QStringLiteral("loader-2"), QColor::fromRgba(0xFF60A5FA), 24));
    static_cast<QLabel *>(m_loading)->setAlignment(Qt::AlignCenter);
    m_error = new QWidget;
    m_error->setObjectName(QStringLiteral("nodes-error"));
    auto *errorColumn = new QVBoxLayout(m_error);
    errorColumn->addStretch(1);
    auto *alert = new QLabel;
    alert->setPixmap(AppIcons::pixmap(QStringLiteral("alert-circle"), QColor::fromRgba(0xFFEF4444), 32));
    alert->setAlignment(Qt::AlignCenter);
    m_errorTitle = new QLabel;
    m_errorTitle->setAlignment(Qt::AlignCenter);
    m_errorTitle->setStyleSheet(QStringLiteral("color: #E8EDF5; font-size: 14px; font-weight: 600;"));
    m_errorMessage = new QLabel;
    m_errorMessage->setAlignment(Qt::AlignCenter);
    m_errorMessage->setWordWrap(true);
    m_errorMessage->setMaximumWidth(320);
    m_errorMessage->setStyleSheet(QStringLiteral("color: #8A94A8;"));
    m_retry = new QPushButton;
    m_retry->setObjectName(QStringLiteral("nodes-retry"));
    errorColumn->addWidget(alert);
    errorColumn->addWidget(m_errorTitle);
    errorColumn->addWidget(m_errorMessage, 0, Qt::AlignHCenter);
    errorColumn->addWidget(m_retry, 0, Qt::AlignHCenter);
    errorColumn->addStretch(1);
    connect(m_retry, &QPushButton::clicked, this, [this, run] {
        // A failed retry shows again as the error state; the failure itself is caught here.
        std::shared_ptr<NodesNotifier> nodes = m_container.read(nodesProvider);
        // The notifier is passed as a parameter, not captured: parameters are copied into the
        // coroutine frame, while the captures of this temporary lambda would be gone after the
        // first suspension.
        run([](std::shared_ptr<NodesNotifier> nodes) -> QCoro::Task<> {
            try {
                co_await nodes->refresh();
            } catch (...) { }
        }(nodes));
    });

    // Filter row.
    auto *tabbed = new QWidget;
    auto *tabColumn = new QVBoxLayout(tabbed);
    tabColumn->setContentsMargins(20, 12, 20, 12);
    tabColumn->setSpacing(10);
    auto *filterRow = new QHBoxLayout;
    filterRow->setSpacing(8);
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("nodes-search"));
    m_search->addAction(
        AppIcons::icon(QStringLiteral("search"), AppPalette::color(AppPalette::textMuted)), QLineEdit::LeadingPosition);
    m_search->setClearButtonEnabled(true);
    // The shared filter keeps its query across visits; the box shows it.
    m_search->setText(m_container.read(nodesFilterProvider)->value().query);
    filterRow->addWidget(m_search, 1);
    // The position in this list is the chip's identity. applyFilterChip(), the labels in
    // retranslate() and the selected flags in rebuild() use the same six positions, so adding or
    // moving a chip means changing all of them together.
    const QStringList chipKeys { QStringLiteral("all"), QStringLiteral("idc"), QStringLiteral("res"),
        QStringLiteral("vless"), QStringLiteral("trojan"), QStringLiteral("hy2") };
    for (int i = 0; i < chipKeys.size(); ++i) {
        auto *chip = new QPushButton;
        chip->setObjectName(QStringLiteral("nodes-chip-") + chipKeys[i]);
        chip->setProperty("variant", QStringLiteral("outlined"));
        chip->setCursor(Qt::PointingHandCursor);
        connect(chip, &QPushButton::clicked, this, [this, i] { applyFilterChip(i); });
        m_chips.push_back(chip);
        filterRow->addWidget(chip);
    }
    tabColumn->addLayout(filterRow);
    // Connected only after the box was filled from the stored filter, so restoring the query on a
    // new visit does not write the filter back. From here on an edit goes to the shared filter,
    // whose change signal brings the page to rebuild().
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        auto filter = m_container.read(nodesFilterProvider);
        filter->setValue(filter->value().copyWith({ .query = text }));
    });

    m_tabs = new QTabBar;
    m_tabs->setObjectName(QStringLiteral("nodes-tabs"));
    m_tabs->addTab(QString());
    m_tabs->addTab(QString());
    m_tabs->setExpanding(false);
    m_tabs->setDrawBase(false);
    tabColumn->addWidget(m_tabs);
    m_tabPages = new QStackedWidget;
    tabColumn->addWidget(m_tabPages, 1);

    NodesTableActions actions;
    actions.onUseNode = [this, run](const Node &node) { run(useNode(node)); };
    actions.onTestNode = [this, run](const Node &node) { run(testNode(node)); };
    actions.onDeleteNode = [this, run](const Node &node) { run(deleteNodes({ node })); };
    actions.onPingNodes = [this, run](const std::vector<Node> &nodes) { run(testSelected(nodes, true)); };
    actions.onConnectionNodes = [this, run](const std::vector<Node> &nodes) { run(testSelected(nodes, false)); };
    actions.onDeleteNodes = [this, run](const std::vector<Node> &nodes) { run(deleteNodes(nodes)); };
    actions.onEditNode = [this, run](const Node &node) { run(showEditNodeDialog(m_container, this, node)); };
    // Only the table of own nodes gets the reorder action; the copy taken before it is set goes to
    // the tables of the subscriptions view.
    NodesTableActions mine = actions;
    mine.onReorder = [this, run](const std::vector<qint64> &ids) { run(reorder(ids)); };

    auto *myPage = new QWidget;
    auto *myColumn = new QVBoxLayout(myPage);
    myColumn->setContentsMargins(0, 0, 0, 0);
    myColumn->setSpacing(12);
    NodesTableOptions options;
    options.fill = true;
    m_table = new NodesTable(container, mine, options);
    m_table->setObjectName(QStringLiteral("nodes-my-table"));
    myColumn->addWidget(m_table, 1);
    m_footer = new QLabel;
    m_footer->setObjectName(QStringLiteral("nodes-footer"));
    m_footer->setStyleSheet(QStringLiteral("color: #78839A; font-size: 12px;"));
    myColumn->addWidget(m_footer);
    m_tabPages->addWidget(myPage);

    SubscriptionsViewActions subscriptionActions;
    subscriptionActions.nodeActions = actions;
    subscriptionActions.onToggleExpanded = [this](qint64 id) {
        const auto ordered = orderedSubscriptions();
        const auto found = m_expanded.find(id);
        // A subscription without an entry in m_expanded counts as open only when it is listed
        // first. With 7 and 9 listed and no entries, toggling 7 stores false and closes it, while
        // toggling 9 stores true and opens it.
        const bool current = found != m_expanded.end() ? found->second : (!ordered.empty() && ordered.front().id == id);
        m_expanded[id] = !current;
        rebuild();
    };
    subscriptionActions.onConnect = [this](const NodeSubscription &subscription) { connectSubscription(subscription); };
    subscriptionActions.onRefresh = [this, run](const NodeSubscription &s) { run(refreshSubscription(s)); };
    subscriptionActions.onTest = [this, run](const NodeSubscription &s) { run(testSubscription(s)); };
    subscriptionActions.onDelete = [this, run](const NodeSubscription &s) { run(deleteSubscription(s)); };
    m_subscriptions = new SubscriptionsView(container, subscriptionActions);
    m_tabPages->addWidget(m_subscriptions);
    // Tab index and page index are used as the same number, so the pages must be added in tab
    // order: own nodes at 0, subscriptions at 1.
    connect(m_tabs, &QTabBar::currentChanged, m_tabPages, &QStackedWidget::setCurrentIndex);

    // rebuild() picks the error and the tabs by the literal indexes 1 and 2, so the order of these
    // three widgets must not change.
    m_content = new QStackedWidget;
    m_content->addWidget(m_loading);
    m_content->addWidget(m_error);
    m_content->addWidget(tabbed);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_toolbar);
    // The banner hands over only an id, which is looked up in the current list at the time of the
    // call. An id that is no longer there does nothing.
    m_banner = new SidebarFreeImportBanner(m_container, [this](qint64 id) {
        for (const NodeSubscription &subscription : m_container.read(subscriptionsProvider)->subscriptions()) {
            if (subscription.id == id) {
                connectSubscription(subscription);
                return;
            }
        }
    });
    auto *bannerRow = new QHBoxLayout;
    bannerRow->setContentsMargins(20, 8, 20, 0);
    bannerRow->addWidget(m_banner);
    column->addLayout(bannerRow);
    column->addWidget(m_progressRow);
    column->addWidget(m_content, 1);

    // The start tab comes from the query part of the location: "/nodes?tab=subscriptions" leaves
    // "tab=subscriptions" after the question mark and selects index 1. Without a location callback
    // or a query the first tab stays.
    const QString location = m_navigation.location ? m_navigation.location() : QString();
    const int query = location.indexOf(QLatin1Char('?'));
    if (query >= 0
        && QUrlQuery(location.mid(query + 1)).queryItemValue(QStringLiteral("tab")) == QLatin1String("subscriptions")) {
        m_tabs->setCurrentIndex(1);
    }

    // A new list reaches the page first through the filtered list (made from it before the page hears of it),
    // then through the list itself: with thousands of nodes it is drawn once.
    NodesNotifier *nodes = m_container.read(nodesProvider).get();
    // rebuild() stores the version it drew in m_shownVersion. If the filtered list has already
    // caused a redraw for this version, the numbers match and the second redraw is skipped.
    connect(nodes, &Notifier::changed, this, [this, nodes] {
        if (nodes->stateVersion() != m_shownVersion) {
            rebuild();
        }
    });
    // Must stay ahead of the loop below, which connects the same notifier to rebuild(): Qt calls
    // slots in the order they were connected, so the flag is set before the redraw that has to see
    // it.
    connect(m_container.read(subscriptionNodeIdsProvider).get(), &Notifier::changed, this, [this] { m_factsStale = true; });
    for (Notifier *source : std::initializer_list<Notifier *> { m_container.read(filteredNodesProvider).get(),
             m_container.read(nodesFilterProvider).get(), m_container.read(subscriptionsProvider).get(),
             m_container.read(subscriptionNodeIdsProvider).get(),
             m_container.read(subscriptionConnectionProgressProvider).get() }) {
        connect(source, &Notifier::changed, this, &NodesScreen::rebuild);
    }
    // m_shownRunning is what showProgress() last drew. Start and end of a test change the busy
    // state of the tables and need the full rebuild(); the steps in between only touch the
    // progress row.
    connect(m_container.read(nodeTestProgressProvider).get(), &Notifier::changed, this, [this] {
        if (testRunning() != m_shownRunning) {
            rebuild(); // the page goes busy or idle
        } else if (!m_progressQueued) {
            // The counts are drawn once a turn: a phase that fails at once reports a hundred thousand nodes, some
            // fifteen hundred steps, in one turn of the event loop.
            m_progressQueued = true;
            // Having the page as context drops the call if the page is destroyed first. The flag
            // is cleared before drawing, so a change that arrives later can queue the next draw.
            QTimer::singleShot(0, this, [this] {
                m_progressQueued = false;
                showProgress();
            });
        }
    });
    // The handler sets the same provider back to empty, so it is queued to run after the signal
    // has been delivered rather than inside it.
    connect(m_container.read(sidebarFreeImportProvider).get(), &Notifier::changed, this,
        [this] { QTimer::singleShot(0, this, &NodesScreen::consumeSidebarImport); });
    connect(m_container.read(subscriptionTestNavigationProvider).get(), &Notifier::changed, this,
        [this] { QTimer::singleShot(0, this, &NodesScreen::consumeSubscriptionTest); });
    // What was handed over before the page was made is taken in its first frame, the import first.
    QTimer::singleShot(0, this, [this] {
        consumeSidebarImport();
        consumeSubscriptionTest();
    });
    retranslate();
}

NodesScreen::~NodesScreen() = default;

// Makes a page of just the title and the error text. It creates no table, tabs, counts or footer,
// and the early exits of rebuild() and retranslate() depend on m_table staying null here.
void NodesScreen::buildUnavailable(const QString &message)
{
    m_toolbar = new DesktopToolbar(pair(this, "Nodes", "节点管理"));
    auto *note = new QLabel(pair(this, "Failed to load", "加载失败") + QStringLiteral(": ") + message);
    note->setObjectName(QStringLiteral("nodes-error"));
    note->setAlignment(Qt::AlignCenter);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color: #8A94A8;"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_toolbar);
    column->addWidget(note, 1);
}

// Answers 0, the tab of own nodes, when the page was built without tabs.
int NodesScreen::currentTab() const
{
    return m_tabs ? m_tabs->currentIndex() : 0;
}

QString NodesScreen::countsText() const
{
    return m_counts ? m_counts->text() : QString();
}

// Draws the running state, the test button and the progress row without touching the lists, so it
// can run often during a test. Both rebuild() and the queued progress call use it; it needs the
// full page, as it does not check its widgets for null.
void NodesScreen::showProgress()
{
    const NodeTestProgress progress = m_container.read(nodeTestProgressProvider)->value();
    m_shownRunning = progress.isRunning;
    m_testAll->setLabel(progress.isRunning ? pair(this, "Testing", "检测中") : pair(this, "Test all", "测试全部"));
    // Uses the wider busy() instead of the test flag, so the button is also disabled while a
    // connection is in progress or single nodes are being tested.
    m_testAll->setEnabled(!busy());
    m_progressRow->setVisible(progress.isRunning);
    if (progress.isRunning) {
        const QString connection = pair(this, "Connection", "真连接");
        QString counts;
        switch (progress.mode) {
        // The total stands twice in the pattern because QString::arg replaces each occurrence of
        // the lowest placeholder. With 30 pings and 12 connections done out of 50 the text is
        // "Ping 30/50 · Connection 12/50".
        case NodeTestMode::both:
            counts = QStringLiteral("Ping %1/%2 · %3 %4/%2")
                         .arg(progress.pingCompleted)
                         .arg(progress.total)
                         .arg(connection)
                         .arg(progress.connectionCompleted);
            break;
        case NodeTestMode::ping:
            counts = QStringLiteral("Ping %1/%2").arg(progress.pingCompleted).arg(progress.total);
            break;
        case NodeTestMode::connection:
            counts = QStringLiteral("%1 %2/%3").arg(connection).arg(progress.connectionCompleted).arg(progress.total);
            break;
        }
        // The text is rounded and held within 0 to 100, while the bar gets the fraction in
        // thousandths. A fraction of 0.125 shows as 13% in the text and sets the bar to 125 of
        // 1000.
        const int percent = std::clamp(int(std::lround(progress.fraction() * 100)), 0, 100);
        m_progress->setValue(int(progress.fraction() * 1000));
        m_progressText->setText(QStringLiteral("%1 %2 · %3 · %4%")
                                    .arg(pair(this, "Total", "共"))
                                    .arg(progress.total)
                                    .arg(counts)
                                    .arg(percent));
    }
}

QString NodesScreen::footerText() const
{
    return m_footer ? m_footer->text() : QString();
}

bool NodesScreen::testRunning() const
{
    return m_container.read(nodeTestProgressProvider)->value().isRunning;
}

// Joins three sources: a test run of the notifier, a subscription connection that has not settled,
// and the nodes this page has marked itself. Refreshing and testing marks of subscriptions do not
// count here; rebuild() passes them to the view separately.
bool NodesScreen::busy() const
{
    return testRunning() || !m_container.read(subscriptionConnectionProgressProvider)->value().isSettled()
        || !m_testingNodes.empty();
}

// Three passes over the store's list: the pinned subscription, then those from a sidebar import,
// then the rest, with the store's order kept inside each group. The conditions exclude one
// another, so nothing is listed twice. For ids 1, 2, 3, 4 with 3 pinned and 2 and 3 imported the
// result is 3, 2, 1, 4.
std::vector<NodeSubscription> NodesScreen::orderedSubscriptions() const
{
    const std::vector<NodeSubscription> &all = m_container.read(subscriptionsProvider)->subscriptions();
    std::vector<NodeSubscription> ordered;
    for (const NodeSubscription &subscription : all) {
        if (m_pinned == subscription.id) {
            ordered.push_back(subscription);
        }
    }
    for (const NodeSubscription &subscription : all) {
        if (m_pinned != subscription.id && m_sidebarImported.count(subscription.id)) {
            ordered.push_back(subscription);
        }
    }
    for (const NodeSubscription &subscription : all) {
        if (m_pinned != subscription.id && !m_sidebarImported.count(subscription.id)) {
            ordered.push_back(subscription);
        }
    }
    return ordered;
}

// Brings the whole page in line with the current state and may be called at any time, also on the
// unavailable page, where it returns at once. The parts that cost time per node are cached by list
// identity and version, so calls for a changed mark or a finished test reuse them.
void NodesScreen::rebuild()
{
    if (!m_table) {
        return;
    }
    std::shared_ptr<NodesNotifier> nodesNotifier = m_container.read(nodesProvider);
    const auto &state = nodesNotifier->state();
    // Recorded up front, so the handler of the node list's own signal can tell that this version
    // is already on screen.
    m_shownVersion = nodesNotifier->stateVersion();
    // The list is shared, never copied: with a hundred thousand nodes every copy counts.
    const NodeList all = nodesNotifier->nodes();
    const NodeListView &filtered = m_container.read(filteredNodesProvider)->value();
    const std::set<qint64> &subscriptionIds = m_container.read(subscriptionNodeIdsProvider)->value();
    // isSameList() asks whether both handles refer to the same shared list. The stale flag covers
    // the other input, the set of subscription node ids, which can change while the list stays the
    // same.
    if (m_factsStale || !m_facts.list.isSameList(all)) {
        // Once per list and set of subscription nodes, not once per filter or test step.
        m_factsStale = false;
        // The new number makes the check of the shown view below fail, so own nodes and
        // subscription nodes are split again even when the filtered list is unchanged.
        ++m_factsVersion;
        m_facts = ListFacts {};
        m_facts.list = all;
        // One flag per position in the list, not per id: 1 for a node that belongs to a
        // subscription. Finding out whether a filtered node is a member then takes an index
        // instead of a set lookup.
        m_facts.member.assign(all.size(), 0);
        auto memberPositions = std::make_shared<std::unordered_map<qint64, int>>();
        for (std::size_t i = 0; i < all.size(); ++i) {
            const Node &node = all[i];
            m_facts.online += node.isOnline() ? 1 : 0;
            // The test for an empty set comes first and saves a lookup per node when there are no
            // subscription nodes.
            if (!subscriptionIds.empty() && subscriptionIds.count(node.id)) {
                m_facts.member[i] = 1;
                memberPositions->emplace(node.id, int(i));
            } else {
                // Counts the nodes outside all subscriptions before filtering; the footer shows it
                // as the total.
                ++m_facts.ownTotal;
            }
        }
        // A new map is made for new facts instead of changing the old one, because the
        // subscriptions view is handed the same shared pointer.
        m_facts.memberPositions = std::move(memberPositions);
    }
    // Positions in the filtered view count within the list that view was made from. They can index
    // the facts only when that is the list the facts describe; otherwise the lookups go by node
    // id.
    const bool sameList = filtered.list().isSameList(all);
    const auto isMember = [&](std::size_t i) {
        return sameList ? m_facts.member[std::size_t(filtered.positionAt(i))] != 0
                        : subscriptionIds.count(filtered[i].id) > 0;
    };
    // The filtered nodes of no subscription, as a view of the same list; a new view only when the filtered
    // list or the facts changed (a filter change reaches the page twice).
    if (!(filtered == m_shownFiltered) || m_shownFactsVersion != m_factsVersion) {
        // Both halves of the condition are stored before the work, so the next rebuild() with the
        // same filtered list and facts skips this block and leaves the table's nodes as they are.
        m_shownFiltered = filtered;
        m_shownFactsVersion = m_factsVersion;
        std::vector<int> mine;
        mine.reserve(filtered.size());
        // Flags by position in the full list, set for subscription nodes that pass the filter. If
        // positions 0, 2 and 5 pass and only 2 is a member, mine becomes 0 and 5 and visible gets
        // a 1 at position 2.
        auto visible = std::make_shared<std::vector<char>>(m_facts.member.size(), 0);
        for (std::size_t i = 0; i < filtered.size(); ++i) {
            if (!isMember(i)) {
                mine.push_back(filtered.positionAt(i));
            } else if (sameList) {
                (*visible)[std::size_t(filtered.positionAt(i))] = 1;
            } else if (const auto found = m_facts.memberPositions->find(filtered[i].id);
                       found != m_facts.memberPositions->end()) {
                (*visible)[std::size_t(found->second)] = 1;
            }
        }
        m_visibleMembers = std::move(visible);
        // The collected positions belong to filtered.list(), so the new view must be made over
        // that list and not over the one read at the top.
        m_table->setNodes(NodeListView(filtered.list(), std::move(mine)));
    }
    m_counts->setText(QStringLiteral("%1 %2 · %3 %4")
                          .arg(pair(this, "Total", "共"))
                          .arg(all.size())
                          .arg(m_facts.online)
                          .arg(pair(this, "online", "在线")));

    showProgress();

    // The loading icon appears only while there is no list at all; a reload with an earlier list
    // keeps the tables on screen. An error replaces the tables.
    if (state.isLoading() && !state.valueOrNull()) {
        m_content->setCurrentWidget(m_loading);
    } else if (state.hasError()) {
        m_errorMessage->setText(state.errorState().message);
        m_content->setCurrentIndex(1);
    } else {
        m_content->setCurrentIndex(2);
    }

    const std::vector<NodeSubscription> ordered = orderedSubscriptions();
    // Taken from the table's model, so it must follow setNodes() above. The first tab and the
    // footer show this filtered number, while the second tab counts subscriptions, not their
    // nodes.
    const std::size_t shown = m_table->model()->nodes().size();
    m_tabs->setTabText(0, pair(this, "My nodes", "我的节点") + QStringLiteral(" (%1)").arg(shown));
    m_tabs->setTabText(1, pair(this, "Subscriptions", "订阅节点") + QStringLiteral(" (%1)").arg(ordered.size()));
    m_table->setTestingNodeIds(m_testingNodes);
    m_footer->setText(QStringLiteral("%1 %2 / %3 %4")
                          .arg(pair(this, "Showing", "显示"))
                          .arg(shown)
                          .arg(pair(this, "Total", "共"))
                          .arg(m_facts.ownTotal));

    // The view gets one complete snapshot each time. positionsById and visible are indexes into
    // nodes, so the three must come from the same rebuild and be replaced together.
    SubscriptionsViewState view;
    view.subscriptions = ordered;
    view.nodes = all;
    view.positionsById = m_facts.memberPositions;
    view.visible = m_visibleMembers;
    view.expanded = m_expanded;
    view.refreshingIds = m_refreshing;
    view.testingIds = m_testingSubscriptions;
    view.busy = busy();
    view.testingNodeIds = m_testingNodes;
    m_subscriptions->setState(std::move(view));

    const NodesFilter filter = m_container.read(nodesFilterProvider)->value();
    // m_shownFilter is empty on the first draw, so that draw does not scroll. It is updated after
    // the comparison, and redraws with an unchanged filter leave the scroll position alone.
    if (m_shownFilter && *m_shownFilter != filter) {
        // A new filter shows its first matches, not the old scroll position.
        m_table->scrollToTop();
        m_subscriptions->scrollTablesToTop();
    }
    m_shownFilter = filter;
    // In the order of the chip keys. "All" is lit when neither an IP type nor a protocol is set,
    // whatever is typed in the search box.
    const std::array<bool, 6> selected { !filter.ipType && !filter.protocol, filter.ipType == NodeIpType::idc,
        filter.ipType == NodeIpType::home, filter.protocol == NodeProtocol::vlessVision,
        filter.protocol == NodeProtocol::trojan, filter.protocol == NodeProtocol::hysteria2 };
    for (size_t i = 0; i < m_chips.size(); ++i) {
        m_chips[i]->setStyleSheet(selected[i] ? QStringLiteral("QPushButton { background: rgba(59,130,246,38); color: "
                                                               "#60A5FA; border: 1px solid rgba(59,130,246,77); }")
                                              : QString());
        m_chips[i]->setProperty("selected", selected[i]);
    }
}

// Runs at the end of the constructor to fill the labels that were created empty, and again on a
// change of language or parent. It ends in rebuild() because the counts, tab titles, footer and
// progress text are composed there.
void NodesScreen::retranslate()
{
    if (!m_table) {
        return;
    }
    m_toolbar->setTitle(pair(this, "Nodes", "节点管理"));
    m_importSubscription->setLabel(pair(this, "Import subscription", "导入订阅"));
    m_progressTitle->setText(pair(this, "Test progress", "检测进度"));
    m_errorTitle->setText(pair(this, "Failed to load", "加载失败"));
    m_retry->setText(pair(this, "Retry", "重试"));
    m_search->setPlaceholderText(pair(this, "Search name, IP, or protocol...", "搜索节点名称、IP、协议..."));
    const std::array<QString, 6> labels { pair(this, "All", "全部"), QStringLiteral("IDC"), pair(this, "RES", "住宅"),
        QStringLiteral("VLESS"), QStringLiteral("Trojan"), QStringLiteral("HY2") };
    for (size_t i = 0; i < m_chips.size(); ++i) {
        m_chips[i]->setText(labels[i]);
    }
    rebuild();
}

void NodesScreen::changeEvent(QEvent *event)
{
    // A change of parent counts as well, because the texts are resolved with this widget as the
    // context and its place in the widget tree may have changed.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

// Fills the background itself, since a plain QWidget subclass does not draw the page colour on its
// own.
void NodesScreen::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), AppPalette::color(AppPalette::canvas));
}

// Starts from a filter that keeps the typed query but has no IP type and no protocol, so the chips
// exclude one another: choosing 4 after 1 leaves trojan with no IP type. Chip 0 falls to the
// default case and clears both. The widgets are updated through the filter's change signal, not
// here.
void NodesScreen::applyFilterChip(int chip)
{
    auto filter = m_container.read(nodesFilterProvider);
    NodesFilter next { filter->value().query, std::nullopt, std::nullopt };
    switch (chip) {
    case 1:
        next.ipType = NodeIpType::idc;
        break;
    case 2:
        next.ipType = NodeIpType::home;
        break;
    case 3:
        next.protocol = NodeProtocol::vlessVision;
        break;
    case 4:
        next.protocol = NodeProtocol::trojan;
        break;
    case 5:
        next.protocol = NodeProtocol::hysteria2;
        break;
    default:
        break;
    }
    filter->setValue(next);
}

// Takes down the current message first, so that the latest result is the one shown.
void NodesScreen::snack(const QString &text)
{
    hideSnackBar(this);
    showSnackBar(this, text);
}

// Shows the translated caption, a colon and the full error text. It uses the page, so coroutines
// must check that the page still exists before calling it after an await.
void NodesScreen::failure(const QString &enCaption, const QString &zhCaption, const std::exception_ptr &error)
{
    snack(vesk::tr(this, enCaption, zhCaption) + QStringLiteral(": ") + fullErrorText(error));
}

// Takes the node by value because the coroutine can outlive the table row it came from. The id is
// looked up again, so the node used is the one now in the list; if it is gone or cannot be used,
// nothing happens and no message appears.
QCoro::Task<> NodesScreen::useNode(Node node)
{
    QPointer<NodesScreen> self(this);
    std::optional<Node> fresh;
    for (const Node &candidate : m_container.read(nodesProvider)->nodes()) {
        if (candidate.id == node.id) {
            fresh = candidate;
        }
    }
    if (!fresh || !canUseNode(*fresh)) {
        co_return;
    }
    std::shared_ptr<DesktopConnectionController> controller = m_container.read(desktopConnectionControllerProvider);
    try {
        // Read before selectNode(), so the choice below rests on the state the user acted in and
        // not on one the selection may have caused.
        const MihomoStatus status = m_container.read(mihomoStateProvider)->value().status();
        co_await controller->selectNode(*fresh);
        // Connects only from a disconnected or failed state and reports "Connected to". In any
        // other state selecting the node is all that is done, and the message is "Switched to".
        const bool connect = status == MihomoStatus::disconnected || status == MihomoStatus::error;
        if (connect) {
            co_await controller->connect();
        }
        if (self) {
            snack((connect ? pair(this, "Connected to", "已连接到") : pair(this, "Switched to", "已切换到"))
                + QStringLiteral(" \"") + fresh->name + QLatin1Char('"'));
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Logged before the page is checked, so a failure is recorded even when there is no page
        // left to show it. The log gets errorText(), the message the full text.
        processConnectionLog()->record(QStringLiteral("ERROR"), QStringLiteral("connection"),
            QStringLiteral("Node selection/connection failed nodeId=%1: %2").arg(node.id).arg(errorText(error)));
        if (self) {
            failure(QStringLiteral("Connection failed"), QStringLiteral("连接失败"), error);
        }
    }
}

// Refuses to start while another test runs or nodes are marked. It sets no marks of its own: the
// running state comes back through the progress notifier.
QCoro::Task<> NodesScreen::testAll()
{
    if (testRunning() || !m_testingNodes.empty()) {
        co_return;
    }
    QPointer<NodesScreen> self(this);
    // The local shared pointer lives in the coroutine frame and keeps the notifier alive until the
    // test ends, even if the page is gone.
    std::shared_ptr<NodesNotifier> nodes = m_container.read(nodesProvider);
    try {
        co_await nodes->testAll();
        if (self) {
            snack(pair(this, "Check complete", "检测完成"));
        }
    } catch (...) {
        if (self) {
            failure(QStringLiteral("Check failed"), QStringLiteral("检测失败"), std::current_exception());
        }
    }
}

// Marks the node, redraws, waits for the test and then reports both latencies. The mark makes
// busy() true and keeps the other test methods from starting meanwhile.
QCoro::Task<> NodesScreen::testNode(Node node)
{
    if (testRunning() || !m_testingNodes.empty()) {
        co_return;
    }
    QPointer<NodesScreen> self(this);
    m_testingNodes.insert(node.id);
    rebuild();
    std::shared_ptr<NodesNotifier> nodes = m_container.read(nodesProvider);
    try {
        co_await nodes->testNode(node.id);
        if (self) {
            // The measured values are read from the notifier's current list. If the node left the
            // list during the test, the copy passed in is used, with the values it had before.
            Node result = node;
            for (const Node &candidate : nodes->nodes()) {
                if (candidate.id == node.id) {
                    result = candidate;
                }
            }
            // Values below 1 are shown as a timeout. A ping of 85 and a connection value of 0 give
            // "Check complete: Ping 85ms · Connection Timeout".
            const auto value
                = [this](qint64 ms) { return ms < 1 ? pair(this, "Timeout", "超时") : QStringLiteral("%1ms").arg(ms); };
            snack(pair(this, "Check complete", "检测完成") + QStringLiteral(": Ping ") + value(result.pingLatencyMs)
                + QStringLiteral(" · ") + pair(this, "Connection", "真连接") + QLatin1Char(' ')
                + value(result.latencyMs));
        }
    } catch (...) {
        if (self) {
            failure(QStringLiteral("Check failed"), QStringLiteral("检测失败"), std::current_exception());
        }
    }
    // Stands after the try block so that it runs on success and on failure. A mark left behind
    // would keep busy() true and make all later tests return at once.
    if (self) {
        m_testingNodes.erase(node.id);
        rebuild();
    }
}

// One method for both tests of a selection; ping chooses which. It marks and unmarks like
// testNode(), but reports only failures. An empty selection returns before anything is marked.
QCoro::Task<> NodesScreen::testSelected(std::vector<Node> selection, bool ping)
{
    if (selection.empty() || testRunning() || !m_testingNodes.empty()) {
        co_return;
    }
    QPointer<NodesScreen> self(this);
    std::vector<qint64> ids;
    for (const Node &node : selection) {
        ids.push_back(node.id);
        m_testingNodes.insert(node.id);
    }
    rebuild();
    std::shared_ptr<NodesNotifier> nodes = m_container.read(nodesProvider);
    try {
        if (ping) {
            co_await nodes->testPingNodes(ids);
        } else {
            co_await nodes->testConnectionNodes(ids);
        }
    } catch (...) {
        if (self) {
            failure(QStringLiteral("Check failed"), QStringLiteral("检测失败"), std::current_exception());
        }
    }
    if (self) {
        for (qint64 id : ids) {
            m_testingNodes.erase(id);
        }
        rebuild();
    }
}

// Asks first and deletes only after a yes. Both the question and the delete suspend, so the page
// is checked after each of them.
QCoro::Task<> NodesScreen::deleteNodes(std::vector<Node> selection)
{
    if (selection.empty()) {
        co_return;
    }
    QPointer<NodesScreen> self(this);
    const QString undone = pair(this, "This cannot be undone.", "此操作不可撤销。");
    // A single node is named in the question; for more, the number replaces {count}, as in "Delete
    // the selected 3 nodes? This cannot be undone."
    const QString body = selection.size() == 1
        ? pair(this, "Delete", "确定要删除") + QStringLiteral(" \"") + selection.front().name + QStringLiteral("\"? ")
            + undone
        : pair(this, "Delete the selected {count} nodes?", "确定要删除选中的 {count} 个节点？")
                .replace(QStringLiteral("{count}"), QString::number(selection.size()))
            + QLatin1Char(' ') + undone;
    const bool yes = co_await confirmDestructive(
        this, QStringLiteral("node-delete"), pair(this, "Delete node", "删除节点"), body, pair(this, "Delete", "删除"));
    if (!self || !yes) {
        co_return;
    }
    std::shared_ptr<NodesNotifier> nodes = m_container.read(nodesProvider);
    try {
        if (selection.size() == 1) {
            co_await nodes->deleteNode(selection.front().id);
        } else {
            // A set, so an id that stands twice in the selection is passed on once.
            std::set<qint64> ids;
            for (const Node &node : selection) {
                ids.insert(node.id);
            }
            co_await nodes->deleteNodes(ids);
        }
        if (self) {
            // Subscriptions carry the ids of their nodes, and the deleted ones may be among them,
            // so that list is reloaded too. A failed delete skips this step.
            m_container.read(subscriptionsProvider)->reload();
        }
    } catch (...) {
        if (self) {
            failure(QStringLiteral("Delete failed"), QStringLiteral("删除失败"), std::current_exception());
        }
    }
}

// Passes the new order of ids to the notifier. A failure gives a fixed message to try again,
// without the error text that failure() would add.
QCoro::Task<> NodesScreen::reorder(std::vector<qint64> ids)
{
    QPointer<NodesScreen> self(this);
    std::shared_ptr<NodesNotifier> nodes = m_container.read(nodesProvider);
    try {
        co_await nodes->reorderNodes(ids);
    } catch (...) {
        if (self) {
            snack(pair(this, "Could not save order. Please retry.", "保存排序失败，请重试"));
        }
    }
}

QCoro::Task<> NodesScreen::refreshSubscription(NodeSubscription subscription)
{
    // The guard is per subscription: a second refresh of the same one is ignored, while others can
    // be refreshed at the same time. The same mark keeps testSubscription() from testing a
    // subscription during its refresh.
    if (m_refreshing.count(subscription.id)) {
        co_return;
    }
    QPointer<NodesScreen> self(this);
    m_refreshing.insert(subscription.id);
    rebuild();
    std::shared_ptr<SubscriptionsNotifier> subscriptions = m_container.read(subscriptionsProvider);
    try {
        const SubscriptionUpdate update = co_await subscriptions->refreshSubscriptionWithReport(subscription.id);
        if (self) {
            // The message gets a second part only when leftOutLinksNote() returns text for the
            // links left out of the update; an empty note leaves the plain message.
            QString message = pair(this, "Subscription refreshed", "订阅已刷新");
            if (const QString note = leftOutLinksNote(this, update.leftOut.count, update.leftOut.firstReason);
                !note.isEmpty()) {
                message += QStringLiteral(" · ") + note;
            }
            snack(message);
        }
    } catch (...) {
        if (self) {
            failure(QStringLiteral("Refresh failed"), QStringLiteral("刷新失败"), std::current_exception());
        }
    }
    // Runs after success and failure alike. Without it the id would stay in m_refreshing, and
    // later refreshes and tests of this subscription would be refused.
    if (self) {
        m_refreshing.erase(subscription.id);
        rebuild();
    }
}

// Tests the node ids held in the copy it was given, so a caller that has waited should look the
// subscription up again first. It marks the subscription and not its nodes, and reports only
// failures.
QCoro::Task<> NodesScreen::testSubscription(NodeSubscription subscription)
{
    if (subscription.nodeIds.empty() || testRunning() || !m_testingNodes.empty()
        || m_refreshing.count(subscription.id)) {
        co_return;
    }
    QPointer<NodesScreen> self(this);
    m_testingSubscriptions.insert(subscription.id);
    rebuild();
    std::shared_ptr<NodesNotifier> nodes = m_container.read(nodesProvider);
    try {
        co_await nodes->testNodes(subscription.nodeIds);
    } catch (...) {
        if (self) {
            failure(QStringLiteral("Check failed"), QStringLiteral("检测失败"), std::current_exception());
        }
    }
    if (self) {
        m_testingSubscriptions.erase(subscription.id);
        rebuild();
    }
}

// The notifier is fetched only after the confirmation and the check that the page still exists,
// since m_container is reached through the page.
QCoro::Task<> NodesScreen::deleteSubscription(NodeSubscription subscription)
{
    QPointer<NodesScreen> self(this);
    const bool yes = co_await confirmDestructive(this, QStringLiteral("subscription-delete"),
        pair(this, "Delete subscription", "删除订阅"),
        pair(this, "Delete the subscription and its nodes", "删除订阅及其中节点") + QStringLiteral(" \"")
            + subscription.name + QStringLiteral("\"?"),
        pair(this, "Delete", "删除"));
    if (!self || !yes) {
        co_return;
    }
    std::shared_ptr<SubscriptionsNotifier> subscriptions = m_container.read(subscriptionsProvider);
    try {
        co_await subscriptions->deleteSubscription(subscription.id);
    } catch (...) {
        // A failed delete is shown rather than passing silently.
        if (self) {
            failure(QStringLiteral("Delete failed"), QStringLiteral("删除失败"), std::current_exception());
        }
    }
}

// Moves to the home page and connects from there. Navigating may destroy this page, so the
// controller and the window are fetched before it.
void NodesScreen::connectSubscription(const NodeSubscription &subscription)
{
    std::shared_ptr<DesktopConnectionController> controller = m_container.read(desktopConnectionControllerProvider);
    // The snack bar lives in the window, which outlives this page.
    QPointer<QWidget> window = this->window();
    if (m_navigation.go) {
        m_navigation.go(QStringLiteral("/home"));
    }
    // Has no captures and takes its arguments by value, so they live in the coroutine frame and
    // the connection can finish without this page. The window pointer is checked before a failure
    // is shown.
    auto run = [](std::shared_ptr<DesktopConnectionController> controller, NodeSubscription subscription,
                   QPointer<QWidget> window) -> QCoro::Task<> {
        try {
            co_await controller->connectSubscription(subscription);
        } catch (...) {
            if (window) {
                showSnackBar(window, fullErrorText(std::current_exception()));
            }
        }
    };
    // The window is the context of the completion, so the task is not tied to a page that has just
    // been left.
    QCoro::connect(run(controller, subscription, window), window ? window.data() : this, [] {});
}

// Takes a pending import request, lists its subscriptions before the others, opens them, switches
// to their tab and starts the workflow.
void NodesScreen::consumeSidebarImport()
{
    auto pending = m_container.read(sidebarFreeImportProvider);
    const std::optional<SidebarFreeImportRequest> request = pending->value();
    if (!request || !m_tabs) {
        return;
    }
    // The request was copied above and is emptied before any work, so it is handled once. The
    // change signal this sends queues another call, which finds nothing and returns.
    pending->setValue(std::nullopt);
    // The tabs start again on Subscriptions (the query of a location that only changed it is not read
    // again while the page is shown), with the new subscriptions listed first and open.
    m_openSubscriptionsTab = true;
    for (qint64 id : request->subscriptionIds) {
        // Ids are added and not replaced, so subscriptions from earlier imports stay in the front
        // group of orderedSubscriptions() while this page exists.
        m_sidebarImported.insert(id);
        m_expanded[id] = true;
    }
    m_tabs->setCurrentIndex(1);
    rebuild();
    const std::shared_ptr<SidebarFreeImportWorkflow> workflow = m_container.read(sidebarFreeImportWorkflowProvider);
    // The workflow outlives the page; its status carries the outcome to the banner.
    QCoro::connect(workflow->start(*request), workflow.get(), [] {});
}

// Takes a request to test one subscription: drops the filter, pins the subscription to the top,
// opens it and starts the test. The request is emptied first, so the repeated signal does nothing.
void NodesScreen::consumeSubscriptionTest()
{
    auto request = m_container.read(subscriptionTestNavigationProvider);
    const std::optional<qint64> id = request->value();
    if (!id) {
        return;
    }
    request->setValue(std::nullopt);
    // Clearing the box changes only the query through its signal. The next line also drops the IP
    // type and protocol, so none of the subscription's nodes stay hidden by an old filter.
    m_search->clear();
    m_container.read(nodesFilterProvider)->setValue(NodesFilter {});
    m_openSubscriptionsTab = true;
    // There is one pin at a time; a later request replaces it, and the earlier subscription goes
    // back to its usual group.
    m_pinned = *id;
    m_expanded[*id] = true;
    m_tabs->setCurrentIndex(1);
    rebuild();
    QCoro::connect(testRequestedSubscription(*id), this, [] {});
}

// Waits for a running test to end before testing the subscription, because testSubscription()
// would return without doing anything while one runs.
QCoro::Task<> NodesScreen::testRequestedSubscription(qint64 id)
{
    QPointer<NodesScreen> self(this);
    // Marked before the wait, so the subscription shows as being tested from the moment of the
    // request.
    m_testingSubscriptions.insert(id);
    rebuild();
    // Looks again every 200 ms. The page pointer must be tested first, since testRunning() reads
    // members and the page may have gone during the wait.
    while (self && testRunning()) {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(200);
        co_await timer;
    }
    if (!self) {
        co_return;
    }
    // Looked up only after the wait, when the subscription may have been refreshed or deleted. Its
    // node ids are then current, and a deleted one is not tested.
    std::optional<NodeSubscription> found;
    for (const NodeSubscription &subscription : m_container.read(subscriptionsProvider)->subscriptions()) {
        if (subscription.id == id) {
            found = subscription;
        }
    }
    // The waiting mark is removed here because testSubscription() sets and clears its own, and may
    // also return without setting one.
    m_testingSubscriptions.erase(id);
    if (found) {
        co_await testSubscription(*found);
    }
    if (self) {
        // Erasing an absent id does nothing, so this is harmless after a normal test. The redraw
        // is what takes the waiting mark off the screen when the subscription was gone or its test
        // did not start.
        m_testingSubscriptions.erase(id);
        rebuild();
    }
}

} // namespace vesk
