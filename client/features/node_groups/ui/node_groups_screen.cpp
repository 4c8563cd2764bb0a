/*
 * Shows the node groups as a table and starts the actions on them. Provider changes lead to
 * rebuild(), which reads the group list, the current id and the nodes afresh, picks one of four
 * stacked pages and replaces the cards. Button clicks go the other way: they start a coroutine
 * that calls a provider, the connection controller or a dialog, and the result comes back through
 * the providers' change signals. Coroutines that use the page after a wait check a QPointer first,
 * because the page may be gone by then.
 */
#include "client/features/node_groups/ui/node_groups_screen.h"

#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/features/connect/controller/desktop_connection_controller.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/node_groups/ui/node_group_dialog.h"
#include "client/features/node_groups/ui/node_group_texts.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/page_feedback.h"
#include "client/ui/components/country_flag.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/feature_help_button.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/toolbar/app_glyphs.h"
#include "client/ui/toolbar/desktop_toolbar.h"
#include "client/ui/toolbar/toolbar_button.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace vesk {

namespace {

// The header labels and the cards' cells both take their widths from here, which keeps the columns
// in line. The fixed ones add up to 577 px; at the minimum table width of 880 the frame's 1 px and
// the row's 12 px margins leave 854, so the flags get 277 px before any scroll bar.
constexpr int kNameWidth = 210;
constexpr int kMembersWidth = 95;
constexpr int kStrategyWidth = 160;
constexpr int kActionsWidth = 112;
constexpr int kMinTableWidth = 880;

// Flags placed in the reading direction from the strip's start (its right edge right to left, under the column's
// header), wrapping onto further lines (7 px apart, 5 px between lines).
class FlagStrip : public QWidget {
public:
    // Without the height-for-width flag in the policy a layout would not ask for heightForWidth(),
    // and wrapped lines would be cut off.
    explicit FlagStrip(QWidget *parent = nullptr)
        : QWidget(parent)
    {
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    // The strip becomes the flag's owner, and the order of the calls is the order on screen.
    // Nothing is positioned here; that waits for the next resize or direction change.
    void add(QWidget *flag)
    {
        flag->setParent(this);
        m_flags.push_back(flag);
    }
    bool hasHeightForWidth() const override { return true; }
    // A dry run of place(): it measures with the same wrapping as the real pass and moves nothing.
    int heightForWidth(int width) const override { return place(width, false); }
    QSize sizeHint() const override { return { 200, place(200, false) }; }
    QSize minimumSizeHint() const override { return { 20, 15 }; }

protected:
    void resizeEvent(QResizeEvent *) override { place(width(), true); }
    // A change of direction need not change the size, so no resize event can be relied on to move
    // the flags to the other side.
    void changeEvent(QEvent *event) override
    {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::LayoutDirectionChange) {
            place(width(), true);
        }
    }

private:
    // Walks the flags once and returns the height used, 0 without flags; with `apply` it also
    // moves them. For a width of 60 and three flags of 20 x 15, the first two start at 0 and 27,
    // the third would end at 74 and wraps to y = 20, and the result is 35.
    int place(int width, bool apply) const
    {
        int x = 0;
        int y = 0;
        int line = 0;
        for (QWidget *flag : m_flags) {
            const QSize size = flag->sizeHint();
            // The test leaves out the gap after the flag, so one that ends exactly at the edge
            // still fits. With x at 0 there is no wrap: a flag wider than the strip stays on its
            // line instead of leaving an empty one above it.
            if (x > 0 && x + size.width() > width) {
                x = 0;
                y += line + 5;
                line = 0;
            }
            // x is the distance from the reading side: in a strip 60 px wide, a first flag of 20
            // px goes to 0 from left to right and to 40 from right to left.
            if (apply) {
                // Child geometry is not mirrored by itself, as a layout's is.
                const int left = layoutDirection() == Qt::RightToLeft ? width - x - size.width() : x;
                flag->setGeometry(left, y, size.width(), size.height());
            }
            x += size.width() + 7;
            line = std::max(line, size.height());
        }
        return y + line;
    }
    std::vector<QWidget *> m_flags;
};

// The row's compact icon button: 30 x 30, a 14 px icon, the tooltip names the action.
QPushButton *actionButton(const QString &key, const QString &icon, const QColor &color, const QString &tooltip,
    std::function<void()> onPressed, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(key);
    button->setFlat(true);
    button->setProperty("variant", QStringLiteral("text"));
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedSize(30, 30);
    button->setIconSize(QSize(14, 14));
    button->setIcon(AppIcons::icon(icon, color));
    button->setToolTip(tooltip);
    // The parent is the connection's context, so the callback is dropped with it. An empty
    // function is allowed and makes the click do nothing.
    QObject::connect(button, &QPushButton::clicked, parent, [onPressed = std::move(onPressed)] {
        if (onPressed) {
            onPressed();
        }
    });
    return button;
}

// Comes back without a parent; the caller has to put it into a layout or widget that takes
// ownership.
QLabel *greyText(int pixelSize, const QString &color = QStringLiteral("#78839A"))
{
    auto *label = new QLabel;
    label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;").arg(color).arg(pixelSize));
    return label;
}

} // namespace

