/*
 * Shows nodes grouped in sections as one scrolling list of rows that can be ticked. The model
 * flattens the sections into header, node and placeholder rows, and the delegate reads those rows
 * straight from the model to size and paint them. Mouse clicks, key presses and activation by key
 * all end in one method, which calls the owner's callbacks and leaves the selection as it is. A
 * tick therefore changes on screen once the owner passes the new sections and selection to
 * setContent, which rebuilds the rows. Row numbers and references into the model hold until that
 * next rebuild.
 */
#include "client/features/node_groups/ui/node_group_member_list.h"

#include "client/core/i18n/app_i18n.h"
#include "client/features/nodes/ui/node_badges.h"
#include "client/ui/components/country_flag.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

namespace vesk {

namespace {

constexpr int kSectionHeight = 36;
// A minimum: sizeHint makes a node row taller when its latencies need more room.
constexpr int kNodeHeight = 52;
constexpr int kEmptyHeight = 120;

// This prefix itself starts with the header row prefix "node-group-source-", so a key has to be
// tested for it before being looked up as a row key.
const QString kSectionSelectPrefix = QStringLiteral("node-group-source-select-");

// The section's check box within its row: only a press on it toggles the section.
QRect sectionBoxRect(const QRect &rect, bool rtl)
{
    // Mirroring keeps the same 10 px margin on the other side. In a row with left 0 and width 400,
    // right() is 399 and the box covers x 10 to 25; mirrored, its left is 0 + 399 - 25 = 374 and
    // it covers 374 to 389.
    const QRect box(rect.left() + 10, rect.center().y() - 8, 16, 16);
    return rtl ? QRect(rect.left() + rect.right() - box.right(), box.top(), box.width(), box.height()) : box;
}

QString sectionKey(const NodeGroupMemberSection &section)
{
    // The section without a subscription has no id to build a key from, so it gets a fixed word.
    // Keys stay distinct as long as there is one such section.
    return section.subscription ? QString::number(section.subscription->id) : QStringLiteral("mine");
}

void paintCheck(QPainter *painter, const QWidget *widget, const QRect &box, Qt::CheckState state, bool enabled)
{
    QStyleOptionButton option;
    option.rect = box;
    option.state = enabled ? QStyle::State_Enabled : QStyle::State_None;
    // State_NoChange is what Qt styles draw as the partly checked mark.
    option.state |= state == Qt::Checked ? QStyle::State_On
        : state == Qt::PartiallyChecked  ? QStyle::State_NoChange
                                         : QStyle::State_Off;
    QStyle *style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, painter, widget);
}

class MemberDelegate : public QStyledItemDelegate {
public:
    explicit MemberDelegate(NodeGroupMemberModel *model, QObject *parent)
        : QStyledItemDelegate(parent)
        , m_model(model)
    { }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The row is looked up without a bounds check, so the index must belong to the model's
        // current rows.
        const auto &row = m_model->rows()[std::size_t(index.row())];
        switch (row.kind) {
        case NodeGroupMemberRow::Kind::section:
            return { 100, kSectionHeight };
        case NodeGroupMemberRow::Kind::node: {
            // The latencies wrap onto a second line when the row is too narrow for both.
            const auto *view = qobject_cast<const QListView *>(parent());
            // The row spans the viewport, so its width decides the wrapping; the option's
            // rectangle is used if the delegate's parent is not a list view.
            const int width = view ? view->viewport()->width() : option.rect.width();
            // 62 is where paint starts the text and 12 is its end margin, so the height is worked
            // out for the width the text really gets. A 400 px viewport leaves 326 px. The numbers
            // here and in paint have to change together.
            const int textWidth = std::max(0, width - 12 - 62);
            return { 100,
                std::max(kNodeHeight,
                    28 + nodeGroupLatenciesHeight(nodeGroupLatencyTexts(option.widget, row.node), textWidth) + 6) };
        }
        case NodeGroupMemberRow::Kind::emptySubscription:
            return { 100, kEmptyHeight };
        }
        return { 100, kNodeHeight };
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const auto &row = m_model->rows()[std::size_t(index.row())];
        const QWidget *context = option.widget;
        const QRect rect = option.rect;
        // Every box below is laid out left to right and placed through `at`, which mirrors it across the row
        // right to left; `lead` and `trail` are the start and end sides of a text, absolute so that the painter
        // of a right-to-left list does not flip them back.
        const bool rtl = option.direction == Qt::RightToLeft;
        const Qt::Alignment lead = Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft);
        const Qt::Alignment trail = Qt::AlignAbsolute | (rtl ? Qt::AlignLeft : Qt::AlignRight);
        const auto at = [&rect, rtl](const QRect &box) {
            return rtl ? QRect(rect.left() + rect.right() - box.right(), box.top(), box.width(), box.height()) : box;
        };
        const bool enabled = m_model->enabled();
        // The painter is shared with the other rows, so the pen, font, brush and render hint set
        // below are undone by the restore at the end.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QFont base = AppTheme::makeFont(AppTheme::fontFamilies(), 12, QFont::Normal);
        const QFont mono = AppTheme::makeFont(AppTheme::monoFamilies(), 10, QFont::Normal);
        const QFont small = AppTheme::makeFont(AppTheme::fontFamilies(), 11, QFont::Normal);
        const NodeGroupMemberSection &section = m_model->sections()[std::size_t(row.section)];
        if (row.kind == NodeGroupMemberRow::Kind::section) {
            painter->fillRect(rect, QColor::fromRgba(0xFF0A1020));
            const int listed = int(section.nodes.size());
            const int chosen = m_model->selectedIn(row.section);
            // With three nodes listed, none chosen is unchecked, two is partly checked and three
            // is checked. An empty section has 0 of 0 chosen; the test for listed > 0 keeps that
            // from counting as checked.
            const Qt::CheckState state = listed > 0 && chosen == listed ? Qt::Checked
                : chosen == 0                                           ? Qt::Unchecked
                                                                        : Qt::PartiallyChecked;
            // The same rectangle function decides which presses count as a hit, so the drawn box
            // and the clickable area agree. An empty section's box is drawn disabled, since
            // activating it does nothing.
            paintCheck(painter, context, sectionBoxRect(rect, rtl), state, enabled && listed > 0);
            const QString count = QStringLiteral("%1 / %2").arg(chosen).arg(listed);
            painter->setFont(small);
            const int countWidth = QFontMetrics(small).horizontalAdvance(count);
            painter->setPen(QColor::fromRgba(0xFF78839A));
            painter->drawText(at(QRect(rect.right() - 12 - countWidth, rect.top(), countWidth, rect.height())),
                Qt::AlignVCenter | trail, count);
            const QString title = section.subscription
                ? vesk::tr(context, QStringLiteral("Subscriptions"), QStringLiteral("订阅节点")) + QStringLiteral(" · ")
                    + section.subscription->name
                : vesk::tr(context, QStringLiteral("My nodes"), QStringLiteral("我的节点"));
            QFont bold = base;
            bold.setWeight(QFont::DemiBold);
            painter->setFont(bold);
            painter->setPen(QColor::fromRgba(0xFFE8EDF5));
            // The title gives way to the count: 36 px clear the check box, and the 24 px cover the
            // count's 12 px end margin and a gap between the two.
            const QRect titleRect(rect.left() + 36, rect.top(), rect.width() - 36 - countWidth - 24, rect.height());
            painter->drawText(at(titleRect), Qt::AlignVCenter | lead,
                QFontMetrics(bold).elidedText(title, Qt::ElideRight, titleRect.width()));
        } else if (row.kind == NodeGroupMemberRow::Kind::node) {
            const Node &node = row.node;
            paintCheck(painter, context, at(QRect(rect.left() + 10, rect.top() + 10, 16, 16)),
                m_model->selected(node.id) ? Qt::Checked : Qt::Unchecked, enabled);
            // The flag as an image: emoji flags need a font this system may not have.
            CountryFlag::paint(
                *painter, at(QRect(rect.left() + 34, rect.top() + 11, 18, 14)).topLeft(), node.country, 18);
            painter->setPen(QColor::fromRgba(0xFFE8EDF5));
            const int textLeft = rect.left() + 62;
            const int textWidth = rect.right() - 12 - textLeft;
            painter->setFont(base);
            const QFontMetrics baseMetrics(base);
            // A long name stops at two thirds of the text width, which leaves room for the
            // address. In a 400 px row the text has 325 px, so the name gets at most 216.
            const QString name = baseMetrics.elidedText(node.name, Qt::ElideRight, std::max(40, textWidth * 2 / 3));
            const int nameWidth = baseMetrics.horizontalAdvance(name);
            painter->drawText(at(QRect(textLeft, rect.top() + 6, nameWidth, 22)), Qt::AlignVCenter | lead, name);
            painter->setFont(mono);
            painter->setPen(QColor::fromRgba(0xFF8A94A8));
            // The address starts 8 px after the name as drawn, so a short name leaves it more
            // room. In a 400 px row a 100 px name puts it at 62 + 100 + 8 = 170, with 217 px left.
            const int serverLeft = textLeft + nameWidth + 8;
            const int serverWidth = std::max(0, rect.right() - 12 - serverLeft);
            painter->drawText(at(QRect(serverLeft, rect.top() + 6, serverWidth, 22)), Qt::AlignVCenter | lead,
                QFontMetrics(mono).elidedText(node.hostPort(), Qt::ElideRight, serverWidth));
            const QRect latencies(textLeft, rect.top() + 28, std::max(0, textWidth), rect.bottom() - 28 - rect.top());
            paintNodeGroupLatencies(*painter, at(latencies), nodeGroupLatencyTexts(context, node), node, rtl);
        } else {
            // A subscription section without nodes either was tested and had none to offer, or
            // still needs its test; the text tells the two apart.
            const QString text = section.hasTested
                ? trKey(context, QStringLiteral("nodeGroups.subscriptionNoAvailable"))
                : trKey(context, QStringLiteral("nodeGroups.subscriptionNeedsTest"));
            // This is just a drawing of a button. A click anywhere in the row starts the test,
            // since the click handler checks the position for header rows alone.
            const QRect button = rect.adjusted(24, 16, -24, -16);
            painter->setPen(QPen(QColor::fromRgba(enabled ? 0x40FFFFFF : 0x1AFFFFFF), 1));
            painter->setBrush(Qt::NoBrush);
            // The half pixel inset puts the 1 px outline on pixel centres, so antialiasing does
            // not blur it over two pixels.
            painter->drawRoundedRect(QRectF(button).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
            painter->setFont(base);
            painter->setPen(QColor::fromRgba(0xFF8A94A8));
            painter->drawText(button.adjusted(16, 8, -16, -8), Qt::AlignCenter | Qt::TextWordWrap, text);
        }
        if ((option.state & QStyle::State_HasFocus) && option.widget && option.widget->hasFocus()) {
            // The row the keyboard is on.
            painter->fillRect(rect, AppPalette::color(AppPalette::fillHover));
        }
        painter->setPen(QColor::fromRgba(0x14FFFFFF));
        painter->drawLine(rect.bottomLeft(), rect.bottomRight());
        painter->restore();
    }

private:
    NodeGroupMemberModel *m_model;
};

} // namespace

