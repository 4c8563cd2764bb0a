/*
 * Draws subscriptions as collapsible cards, each with a header of actions and a nodes table.
 * setState() takes a whole snapshot and drives the rest: it drops sections whose id is gone,
 * creates or reorders the others, fills each through update() and then sizes the tables. Nodes are
 * not copied per card; a section gets positions into one shared list. Clicks leave through the
 * action callbacks, and the expanded, refreshing and testing flags change only with the next
 * snapshot. Connect progress is the exception: sections listen to it directly.
 */
#include "client/features/nodes/ui/subscriptions_view.h"

#include "client/core/state/provider_container.h"
#include "client/features/connect/subscription/subscription_connection_progress.h"
#include "client/features/connect/ui/subscription_connect_button.h"
#include "client/features/nodes/ui/page_feedback.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace vesk {

namespace {

// Sets the header's height, bounds the area that toggles a section and enters the table height, so
// all three must use this one value.
constexpr int kSectionHeader = 68;

// The button has no parent yet; the layout it is added to gives it one. An empty key is fine for
// section buttons, as update() names them once the subscription id is known.
QToolButton *iconButton(const QString &key, const QString &glyph, const QColor &color)
{
    auto *button = new QToolButton;
    button->setObjectName(key);
    button->setAutoRaise(true);
    button->setIcon(AppIcons::icon(glyph, color, AppPalette::color(AppPalette::textMuted)));
    button->setIconSize(QSize(15, 15));
    button->setFixedSize(30, 30);
    return button;
}

// Has the same 30 x 30 size as iconButton(), so swapping a button for its spinner does not shift
// the header row.
QLabel *spinner()
{
    auto *label = new QLabel;
    label->setPixmap(AppIcons::pixmap(QStringLiteral("loader-2"), QColor::fromRgba(0xFF60A5FA), 18));
    label->setFixedSize(30, 30);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

QString subscriptionUpdatedText(const QWidget *context, const std::optional<QDateTime> &updatedAt)
{
    if (!updatedAt) {
        return vesk::tr(context, QStringLiteral("Never updated"), QStringLiteral("未刷新"));
    }
    // The pattern is the same in every language; only the missing time is translated. A time of
    // 01:05 UTC reads 09:05 on a machine at UTC+8.
    return updatedAt->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Splits what the headers and fixed parts leave evenly among the expanded tables, with 72 as the
// floor. With 800 px, 3 sections and 2 expanded: 3 * 68 + 16 + 38 * 2 = 296, and (800 - 296) / 2 =
// 252 each. With 300 px and 1 expanded, only 42 is left, so the result is 72 and the tab scrolls.
// The early return also avoids a division by zero.
int subscriptionTableHeight(int available, int sections, int expanded)
{
    if (expanded <= 0) {
        return 72;
    }
    return std::max(72, (available - (sections * kSectionHeader + 16 + 38 * expanded)) / expanded);
}

// --- SubscriptionSection

SubscriptionSection::SubscriptionSection(
    ProviderContainer &container, const SubscriptionsViewActions &actions, QWidget *parent)
    : QFrame(parent)
    , m_container(container)
    , m_actions(actions)
    , m_chevron(new QLabel)
    , m_name(new QLabel)
    , m_detail(new QLabel)
    , m_connect(new SubscriptionConnectButton(container, 0, {}, true))
    , m_refresh(iconButton(QString(), QStringLiteral("refresh-cw"), AppPalette::color(AppPalette::textSecondary)))
    , m_test(iconButton(QString(), QStringLiteral("zap"), AppPalette::color(AppPalette::textSecondary)))
    , m_delete(iconButton(QString(), QStringLiteral("trash-2"), QColor::fromRgba(0xFFEF4444)))
    , m_refreshSpinner(spinner())
    , m_testSpinner(spinner())
    , m_divider(new QWidget)
{
    // Builds the widgets once, without a subscription: the connect button starts with id 0 and the
    // labels are empty until the first update().
    setProperty("role", QStringLiteral("card"));
    setCursor(Qt::PointingHandCursor);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *header = new QWidget;
    header->setFixedHeight(kSectionHeader);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(14, 0, 10, 0);
    row->setSpacing(8);
    row->addWidget(m_chevron);
    auto *icon = new QLabel;
    icon->setPixmap(AppIcons::pixmap(QStringLiteral("cloud-download"), QColor::fromRgba(0xFF60A5FA), 18));
    row->addWidget(icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_name->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600; color: #E8EDF5;"));
    // An explicit minimum of 1 replaces the label's own minimum size, which would be the width of
    // its text. Without it a long name would force the card wider than the tab, which has no
    // horizontal scroll bar.
    m_name->setMinimumWidth(1);
    m_detail->setStyleSheet(QStringLiteral("font-size: 11px; color: #8A94A8;"));
    m_detail->setMinimumWidth(1);
    texts->addWidget(m_name);
    texts->addWidget(m_detail);
    row->addLayout(texts, 1);
    row->addWidget(m_connect);
    row->addWidget(m_refreshSpinner);
    row->addWidget(m_refresh);
    row->addWidget(m_testSpinner);
    row->addWidget(m_test);
    row->addWidget(m_delete);
    column->addWidget(header);
    m_divider->setFixedHeight(1);
    m_divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,20);"));
    column->addWidget(m_divider);
    NodesTableOptions options;
    options.embedded = true;
    options.height = 72;
    options.startSortedByConnection = true;
    m_table = new NodesTable(container, m_actions.nodeActions, options);
    column->addWidget(m_table);

    // The handlers read m_subscription at the time of the click, so they are connected once and
    // still act on the data of the latest update().
    connect(m_refresh, &QToolButton::clicked, this, [this] { m_actions.onRefresh(m_subscription); });
    connect(m_test, &QToolButton::clicked, this, [this] { m_actions.onTest(m_subscription); });
    connect(m_delete, &QToolButton::clicked, this, [this] { m_actions.onDelete(m_subscription); });
    m_connect->setOnPressed([this] { m_actions.onConnect(m_subscription); });
    // Progress can change between two calls of update(), so the delete lock is renewed here as
    // well. Only the section whose own subscription is connecting is locked; a connect of another
    // one leaves it free.
    connect(m_container.read(subscriptionConnectionProgressProvider).get(), &Notifier::changed, this, [this] {
        const auto progress = m_container.read(subscriptionConnectionProgressProvider)->value();
        const bool connecting = !progress.isSettled() && progress.subscriptionId == m_subscription.id;
        m_refresh->setEnabled(m_refresh->isEnabled() && !connecting);
        m_delete->setEnabled(!connecting);
    });
}

QString SubscriptionSection::detailText() const
{
    return m_detail->text();
}

// Replaces everything the section shows. `nodes` holds only what the filter lets through, while
// `nodeCount` counts the subscription's known nodes whatever the filter, so the header's number
// stays put while the user types a filter.
void SubscriptionSection::update(const NodeSubscription &subscription, NodeListView nodes, int nodeCount,
    bool expanded, bool refreshing, bool testing, bool busy, const std::set<qint64> &testingNodeIds)
{
    // Stored first, because the click and progress handlers look up the current subscription here.
    m_subscription = subscription;
    setObjectName(QStringLiteral("subscription-section-%1").arg(subscription.id));
    m_refresh->setObjectName(QStringLiteral("subscription-refresh-%1").arg(subscription.id));
    m_test->setObjectName(QStringLiteral("subscription-test-%1").arg(subscription.id));
    m_delete->setObjectName(QStringLiteral("subscription-delete-%1").arg(subscription.id));
    const auto progress = m_container.read(subscriptionConnectionProgressProvider)->value();
    const bool connecting = !progress.isSettled() && progress.subscriptionId == subscription.id;
    m_chevron->setPixmap(AppIcons::pixmap(expanded ? QStringLiteral("chevron-down") : QStringLiteral("chevron-right"),
        AppPalette::color(AppPalette::textSecondary), 16));
    // A label aligns by its text's own direction: a Latin name on a right-to-left page would sit at the far end.
    const Qt::Alignment start
        = Qt::AlignAbsolute | (isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
    m_name->setAlignment(start);
    m_detail->setAlignment(start);
    m_name->setText(subscription.name);
    // The time reads as written ("2025-03-03 09:05") inside a right-to-left line too.
    // What the last download left out, with the first reason; the whole note in the tooltip when the line cuts it.
    const QString leftOut = leftOutLinksNote(this, subscription.leftOutCount, subscription.leftOutReason);
    // Gives, for example, "Nodes 12 · 2025-03-03 09:05", with a further " · " and the note only
    // when links were left out.
    m_detail->setText(vesk::tr(this, QStringLiteral("Nodes"), QStringLiteral("节点")) + QLatin1Char(' ')
        + QString::number(nodeCount) + QStringLiteral(" · ")
        + leftToRightRun(this, subscriptionUpdatedText(this, subscription.updatedAt))
        + (leftOut.isEmpty() ? QString() : QStringLiteral(" · ") + leftOut));
    m_detail->setToolTip(leftOut);
    m_connect->setSubscriptionId(subscription.id);
    // The owner's lock is handed over separately from the id, as the button also follows connect
    // progress on its own.
    m_connect->setEnabledByOwner(!refreshing && !testing && !busy);
    m_refreshSpinner->setVisible(refreshing);
    m_refresh->setVisible(!refreshing);
    m_refresh->setEnabled(!testing && !connecting);
    m_refresh->setToolTip(vesk::tr(this, QStringLiteral("Refresh"), QStringLiteral("刷新订阅")));
    m_testSpinner->setVisible(testing);
    m_test->setVisible(!testing);
    // A test needs at least one known node and excludes a refresh, a connect of this subscription
    // and the page's busy state. Nodes hidden by the filter still count, so a filter without
    // matches does not disable it.
    m_test->setEnabled(!refreshing && !busy && !connecting && nodeCount != 0);
    m_test->setToolTip(vesk::tr(this, QStringLiteral("Test this subscription"), QStringLiteral("检测此订阅节点")));
    m_delete->setEnabled(!connecting);
    m_delete->setToolTip(vesk::tr(this, QStringLiteral("Delete"), QStringLiteral("删除订阅")));
    m_divider->setVisible(expanded);
    m_table->setVisible(expanded);
    m_table->setNodes(std::move(nodes));
    m_table->setTestingNodeIds(testingNodeIds);
}

void SubscriptionSection::setTableHeight(int height)
{
    m_table->setListHeight(height);
}

void SubscriptionSection::mousePressEvent(QMouseEvent *event)
{
    // The position is relative to the card, whose header starts at 0, so y = 67 toggles and y =
    // 68, the first row below the header, does not. The card does not flip itself: the callback's
    // owner changes the state and sends it back through setState().
    if (event->button() == Qt::LeftButton && event->position().y() < kSectionHeader && m_actions.onToggleExpanded) {
        m_actions.onToggleExpanded(m_subscription.id);
    }
}

// --- SubscriptionsView

SubscriptionsView::SubscriptionsView(ProviderContainer &container, SubscriptionsViewActions actions, QWidget *parent)
    : QScrollArea(parent)
    , m_container(container)
    , m_actions(std::move(actions))
    , m_content(new QWidget)
    , m_column(new QVBoxLayout(m_content))
    , m_empty(new QLabel)
{
    setObjectName(QStringLiteral("subscriptions-view"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_content->setObjectName(QStringLiteral("subscriptions-content"));
    // The selector names this one widget, so the transparent background does not spread to the
    // cards inside it.
    m_content->setStyleSheet(QStringLiteral("QWidget#subscriptions-content { background: transparent; }"));
    m_column->setContentsMargins(0, 8, 0, 8);
    m_column->setSpacing(12);
    m_empty->setObjectName(QStringLiteral("subscriptions-empty"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 14px;"));
    m_column->addWidget(m_empty, 1);
    // The label and the stretch stay behind the sections, which setState() inserts from index 0;
    // the stretch keeps a few collapsed cards at the top.
    m_column->addStretch(1);
    setWidget(m_content);
    viewport()->setAutoFillBackground(false);
}

SubscriptionSection *SubscriptionsView::section(qint64 id) const
{
    const auto found = m_sections.find(id);
    return found == m_sections.end() ? nullptr : found->second;
}

// An explicit entry wins, even a false one. With subscriptions 7 and 9 and no entries, 7 is open;
// with {7: false} both are closed.
bool SubscriptionsView::isExpanded(qint64 id) const
{
    const auto found = m_state.expanded.find(id);
    if (found != m_state.expanded.end()) {
        return found->second;
    }
    return !m_state.subscriptions.empty() && m_state.subscriptions.front().id == id;
}

void SubscriptionsView::scrollTablesToTop()
{
    for (const auto &[id, section] : m_sections) {
        section->table()->scrollToTop();
    }
}

void SubscriptionsView::setState(SubscriptionsViewState state)
{
    // Comes before all else, since isExpanded() and layoutTables() read the stored state.
    m_state = std::move(state);
    m_empty->setText(QStringLiteral("<div style='text-align:center'><span style='font-size:32px'>☁</span><br/>%1</div>")
                         .arg(vesk::tr(this, QStringLiteral("No subscriptions"), QStringLiteral("暂无订阅"))));
    m_empty->setVisible(m_state.subscriptions.empty());

    static const std::unordered_map<qint64, int> kNoPositions;
    // A missing map acts as an empty one: no id is found, so each count is 0 and each table is
    // empty. The fallback is static because the reference must outlive this statement.
    const std::unordered_map<qint64, int> &byId = m_state.positionsById ? *m_state.positionsById : kNoPositions;
    std::set<qint64> present;
    for (const NodeSubscription &subscription : m_state.subscriptions) {
        present.insert(subscription.id);
    }
    for (auto it = m_sections.begin(); it != m_sections.end();) {
        if (!present.count(it->first)) {
            // deleteLater() waits for the event loop, so a section whose own button handler is
            // still on the stack is not destroyed under it. The map entry goes at once, and
            // erase() returns the next valid iterator.
            it->second->deleteLater();
            it = m_sections.erase(it);
        } else {
            ++it;
        }
    }
    int index = 0;
    for (const NodeSubscription &subscription : m_state.subscriptions) {
        SubscriptionSection *section = this->section(subscription.id);
        if (!section) {
            section = new SubscriptionSection(m_container, m_actions, m_content);
            m_sections.emplace(subscription.id, section);
        }
        // Taking the section out and putting it back at its index makes the layout follow the
        // order of the state. For a new section the removal does nothing.
        m_column->removeWidget(section);
        m_column->insertWidget(index++, section);
        std::vector<int> positions;
        int count = 0;
        for (qint64 id : subscription.nodeIds) {
            const auto found = byId.find(id);
            if (found == byId.end()) {
                continue;
            }
            // Counted before the filter is applied. Of 5 ids with 1 unknown and 2 filtered out,
            // the count is 4 and 2 positions go to the table.
            ++count;
            // `visible` is indexed by position without a range check, so it must have an entry for
            // each position in the map. A null `visible` shows no rows but leaves the count
            // intact.
            if (m_state.visible && (*m_state.visible)[std::size_t(found->second)]) {
                positions.push_back(found->second);
            }
        }
        section->update(subscription, NodeListView(m_state.nodes, std::move(positions)), count,
            isExpanded(subscription.id),
            m_state.refreshingIds.count(subscription.id) > 0, m_state.testingIds.count(subscription.id) > 0,
            m_state.busy, m_state.testingNodeIds);
    }
    // Runs last, as the height depends on how many sections are expanded and must also reach those
    // just created.
    layoutTables();
}

void SubscriptionsView::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    // The shared height derives from the viewport's height, so a resize needs it anew even though
    // the state is unchanged.
    layoutTables();
}

void SubscriptionsView::layoutTables()
{
    int expanded = 0;
    for (const NodeSubscription &subscription : m_state.subscriptions) {
        expanded += isExpanded(subscription.id) ? 1 : 0;
    }
    const int height = subscriptionTableHeight(viewport()->height(), int(m_state.subscriptions.size()), expanded);
    for (const auto &[id, section] : m_sections) {
        section->setTableHeight(height);
    }
}

} // namespace vesk