// The card is a snapshot: group and nodes are read during construction and not kept, so a change
// in either needs a new card. The three callbacks are moved into the buttons.
NodeGroupCard::NodeGroupCard(const NodeGroup &group, const std::vector<Node> &nodes, bool isCurrent,
    std::function<void()> onUse, std::function<void()> onEdit, std::function<void()> onDelete, QWidget *parent)
    : QWidget(parent)
    , m_current(isCurrent)
    , m_members(greyText(12, QStringLiteral("#E8EDF5")))
    , m_flags(nullptr)
{
    // NodeGroupsScreen::card() finds the row by this name, so it must stay the plain decimal id.
    setObjectName(group.id ? QString::number(*group.id) : QString());
    setMinimumHeight(64);
    // Both the count and the flags come from this resolved list, so they agree with each other.
    const std::vector<Node> members = group.resolveMembers(nodes);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(0);

    auto *name = new OverflowTooltipText(group.name);
    name->setObjectName(QStringLiteral("node-group-name-cell"));
    // 198 px and the 12 px spacing after it make up the 210 px of the header's column; the
    // strategy cell splits its 160 px in the same way, so long text stops short of the next
    // column.
    name->setFixedWidth(kNameWidth - 12);
    row->addWidget(name);
    row->addSpacing(12);
    m_members->setText(QString::number(members.size()));
    m_members->setObjectName(QStringLiteral("node-group-members-cell"));
    m_members->setFixedWidth(kMembersWidth);
    alignMembers();
    row->addWidget(m_members);
    auto *strategy = new OverflowTooltipText(nodeGroupStrategyLabel(this, group.strategy));
    strategy->setFixedWidth(kStrategyWidth - 12);
    row->addWidget(strategy);
    row->addSpacing(12);

    const auto ranked = rankNodeGroupCountries(members);
    // Either branch sets m_flags under the same object name. The label has no CountryFlag below
    // it, so flagCodes() returns an empty list for it.
    if (ranked.empty()) {
        auto *none = greyText(11);
        none->setObjectName(QStringLiteral("node-group-country-flags"));
        none->setText(vesk::tr(parent, QStringLiteral("No country data"), QStringLiteral("暂无国家信息")));
        m_flags = none;
    } else {
        auto *strip = new FlagStrip;
        strip->setObjectName(QStringLiteral("node-group-country-flags"));
        for (const auto &[code, count] : ranked) {
            auto *flag = new CountryFlag(code, 20);
            flag->setToolTip(code + QStringLiteral(" · ") + QString::number(count));
            strip->add(flag);
        }
        m_flags = strip;
    }
    // The flags are the one stretching cell and take what the fixed columns leave. The alignment
    // is vertical only, so the strip keeps the full width for wrapping.
    row->addWidget(m_flags, 1, Qt::AlignVCenter);

    auto *actions = new QWidget;
    actions->setFixedWidth(kActionsWidth);
    auto *buttons = new QHBoxLayout(actions);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(4);
    // Pushes the buttons to the trailing edge: three of 30 px with two gaps of 4 px take 98 of the
    // 112 px.
    buttons->addStretch(1);
    const QColor normal = QColor::fromRgba(0xFF8A94A8);
    // For the current group only the icon and its colour differ; a click still calls onUse.
    buttons->addWidget(actionButton(QStringLiteral("node-group-use"),
        isCurrent ? QStringLiteral("check") : QStringLiteral("play"), isCurrent ? QColor::fromRgba(0xFF60A5FA) : normal,
        vesk::tr(parent, QStringLiteral("Use this group"), QStringLiteral("使用此节点组")), std::move(onUse), this));
    buttons->addWidget(actionButton(QStringLiteral("node-group-edit"), QStringLiteral("pencil"), normal,
        vesk::tr(parent, QStringLiteral("Edit"), QStringLiteral("编辑")), std::move(onEdit), this));
    buttons->addWidget(
        actionButton(QStringLiteral("node-group-delete"), QStringLiteral("trash-2"), QColor::fromRgba(0xFFEF4444),
            vesk::tr(parent, QStringLiteral("Delete"), QStringLiteral("删除")), std::move(onDelete), this));
    row->addWidget(actions);
}