void NodeGroupMemberModel::reset(
    std::vector<NodeGroupMemberSection> sections, std::vector<qint64> selection, bool enabled)
{
    // The view must learn of the reset before the vectors change, because its indexes refer to the
    // old rows.
    beginResetModel();
    m_sections = std::move(sections);
    m_selection = std::move(selection);
    m_enabled = enabled;
    m_rows.clear();
    // Own nodes A and B followed by subscription 7 without nodes give five rows: header "mine", A,
    // B, header 7 and the placeholder of 7. Each row keeps the index of its section, so the rows
    // are valid just for this set of sections.
    for (std::size_t i = 0; i < m_sections.size(); ++i) {
        const NodeGroupMemberSection &section = m_sections[i];
        m_rows.push_back({ NodeGroupMemberRow::Kind::section, int(i), {},
            QStringLiteral("node-group-source-") + sectionKey(section) });
        // The key comes from the node id alone. If the same id is listed in two sections, both
        // rows share a key and rowOf finds the first.
        for (const Node &node : section.nodes) {
            m_rows.push_back({ NodeGroupMemberRow::Kind::node, int(i), node,
                QStringLiteral("node-group-member-") + QString::number(node.id) });
        }
        // An empty section without a subscription gets its header and no placeholder, as there is
        // nothing to test.
        if (section.subscription && section.nodes.empty()) {
            m_rows.push_back({ NodeGroupMemberRow::Kind::emptySubscription, int(i), {},
                QStringLiteral("node-group-subscription-test-") + QString::number(section.subscription->id) });
        }
    }
    endResetModel();
}

int NodeGroupMemberModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat, so a row has no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant NodeGroupMemberModel::data(const QModelIndex &index, int role) const
{
    // There is no display text here, because the delegate reads the rows directly.
    if (!index.isValid() || index.row() >= int(m_rows.size())) {
        return {};
    }
    const NodeGroupMemberRow &row = m_rows[std::size_t(index.row())];
    if (role == KeyRole) {
        return row.key;
    }
    // Painting may cut off the name and address, so the tooltip gives both in full.
    if (role == Qt::ToolTipRole && row.kind == NodeGroupMemberRow::Kind::node) {
        return row.node.name + QLatin1Char('\n') + row.node.hostPort();
    }
    if (role == Qt::ToolTipRole && row.kind == NodeGroupMemberRow::Kind::section
        && m_sections[std::size_t(row.section)].subscription) {
        return m_sections[std::size_t(row.section)].subscription->name;
    }
    return {};
}

bool NodeGroupMemberModel::selected(qint64 id) const
{
    // The selection may hold ids that are not listed; they match no row and so have no effect
    // here.
    return std::find(m_selection.begin(), m_selection.end(), id) != m_selection.end();
}

int NodeGroupMemberModel::selectedIn(int section) const
{
    // Counting runs over the listed nodes instead of the selection, so the result cannot exceed
    // the number listed, which the header's checked state relies on.
    const auto &nodes = m_sections[std::size_t(section)].nodes;
    return int(std::count_if(nodes.begin(), nodes.end(), [this](const Node &node) { return selected(node.id); }));
}