void NodeGroupCard::alignMembers()
{
    // AlignAbsolute makes the side chosen here final. Without it Qt may swap left and right once
    // more according to direction.
    m_members->setAlignment(Qt::AlignAbsolute | Qt::AlignVCenter
        | (layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft));
}

void NodeGroupCard::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The alignment is absolute, so Qt does not mirror it and it has to be set again when the
    // direction changes.
    if (event->type() == QEvent::LayoutDirectionChange) {
        alignMembers();
    }
}

// findChildren lists the flags in the order in which the strip adopted them, which is the ranking
// by count.
QStringList NodeGroupCard::flagCodes() const
{
    QStringList codes;
    for (const CountryFlag *flag : m_flags->findChildren<CountryFlag *>()) {
        codes << flag->code();
    }
    return codes;
}

QString NodeGroupCard::memberCountText() const
{
    return m_members->text();
}

void NodeGroupCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The tint goes first so that the separator line stays visible on top of it.
    if (m_current) {
        QColor tint = QColor::fromRgba(0xFF3B82F6);
        tint.setAlphaF(0.08);
        painter.fillRect(rect(), tint);
    }
    // fromRgba keeps the alpha byte: 0x14 is 20 of 255, a faint white line.
    painter.setPen(QColor::fromRgba(0x14FFFFFF));
    painter.drawLine(rect().bottomLeft(), rect().bottomRight());
}

// Most widgets start without a parent and get one when they are added to a layout or the stack.
// The pages must be added in the order loading, error, empty, table, because rebuild() selects
// them by index 0 to 3. The provider connections and retranslate() come last, since they lead to
// rebuild(), which needs m_rows and the other widgets in place.
NodeGroupsScreen::NodeGroupsScreen(ProviderContainer &container, Navigation navigation, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_navigation(std::move(navigation))
    , m_count(greyText(11))
    , m_content(new QStackedWidget)
    , m_errorText(new QLabel)
    , m_retry(new QPushButton)
    , m_emptyTitle(new QLabel)
    , m_emptyBody(greyText(12, QStringLiteral("#8A94A8")))
    , m_emptyCreate(new QPushButton)
    , m_header(new QWidget)
    , m_rows(nullptr)
{
    setObjectName(QStringLiteral("page-node-groups"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    QPointer<NodeGroupsScreen> self(this);
    // Ties a task to the page. A QCoro task runs up to its first suspension as soon as it is
    // called, so the page may already have gone when the task arrives here; hence the check before
    // connecting.
    const auto run = [self](QCoro::Task<> task) {
        if (self) {
            QCoro::connect(std::move(task), self.data(), [] {});
        }
    };
    m_count->setObjectName(QStringLiteral("node-groups-count"));
    // Both toolbar buttons start without a label; retranslate() supplies it.
    m_refresh = new ToolbarButton(
        QString(), [this, run] { run(refresh()); }, AppGlyph::refresh);
    m_refresh->setObjectName(QStringLiteral("node-groups-refresh"));
    m_create = new ToolbarButton(
        QString(), [this, run] { run(openDialog(std::nullopt)); }, AppGlyph::add);
    m_create->setObjectName(QStringLiteral("node-groups-create"));
    m_toolbar = new DesktopToolbar(
        QString(), new FeatureHelpButton(FeatureHelpTopic::nodeGroups), { m_count, m_refresh, m_create });

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_toolbar);
    column->addWidget(m_content, 1);

    // Loading.
    auto *loading = new QLabel(QStringLiteral("…"));
    loading->setObjectName(QStringLiteral("node-groups-loading"));
    loading->setAlignment(Qt::AlignCenter);
    loading->setStyleSheet(QStringLiteral("color: #78839A; font-size: 24px;"));
    m_content->addWidget(loading);

    // Error.
    auto *error = new QWidget;
    error->setObjectName(QStringLiteral("node-groups-error"));
    auto *errorColumn = new QVBoxLayout(error);
    errorColumn->addStretch(1);
    auto *alert = new QLabel;
    alert->setPixmap(
        AppIcons::pixmap(QStringLiteral("alert-circle"), QColor::fromRgba(0xFFEF4444), 36, devicePixelRatioF()));
    errorColumn->addWidget(alert, 0, Qt::AlignHCenter);
    m_errorText->setStyleSheet(QStringLiteral("color: #E8EDF5; font-size: 13px;"));
    m_errorText->setWordWrap(true);
    m_errorText->setAlignment(Qt::AlignCenter);
    errorColumn->addWidget(m_errorText);
    m_retry->setObjectName(QStringLiteral("node-groups-retry"));
    m_retry->setProperty("variant", QStringLiteral("outlined"));
    errorColumn->addWidget(m_retry, 0, Qt::AlignHCenter);
    errorColumn->addStretch(1);
    m_content->addWidget(error);
    // Retry presses the toolbar's Refresh, so both take the same path; while that button is
    // disabled, click() does nothing.
    connect(m_retry, &QPushButton::clicked, m_refresh, &QAbstractButton::click);

    // Empty.
    auto *empty = new QWidget;
    empty->setObjectName(QStringLiteral("node-groups-empty"));
    auto *emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setSpacing(10);
    emptyColumn->addStretch(1);
    auto *glyph = new QLabel;
    {
        // The pixmap is sized in device pixels but painted in logical ones: at a ratio of 2 it
        // holds 80 x 80 pixels and the glyph is still drawn into 40 x 40.
        QPixmap pixmap(QSize(40, 40) * devicePixelRatioF());
        pixmap.setDevicePixelRatio(devicePixelRatioF());
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        paintAppGlyph(painter, AppGlyph::nodeGroups, QRectF(0, 0, 40, 40), QColor::fromRgba(0xFF78839A));
        // The painter has to release the pixmap before the label takes its copy.
        painter.end();
        glyph->setPixmap(pixmap);
    }
    emptyColumn->addWidget(glyph, 0, Qt::AlignHCenter);
    m_emptyTitle->setStyleSheet(QStringLiteral("color: #E8EDF5; font-size: 15px; font-weight: 600;"));
    emptyColumn->addWidget(m_emptyTitle, 0, Qt::AlignHCenter);
    emptyColumn->addWidget(m_emptyBody, 0, Qt::AlignHCenter);
    m_emptyCreate->setObjectName(QStringLiteral("node-groups-empty-create"));
    m_emptyCreate->setProperty("variant", QStringLiteral("filled"));
    m_emptyCreate->setIcon(AppIcons::icon(QStringLiteral("plus"), Qt::white));
    m_emptyCreate->setCursor(Qt::PointingHandCursor);
    emptyColumn->addWidget(m_emptyCreate, 0, Qt::AlignHCenter);
    emptyColumn->addStretch(1);
    m_content->addWidget(empty);
    connect(m_emptyCreate, &QPushButton::clicked, this, [this, run] { run(openDialog(std::nullopt)); });

    // The table: at least 880 px wide (the page scrolls sideways below that), the rows scroll inside the frame.
    auto *sideways = new QScrollArea;
    sideways->setObjectName(QStringLiteral("node-groups-table-scroll"));
    sideways->setWidgetResizable(true);
    sideways->setFrameShape(QFrame::NoFrame);
    // Height is left to the inner list, so the header stays in place while the rows scroll.
    sideways->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sideways->viewport()->setAutoFillBackground(false);
    auto *tableHost = new QWidget;
    // The extra 32 px are the 16 px margins on both sides, so the frame itself keeps at least 880
    // px.
    tableHost->setMinimumWidth(kMinTableWidth + 32);
    auto *hostColumn = new QVBoxLayout(tableHost);
    hostColumn->setContentsMargins(16, 16, 16, 16);
    auto *frame = new QFrame;
    frame->setObjectName(QStringLiteral("node-group-list-frame"));
    frame->setStyleSheet(QStringLiteral("QFrame#node-group-list-frame { background: rgba(255,255,255,10);"
                                        " border: 1px solid rgba(255,255,255,20); border-radius: 12px; }"));
    auto *frameColumn = new QVBoxLayout(frame);
    // The 1 px margin keeps the children off the frame's border; the header's corner radius of 11
    // px is the frame's 12 less that pixel.
    frameColumn->setContentsMargins(1, 1, 1, 1);
    frameColumn->setSpacing(0);
    m_header->setObjectName(QStringLiteral("node-groups-header"));
    m_header->setFixedHeight(36);
    m_header->setAttribute(Qt::WA_StyledBackground);
    m_header->setStyleSheet(
        QStringLiteral("QWidget#node-groups-header { background: #0F1525; border-top-left-radius: 11px;"
                       " border-top-right-radius: 11px; } QLabel { color: #8A94A8; font-size: 11px;"
                       " font-weight: 600; }"));
    auto *headerRow = new QHBoxLayout(m_header);
    headerRow->setContentsMargins(12, 0, 12, 0);
    headerRow->setSpacing(0);
    // The key becomes part of the label's object name, by which retranslate() finds it. A width of
    // 0 marks the stretching column, and the order must match the cells in NodeGroupCard.
    const struct {
        const char *key;
        int width;
    } columns[] = { { "name", kNameWidth }, { "members", kMembersWidth }, { "strategy", kStrategyWidth },
        { "countries", 0 }, { "actions", kActionsWidth } };
    for (const auto &column : columns) {
        auto *label = new QLabel;
        label->setObjectName(QStringLiteral("node-groups-header-") + QLatin1String(column.key));
        if (column.width > 0) {
            label->setFixedWidth(column.width);
        }
        if (QLatin1String(column.key) == QLatin1String("actions")) {
            label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        }
        headerRow->addWidget(label, column.width > 0 ? 0 : 1);
    }
    frameColumn->addWidget(m_header);
    auto *divider = new QFrame;
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,20); border: none;"));
    frameColumn->addWidget(divider);
    auto *list = new QScrollArea;
    list->setObjectName(QStringLiteral("node-groups-list"));
    list->setWidgetResizable(true);
    list->setFrameShape(QFrame::NoFrame);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    list->viewport()->setAutoFillBackground(false);
    auto *rowsHost = new QWidget;
    rowsHost->setAutoFillBackground(false);
    m_rows = new QVBoxLayout(rowsHost);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    // The stretch stays the last item and holds a short list at the top; rebuild() inserts the
    // cards in front of it.
    m_rows->addStretch(1);
    list->setWidget(rowsHost);
    frameColumn->addWidget(list, 1);
    hostColumn->addWidget(frame, 1);
    sideways->setWidget(tableHost);
    m_content->addWidget(sideways);

    // Any of the three sources can change what a row shows, so each triggers a full rebuild. With
    // the page as context, the connections end when it is destroyed.
    connect(m_container.read(nodeGroupsProvider).get(), &Notifier::changed, this, [this] { rebuild(); });
    connect(m_container.read(currentNodeGroupIdProvider).get(), &Notifier::changed, this, [this] { rebuild(); });
    connect(m_container.read(nodesProvider).get(), &Notifier::changed, this, [this] { rebuild(); });
    // Sets the texts and, through its closing rebuild(), fills the page for the first time.
    retranslate();
}

QString NodeGroupsScreen::countText() const
{
    return m_count->text();
}

// Searches the cards of the last rebuild(); while the loading, error or empty page is up there are
// none, so the result is null.
NodeGroupCard *NodeGroupsScreen::card(qint64 groupId) const
{
    for (NodeGroupCard *card : m_cards) {
        if (card->objectName() == QString::number(groupId)) {
            return card;
        }
    }
    return nullptr;
}

// Replaces the rows instead of updating them. The count is written before the state is examined,
// so it reads 0 when there is no data. Loading is tested before an error, and an error before an
// empty list, so a failed load is not mistaken for having no groups.
void NodeGroupsScreen::rebuild()
{
    const auto &state = m_container.read(nodeGroupsProvider)->state();
    const std::vector<NodeGroup> groups = state.hasData() ? state.value() : std::vector<NodeGroup> {};
    m_count->setText(vesk::tr(this, QStringLiteral("Total"), QStringLiteral("共")) + QLatin1Char(' ')
        + QString::number(groups.size()));
    for (NodeGroupCard *card : m_cards) {
        // Deletion is deferred because a rebuild can start inside the click of a card's own
        // button, when a provider changes before the task first suspends. Taking the card out of
        // the layout at once lets the new ones count from index 0.
        card->deleteLater();
        m_rows->removeWidget(card);
    }
    m_cards.clear();
    if (state.isLoading()) {
        m_content->setCurrentIndex(0);
        return;
    }
    if (state.hasError()) {
        m_errorText->setText(vesk::tr(this, QStringLiteral("Failed to load"), QStringLiteral("加载失败"))
            + QStringLiteral(": ") + vesk::errorText(state.errorState().error));
        m_content->setCurrentIndex(1);
        return;
    }
    if (groups.empty()) {
        m_content->setCurrentIndex(2);
        return;
    }
    m_content->setCurrentIndex(3);
    // While the node list is not there, rows count no members and show no flags.
    const auto &nodesState = m_container.read(nodesProvider)->state();
    const std::vector<Node> nodes = nodesState.hasData() ? nodesState.value() : std::vector<Node> {};
    const std::optional<qint64> current = m_container.read(currentNodeGroupIdProvider)->value();
    QPointer<NodeGroupsScreen> self(this);
    const auto run = [self](QCoro::Task<> task) {
        if (self) {
            QCoro::connect(std::move(task), self.data(), [] {});
        }
    };
    int index = 0;
    for (const NodeGroup &group : groups) {
        // Both ids must be present: a group without an id is not current, even when no current
        // group is set.
        const bool isCurrent = group.id && current && *group.id == *current;
        // The callbacks hold their own copy of the group, because `groups` ends with this call.
        // The page is the parent at first, which gives the card a context for its texts;
        // insertWidget then moves it to the rows' host.
        auto *card = new NodeGroupCard(
            group, nodes, isCurrent, [this, run, group] { run(useGroup(group)); },
            [this, run, group] { run(openDialog(group)); }, [this, run, group] { run(confirmDelete(group)); }, this);
        m_rows->insertWidget(index++, card);
        m_cards.push_back(card);
    }
}

// Nothing of the page is used after the wait, so it may be destroyed meanwhile without a check
// here.
QCoro::Task<> NodeGroupsScreen::refresh()
{
    auto groups = m_container.read(nodeGroupsProvider);
    try {
        auto task = groups->refresh();
        co_await std::move(task);
    } catch (...) {
        // The page shows the load error with its Retry button.
    }
}

// Without a value the dialog is opened for a new group, as the two create buttons do; a row's Edit
// passes its group.
QCoro::Task<> NodeGroupsScreen::openDialog(std::optional<NodeGroup> edit)
{
    NodeGroupDialog::Navigation navigation { m_navigation.go };
    auto task = showNodeGroupDialog(m_container, this, std::move(edit), std::move(navigation));
    co_await std::move(task);
}

// The group is taken by value because the card whose callback passed it can be replaced during the
// wait. On success the app goes to the home page.
QCoro::Task<> NodeGroupsScreen::useGroup(NodeGroup group)
{
    QPointer<NodeGroupsScreen> self(this);
    // Translated before the wait, while the page certainly exists.
    const QString caption = vesk::tr(this, QStringLiteral("Unable to use group"), QStringLiteral("选择节点组失败"));
    auto controller = m_container.read(desktopConnectionControllerProvider);
    std::exception_ptr failure;
    try {
        auto task = controller->selectNodeGroup(group);
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    // Must come before any use of `this`. If the user has left the page meanwhile, neither the
    // message nor the jump to the home page should disturb them.
    if (!self || !self->isVisible()) {
        co_return;
    }
    if (failure) {
        showSnackBar(this, caption + QStringLiteral(": ") + vesk::fullErrorText(failure));
        co_return;
    }
    // The default Navigation holds an empty function, and calling that would throw.
    if (m_navigation.go) {
        m_navigation.go(QStringLiteral("/home"));
    }
}

// Asks first, then removes the group by id. The group is a copy, so its name and id hold while the
// question is open, whatever happens to the rows.
QCoro::Task<> NodeGroupsScreen::confirmDelete(NodeGroup group)
{
    QPointer<NodeGroupsScreen> self(this);
    const QString body = vesk::tr(this, QStringLiteral("Delete"), QStringLiteral("确定要删除")) + QStringLiteral(" 「")
        + group.name + QStringLiteral("」?");
    auto question = confirmDestructive(this, QStringLiteral("node-group-delete"),
        vesk::tr(this, QStringLiteral("Delete node group"), QStringLiteral("删除节点组")), body,
        vesk::tr(this, QStringLiteral("Delete"), QStringLiteral("删除")));
    const bool yes = co_await std::move(question);
    // The question may stay open for long, so the page is checked again before its members are
    // used. A group without an id has nothing to remove.
    if (!yes || !group.id || !self || !self->isVisible()) {
        co_return;
    }
    // Taken now so that a failure can still be reported after the page has gone.
    QPointer<QWidget> messageArea = window();
    const QString caption = vesk::tr(this, QStringLiteral("Delete failed"), QStringLiteral("删除失败"));
    auto groups = m_container.read(nodeGroupsProvider);
    std::exception_ptr failure;
    try {
        auto task = groups->remove(*group.id);
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    // Only locals are used after the removal, not the page. The message area is a QPointer because
    // the window can close as well; the failure then goes unreported.
    if (failure && messageArea) {
        showSnackBar(messageArea, caption + QStringLiteral(": ") + vesk::fullErrorText(failure));
    }
}

// The fixed texts are set here and not in the constructor, so a language change runs the same code
// as the first display.
void NodeGroupsScreen::retranslate()
{
    m_toolbar->setTitle(trKey(this, QStringLiteral("nav.nodeGroups")));
    m_refresh->setLabel(vesk::tr(this, QStringLiteral("Refresh"), QStringLiteral("刷新")));
    m_create->setLabel(vesk::tr(this, QStringLiteral("New group"), QStringLiteral("新建节点组")));
    m_retry->setText(vesk::tr(this, QStringLiteral("Retry"), QStringLiteral("重试")));
    m_emptyTitle->setText(vesk::tr(this, QStringLiteral("No node groups"), QStringLiteral("暂无节点组")));
    m_emptyBody->setText(vesk::tr(this, QStringLiteral("Group nodes for automatic selection or failover."),
        QStringLiteral("把多个节点编组，根据策略自动选择 / 主备切换")));
    m_emptyCreate->setText(vesk::tr(this, QStringLiteral("New group"), QStringLiteral("新建节点组")));
    // The keys must match those of the header columns in the constructor; one without a label is
    // passed over.
    const std::pair<const char *, TextPair> headers[] = {
        { "name", { QStringLiteral("Group name"), QStringLiteral("组名称") } },
        { "members", { QStringLiteral("Nodes"), QStringLiteral("节点数") } },
        { "strategy", { QStringLiteral("Distribution strategy"), QStringLiteral("分发策略") } },
        { "countries", { QStringLiteral("Countries"), QStringLiteral("节点国家") } },
        { "actions", { QStringLiteral("Actions"), QStringLiteral("操作") } },
    };
    for (const auto &[key, text] : headers) {
        if (auto *label = m_header->findChild<QLabel *>(QStringLiteral("node-groups-header-") + QLatin1String(key))) {
            label->setText(vesk::tr(this, text));
        }
    }
    // The cards fix their texts when they are built, so a new language needs new cards; the count
    // and the error text are written again as well.
    rebuild();
}

void NodeGroupsScreen::changeEvent(QEvent *event)
{
    // Texts are looked up for this widget as context, so a new parent can bring another language
    // just as a language change does.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

// WA_OpaquePaintEvent tells Qt not to clear the background, so the whole rectangle has to be
// filled here or old pixels would remain.
void NodeGroupsScreen::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), AppPalette::color(AppPalette::canvas));
}

} // namespace vesk