int NodeGroupMemberModel::rowOf(const QString &key) const
{
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].key == key) {
            return int(i);
        }
    }
    // Callers pass this on or test for it: a negative row means that nothing happens or an empty
    // rectangle is returned.
    return -1;
}

NodeGroupMemberList::NodeGroupMemberList(Actions actions, QWidget *parent)
    : QFrame(parent)
    , m_actions(std::move(actions))
    , m_model(new NodeGroupMemberModel(this))
    , m_stack(new QStackedWidget)
    , m_empty(new QLabel)
    , m_view(new QListView)
{
    setObjectName(QStringLiteral("node-group-member-list"));
    setStyleSheet(QStringLiteral("QFrame#node-group-member-list { border: 1px solid rgba(255,255,255,20);"
                                 " border-radius: 10px; background: transparent; }"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(1, 1, 1, 1);
    column->addWidget(m_stack);
    m_empty->setObjectName(QStringLiteral("node-group-member-empty"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setWordWrap(true);
    m_empty->setStyleSheet(QStringLiteral("color: #78839A; font-size: 12px;"));
    // Added first, so it is page 0 and the view is page 1; setContent switches by these numbers.
    m_stack->addWidget(m_empty);
    m_view->setObjectName(QStringLiteral("node-group-member-scroll"));
    m_view->setModel(m_model);
    // The view has to be the delegate's parent: sizeHint casts the parent to find the viewport
    // width, and setItemDelegate does not take ownership.
    m_view->setItemDelegate(new MemberDelegate(m_model, m_view));
    m_view->setFrameShape(QFrame::NoFrame);
    // Ticks live in the model, so the view's own selection is off and does not compete with them.
    m_view->setSelectionMode(QAbstractItemView::NoSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Headers, nodes and placeholders differ in height, so the view must ask for the size of each
    // row.
    m_view->setUniformItemSizes(false);
    m_view->setResizeMode(QListView::Adjust); // rows whose latencies wrap grow when the list narrows
    m_view->setMouseTracking(true);
    m_view->viewport()->setAutoFillBackground(false);
    m_view->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    m_stack->addWidget(m_view);
    connect(m_view, &QListView::clicked, this, [this](const QModelIndex &index) {
        const NodeGroupMemberRow &row = m_model->rows()[std::size_t(index.row())];
        // Both the row rectangle and the stored press point are in viewport coordinates. The test
        // uses where the button went down, as the signal itself carries no position.
        if (row.kind == NodeGroupMemberRow::Kind::section
            && !sectionBoxRect(m_view->visualRect(index), m_view->layoutDirection() == Qt::RightToLeft)
                    .contains(m_pressedAt)) {
            return; // a press on the header beside the box
        }
        activateRow(index.row());
    });
    // Mouse events arrive at the viewport and key events at the view, so the filter is installed
    // on both.
    m_view->viewport()->installEventFilter(this);
    // From the keyboard: the arrows and Page Up/Down move the current row (the view does that), Space or Enter
    // ticks it as a click does.
    m_view->installEventFilter(this);
}

bool NodeGroupMemberList::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_view->viewport() && event->type() == QEvent::MouseButtonPress) {
        // The press is noted and then passed on, because the view needs it to emit clicked.
        m_pressedAt = static_cast<QMouseEvent *>(event)->position().toPoint();
    }
    if (watched == m_view && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const bool press = key->key() == Qt::Key_Space || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        // Auto-repeat is left out so that holding the key down does not flip the tick over and
        // over. A header row toggles from the keyboard without the box test.
        if (press && !key->isAutoRepeat() && m_view->currentIndex().isValid()) {
            activateRow(m_view->currentIndex().row());
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

void NodeGroupMemberList::setContent(
    std::vector<NodeGroupMemberSection> sections, std::vector<qint64> selection, bool enabled)
{
    // Taken before the reset and put back at the end, so that a rebuild after a tick keeps the
    // user's place. The scroll bar clamps the value if the range has become shorter.
    const int scroll = m_view->verticalScrollBar() ? m_view->verticalScrollBar()->value() : 0;
    // Must be read before the sections are moved into the model.
    const bool none = sections.empty();
    m_model->reset(std::move(sections), std::move(selection), enabled);
    m_empty->setText(vesk::tr(
        this, QStringLiteral("Add nodes on the Nodes page first"), QStringLiteral("请先在「节点」页添加节点")));
    m_stack->setCurrentIndex(none ? 0 : 1);
    m_view->verticalScrollBar()->setValue(scroll);
}

QRect NodeGroupMemberList::rowRect(const QString &key) const
{
    // A section's check box is keyed "node-group-source-select-…" inside the row "node-group-source-…".
    const bool box = key.startsWith(kSectionSelectPrefix);
    // "node-group-source-select-7" becomes "node-group-source-7", the key of the header row that
    // contains the box.
    const int row = m_model->rowOf(
        box ? QStringLiteral("node-group-source-") + key.mid(kSectionSelectPrefix.size()) : key);
    if (row < 0 || (box && m_model->rows()[std::size_t(row)].kind != NodeGroupMemberRow::Kind::section)) {
        return {};
    }
    const QModelIndex index = m_model->index(row);
    // Scrolling comes first, because visualRect depends on the scroll position. So asking for a
    // rectangle can move the list, although the method is const. The result is in viewport
    // coordinates.
    m_view->scrollTo(index);
    const QRect rect = m_view->visualRect(index);
    return box ? sectionBoxRect(rect, m_view->layoutDirection() == Qt::RightToLeft) : rect;
}

void NodeGroupMemberList::activate(const QString &key)
{
    // A header can be named by its row key or its box key, and both toggle the section. An unknown
    // key gives -1, which activateRow ignores.
    activateRow(m_model->rowOf(key.startsWith(kSectionSelectPrefix)
            ? QStringLiteral("node-group-source-") + key.mid(kSectionSelectPrefix.size())
            : key));
}

void NodeGroupMemberList::activateRow(int row)
{
    // The one gate for clicks, keys and activate: while the content is disabled, no callback runs.
    if (row < 0 || row >= int(m_model->rows().size()) || !m_model->enabled()) {
        return;
    }
    // The row is copied, but `section` still refers into the model. A callback may call
    // setContent, which replaces those vectors, so neither the model's rows nor `section` should
    // be read after it.
    const NodeGroupMemberRow item = m_model->rows()[std::size_t(row)];
    const NodeGroupMemberSection &section = m_model->sections()[std::size_t(item.section)];
    switch (item.kind) {
    case NodeGroupMemberRow::Kind::node:
        if (m_actions.toggleNode) {
            m_actions.toggleNode(item.node.id);
        }
        break;
    case NodeGroupMemberRow::Kind::section:
        // Matches the disabled box that paint draws for an empty section.
        if (!section.nodes.empty() && m_actions.toggleSection) {
            m_actions.toggleSection(item.section);
        }
        break;
    case NodeGroupMemberRow::Kind::emptySubscription:
        if (section.subscription && m_actions.testSubscription) {
            m_actions.testSubscription(section.subscription->id);
        }
        break;
    }
}

} // namespace vesk
