/*
 * Draws nodes as rows of a twelve-column table and turns mouse, keyboard and menu input into
 * callbacks. NodesTable owns the model, the header, the list and the empty view;
 * nodesColumnBoxes() computes the geometry that the header, the row painting, the hit tests and
 * the tooltips share. The delegate reads the live state (selection, hover, current node, tests)
 * while it paints, so most state changes need just a repaint of the viewport. Selection and
 * sorting live in the model, and the view's own selection model carries the keyboard's current
 * row. Lists come in through setNodes(), and requests leave through NodesTableActions.
 */
#include "client/features/nodes/ui/nodes_table.h"

#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"
#include "client/features/nodes/models/country.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/node_badges.h"
#include "client/features/nodes/ui/node_link_actions.h"
#include "client/features/nodes/ui/nodes_table_accessibility.h"
#include "client/ui/components/country_flag.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionMenuItem>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include <cmath>
#include <map>

namespace vesk {

namespace {

// Also the height of the boxes nodesColumnBoxes() returns. Rows take just the horizontal part of
// those boxes and put in their own top and height.
constexpr int kHeaderHeight = 36;
// Free space at the left and right end of a row. The drag handle's hit area starts at it too, so
// the handle that is painted and the one that is grabbed stay together.
constexpr int kPadding = 10;
const QColor kMuted = AppPalette::color(AppPalette::textMuted);

QFont headerFont()
{
    return AppTheme::makeFont(AppTheme::fontFamilies(), 10, QFont::DemiBold);
}

// The region and IP-type cells.
QFont cellFont()
{
    return AppTheme::makeFont(AppTheme::fontFamilies(), 12, QFont::Normal);
}

QString lang(const QWidget *widget)
{
    return DesktopLocaleScope::of(widget);
}

// The start (or end) of a box in the reading direction, given as an absolute side: painters on item views
// do not turn a plain left alignment round in a right-to-left language.
Qt::Alignment startAlignment(bool rtl)
{
    return Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft);
}

Qt::Alignment endAlignment(bool rtl)
{
    return Qt::AlignAbsolute | (rtl ? Qt::AlignLeft : Qt::AlignRight);
}

// `box` laid out from the left edge of a `width` wide area, moved to where it goes from the right edge.
QRect mirroredIn(const QRect &box, int left, int width)
{
    // Keeps the size and the vertical place and swaps the distances to the two sides. With left 0
    // and width 300, a box at 10 that is 24 wide moves to 0 + 300 - 10 - 24 = 266: its right end
    // is then 10 from the right edge, as its left end was from the left.
    return QRect(left + width - (box.left() - left) - box.width(), box.top(), box.width(), box.height());
}

TextPair columnTitle(NodesColumn column)
{
    switch (column) {
    case NodesColumn::name:
        return { QStringLiteral("Name"), QStringLiteral("节点名称") };
    case NodesColumn::region:
        return { QStringLiteral("Region"), QStringLiteral("地区") };
    case NodesColumn::protocol:
        return { QStringLiteral("Protocol"), QStringLiteral("协议") };
    case NodesColumn::server:
        return { QStringLiteral("Server"), QStringLiteral("服务器") };
    case NodesColumn::ipType:
        return { QStringLiteral("IP type"), QStringLiteral("IP类型") };
    case NodesColumn::risk:
        return { QStringLiteral("Risk"), QStringLiteral("风险等级") };
    case NodesColumn::ping:
        return { QStringLiteral("PING"), QStringLiteral("PING") };
    case NodesColumn::connection:
        return { QStringLiteral("Connection"), QStringLiteral("真连接") };
    case NodesColumn::signal:
        return { QStringLiteral("Signal"), QStringLiteral("信号") };
    case NodesColumn::status:
        return { QStringLiteral("Status"), QStringLiteral("状态") };
    default:
        // The drag and actions columns have no title and come here. The header asks for neither of
        // them.
        return {};
    }
}

QString sortGlyph(NodeLatencySort sort)
{
    switch (sort) {
    case NodeLatencySort::ascending:
        return QStringLiteral("arrow-up");
    case NodeLatencySort::descending:
        return QStringLiteral("arrow-down");
    case NodeLatencySort::none:
        break;
    }
    return QStringLiteral("arrow-up-down");
}

// What each column needs in a language so that none of its texts is cut: its header with the sort glyph (and
// the risk legend's help icon), and its widest cell, plus the air between columns. The name and server columns,
// whose cells are cut with a tooltip, need their header and a few characters (after the flag).
using ColumnNeeds = std::array<qreal, 12>;

// The same 4 px that nodesColumnBoxes() takes off the right of a text column at its end. If the
// two differ, a column grown to its need comes out too narrow for its text, or wider than it has
// to be.
constexpr qreal kColumnAir = 4;

// Builds the result indexed by NodesColumn. The drag and actions entries stay 0 because nothing
// sets them, so those two columns never count as too narrow. The sample texts go through the same
// look functions and fonts the delegate paints with; a new badge or font there has to be measured
// here as well.
ColumnNeeds measureColumnNeeds(const QString &language)
{
    const QFontMetricsF header(headerFont());
    const QFontMetricsF cell(cellFont());
    const auto title = [&](NodesColumn column) {
        return std::ceil(header.horizontalAdvance(AppI18n::pick(columnTitle(column), language)));
    };
    // A sortable header as HeaderCell lays it out: the text, 6 px of gaps, the glyph and what it keeps free.
    const auto sortable
        = [&](NodesColumn column, int glyph, int reserved = 0) { return title(column) + 6 + glyph + reserved; };
    // Gives 0 for an empty list, so the header's width then decides through the std::max at the
    // call.
    const auto widest = [](const QStringList &texts, const std::function<qreal(const QString &)> &measure) {
        qreal width = 0;
        for (const QString &text : texts) {
            width = std::max(width, measure(text));
        }
        return width;
    };
    // The returned function holds a reference to the metrics, not a copy, so it may be called just
    // while they live. Here that is `cell`, which lasts to the end of the measurement.
    const auto advance = [](const QFontMetricsF &metrics) {
        return [&metrics](const QString &text) { return metrics.horizontalAdvance(text); };
    };
    const auto pill = [](const QString &text) { return pillSize(text).width(); };

    QStringList protocols;
    for (NodeProtocol protocol : allNodeProtocols()) {
        protocols << nodeProtocolLabel(protocol);
    }
    // The status column has one look more than its statuses: `true` asks for the look of the
    // current node while the core is connected, the flag paint() passes for it. The loop below
    // adds the looks without it.
    QStringList statuses { statusPillLook(NodeStatus::unknown, true, language).text };
    for (NodeStatus status : { NodeStatus::active, NodeStatus::unreachable, NodeStatus::expired, NodeStatus::disabled,
             NodeStatus::unknown }) {
        statuses << statusPillLook(status, false, language).text;
    }
    QStringList ipTypes;
    for (NodeIpType type : { NodeIpType::home, NodeIpType::idc, NodeIpType::iplc, NodeIpType::unknown }) {
        ipTypes << AppI18n::pick(nodeIPTypeText(type), language);
    }
    // Three sample readings stand for the latency texts: zero, four digits and a negative value. A
    // text wider than these three and the header is cut with an ellipsis when the row is painted.
    const QStringList latencies { tableLatencyLook(0, language).text, tableLatencyLook(9999, language).text,
        tableLatencyLook(-1, language).text };
    // The region column fits the names of the regions most nodes sit in, in this language; a rarer long name is
    // cut with its ellipsis and shown whole in the cell's tooltip.
    QStringList regions { QStringLiteral("—") };
    for (const char *code : { "US", "JP", "HK", "SG", "TW", "KR", "DE" }) {
        regions << regionName(QString::fromLatin1(code), language);
    }

    ColumnNeeds needs {};
    // Adds one spare pixel and the air that is taken off again later. A content of 40.2 px becomes
    // 41 + 1 + 4 = 46, and the box left after the air is 42 wide. The spare pixel covers the cut
    // to a whole number when a box width is handed to elidedText(), which could otherwise shorten
    // a text that just fits.
    const auto set = [&needs](NodesColumn column, qreal content) {
        needs[static_cast<size_t>(column)] = std::ceil(content) + 1 + kColumnAir;
    };
    // The least name width is the 22 px flag, the 8 px gap and ten average characters. At 7 px a
    // character that is 22 + 8 + 70 = 100, and `set` makes it 105. The server column gets ten
    // characters of its own monospaced font. These two are the least widths the other columns can
    // push them down to.
    const QFontMetricsF nameMetrics(AppTheme::makeFont(AppTheme::fontFamilies(), 13, QFont::Medium));
    const QFontMetricsF serverMetrics(AppTheme::makeFont(AppTheme::monoFamilies(), 10, QFont::Normal));
    set(NodesColumn::name, std::max(title(NodesColumn::name), 22 + 8 + 10 * nameMetrics.averageCharWidth()));
    set(NodesColumn::server, std::max(title(NodesColumn::server), 10 * serverMetrics.averageCharWidth()));
    set(NodesColumn::region, std::max(sortable(NodesColumn::region, 10), widest(regions, advance(cell))));
    set(NodesColumn::protocol, std::max(sortable(NodesColumn::protocol, 10), widest(protocols, pill)));
    set(NodesColumn::ipType, std::max(sortable(NodesColumn::ipType, 10), widest(ipTypes, advance(cell))));
    set(NodesColumn::risk, std::max<qreal>(sortable(NodesColumn::risk, 10, 22), 23));
    // The latency font is chosen from the text itself, so each sample is measured in the font it
    // would be painted with.
    const auto latency
        = [](const QString &text) { return QFontMetricsF(tableLatencyFont(text)).horizontalAdvance(text); };
    set(NodesColumn::ping, std::max(sortable(NodesColumn::ping, 8), widest(latencies, latency)));
    set(NodesColumn::connection, std::max(sortable(NodesColumn::connection, 12), widest(latencies, latency)));
    set(NodesColumn::signal, std::max(title(NodesColumn::signal), signalBarsSize().width()));
    set(NodesColumn::status, std::max(title(NodesColumn::status), widest(statuses, pill)));
    return needs;
}

// Measured once per language; a change of the installed fonts measures again.
const ColumnNeeds &columnNeeds(const QString &language)
{
    // std::map keeps its entries in place when others are added, so a returned reference outlives
    // the measuring of another language. It does not outlive a font change, which clears the map:
    // use it at once, as nodesColumnBoxes() does, and do not store it.
    static std::map<QString, ColumnNeeds> measured;
    // A static's initialiser runs once, so the clearing is connected one time however often this
    // is called. The connection needs the application object: a first call made before it exists
    // would leave the cache without the clearing for the rest of the run.
    static const bool following = [] {
        if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
            QObject::connect(application, &QGuiApplication::fontDatabaseChanged, application, [] { measured.clear(); });
        }
        return true;
    }();
    Q_UNUSED(following);
    auto found = measured.find(language);
    if (found == measured.end()) {
        found = measured.emplace(language, measureColumnNeeds(language)).first;
    }
    return found->second;
}

// One clickable header cell: its text and the sort-state glyph. Tab reaches it and Space or Enter sorts, as a
// click does (as the sortable headers of the connections table).
class HeaderCell : public QWidget {
public:
    // Tab focus alone means that a click sorts without taking the keyboard away from the list. The
    // alignment places text and glyph together as one block inside the cell, not the text on its
    // own.
    HeaderCell(std::function<void()> onClick, Qt::Alignment alignment, QWidget *parent)
        : QWidget(parent)
        , m_onClick(std::move(onClick))
        , m_alignment(alignment)
    {
        setCursor(Qt::PointingHandCursor);
        setFont(headerFont());
        setFocusPolicy(Qt::TabFocus);
    }
    void set(const QString &text, NodeLatencySort sort, bool active, int glyphSize)
    {
        setAccessibleName(text);
        m_text = text;
        m_sort = sort;
        m_active = active;
        m_glyph = glyphSize;
        update();
    }
    // Counted into the block's width, so a centred title moves aside for the icon and a long one
    // is cut before it reaches the icon.
    int reserved = 0; // width kept free at the right (the risk legend's help icon)

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && m_onClick) {
            m_onClick();
        }
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        const bool press
            = event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        // The keypad modifier is masked out so that the numeric keypad's Enter counts as well.
        // Auto-repeat is left out because each press moves the sort one step on, and a held key
        // would run through the states.
        if (press && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && !event->isAutoRepeat()) {
            if (m_onClick) {
                m_onClick();
            }
            event->accept();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const QFont font = this->font();
        painter.setFont(font);
        const QColor glyphColor = m_active ? QColor::fromRgba(0xFF3B82F6) : kMuted;
        const int textWidth = QFontMetrics(font).horizontalAdvance(m_text);
        // Text with 2 px to spare, a 4 px gap, the glyph and the reserved room.
        // measureColumnNeeds() counts the same 6 px plus glyph and reserve; a change here has to
        // be made there too, or headers are cut in columns that were measured as wide enough.
        const int total = textWidth + 2 + 4 + m_glyph + reserved;
        int x = 0;
        if (m_alignment & Qt::AlignHCenter) {
            x = (width() - total) / 2;
        } else if (m_alignment & Qt::AlignRight) {
            x = width() - total;
        }
        // A block wider than its cell would start left of it. It starts at the edge instead, and
        // the text box below is shortened so that the glyph still fits.
        x = std::max(0, x);
        painter.setPen(kMuted);
        // Laid out from the left, then mirrored in a right-to-left language (the glyph follows the text).
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        QRect textBox(x, 0, std::min(textWidth + 2, width() - m_glyph - 4 - reserved), height());
        // QRect::right() is the last pixel inside the box, so adding 5 leaves a gap of 4. In a
        // centred cell 100 px wide with a text of 40 and a glyph of 10, the block is 56 wide and
        // starts at 22; the text box covers 22 to 63 and the glyph starts at 68.
        QRect glyphBox(textBox.right() + 5, (height() - m_glyph) / 2, m_glyph, m_glyph);
        if (rtl) {
            textBox = mirroredIn(textBox, 0, width());
            glyphBox = mirroredIn(glyphBox, 0, width());
        }
        painter.drawText(textBox, Qt::AlignVCenter | startAlignment(rtl),
            QFontMetrics(font).elidedText(m_text, Qt::ElideRight, textBox.width()));
        const QPixmap glyph = AppIcons::pixmap(sortGlyph(m_sort), glyphColor, m_glyph, devicePixelRatioF());
        painter.drawPixmap(QPointF(glyphBox.left(), (height() - m_glyph) / 2.0), glyph);
    }

private:
    std::function<void()> m_onClick;
    Qt::Alignment m_alignment;
    QString m_text;
    NodeLatencySort m_sort = NodeLatencySort::none;
    bool m_active = false;
    int m_glyph = 10;
};

// The row of titles above the list. Six sortable titles are HeaderCell children, which take clicks
// and focus; name, server, signal and status do not sort and are painted directly. A cell asks the
// model for the next sort state, the model signals the change, and refresh() then writes the texts
// and glyphs, so the header keeps no sort state of its own.
class NodesTableHeader : public QWidget {
public:
    NodesTableHeader(NodesTable *table, NodesTableModel *model)
        : QWidget(table)
        , m_table(table)
        , m_model(model)
        , m_legend(new NodeIPRiskLegendHelp(this))
    {
        setFixedHeight(kHeaderHeight);
        setFont(headerFont());
        const auto field = [this](NodeFieldSort sort, Qt::Alignment alignment) {
            auto *cell = new HeaderCell([this, sort] { m_model->cycleFieldSort(sort); }, alignment, this);
            cell->setObjectName(QStringLiteral("node-sort-") + nodeFieldSortName(sort));
            // The position in m_fields is the value of NodeFieldSort. refresh() compares that
            // value with the loop index and placeCells() uses the fixed positions 0 to 3, so
            // region, protocol, IP type and risk must keep the values 0 to 3 in this order.
            m_fields[static_cast<size_t>(sort)] = cell;
            return cell;
        };
        field(NodeFieldSort::region, Qt::AlignLeft);
        field(NodeFieldSort::protocol, Qt::AlignLeft);
        field(NodeFieldSort::ipType, Qt::AlignHCenter);
        // The 22 px are a gap of 4 and the 18 px legend icon, which placeCells() puts there.
        field(NodeFieldSort::risk, Qt::AlignHCenter)->reserved = 22;
        m_ping = new HeaderCell([this] { m_model->cycleSort(NodeLatencyMetric::ping); }, Qt::AlignHCenter, this);
        m_ping->setObjectName(QStringLiteral("node-sort-ping"));
        m_connection
            = new HeaderCell([this] { m_model->cycleSort(NodeLatencyMetric::connection); }, Qt::AlignRight, this);
        m_connection->setObjectName(QStringLiteral("node-sort-connection"));
        connect(m_model, &NodesTableModel::sortChanged, this, &NodesTableHeader::refresh);
        // A reset can bring other nodes, and with them a wider or narrower region column, so the
        // cells are placed again and not just relabelled.
        connect(m_model, &QAbstractItemModel::modelReset, this, &NodesTableHeader::refresh);
        refresh();
    }

    // Lines the cells up again whenever the list's viewport changes its width or place (its scroll bar comes
    // or goes, the list is shown or hidden).
    void followList(NodesTableList *list)
    {
        list->installEventFilter(this);
        list->viewport()->installEventFilter(this);
    }

    void refresh()
    {
        const QString language = lang(this);
        const auto text = [&language](NodesColumn column) { return AppI18n::pick(columnTitle(column), language); };
        const QString sortWord = AppI18n::pick({ QStringLiteral("Sort"), QStringLiteral("排序") }, language);
        const std::array<NodesColumn, 4> columns { NodesColumn::region, NodesColumn::protocol, NodesColumn::ipType,
            NodesColumn::risk };
        for (size_t i = 0; i < 4; ++i) {
            const bool active = m_model->fieldSort() && static_cast<size_t>(*m_model->fieldSort()) == i;
            m_fields[i]->set(
                text(columns[i]), active ? m_model->fieldSortDirection() : NodeLatencySort::none, active, 10);
            m_fields[i]->setToolTip(sortWord + QStringLiteral(": ") + text(columns[i]));
        }
        // Ping and connection pass `false` for active: their glyph keeps the muted colour and
        // shows the sort by its arrow alone, while a sorted field column turns blue.
        m_ping->set(text(NodesColumn::ping), m_model->pingSort(), false, 8);
        m_ping->setToolTip(
            AppI18n::pick({ QStringLiteral("Sort by ping latency"), QStringLiteral("按 Ping 延迟排序") }, language));
        m_connection->set(text(NodesColumn::connection), m_model->connectionSort(), false, 12);
        m_connection->setToolTip(AppI18n::pick(
            { QStringLiteral("Sort by connection latency"), QStringLiteral("按真连接延迟排序") }, language));
        placeCells();
        update();
    }

protected:
    void resizeEvent(QResizeEvent *) override { placeCells(); }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Resize:
        case QEvent::Move:
        case QEvent::Show:
        case QEvent::Hide:
            placeCells();
            update();
            break;
        default:
            break;
        }
        // The events are just watched. The base implementation does not consume them, so the list
        // and its viewport still handle their own resizing and showing.
        return QWidget::eventFilter(watched, event);
    }
    void changeEvent(QEvent *event) override
    {
        if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LayoutDirectionChange) {
            refresh();
        }
        QWidget::changeEvent(event);
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), QColor::fromRgba(0xFF0F1525));
        const QFont font = this->font();
        painter.setFont(font);
        painter.setPen(kMuted);
        const auto boxes = columnBoxes();
        const QString language = lang(this);
        for (NodesColumn column :
            { NodesColumn::name, NodesColumn::server, NodesColumn::signal, NodesColumn::status }) {
            // The signal title is centred because the bars below it are; the other three start
            // where their cells start.
            const QRectF box = boxes[static_cast<size_t>(column)];
            const Qt::Alignment alignment = column == NodesColumn::signal
                ? Qt::Alignment(Qt::AlignHCenter)
                : startAlignment(layoutDirection() == Qt::RightToLeft);
            painter.drawText(box, alignment | Qt::AlignVCenter,
                QFontMetrics(font).elidedText(
                    AppI18n::pick(columnTitle(column), language), Qt::ElideRight, int(box.width())));
        }
    }

private:
    // The boxes of the rows below in the header's coordinates, so that header and cells line up also while the
    // list shows its scroll bar.
    std::array<QRectF, 12> columnBoxes() const
    {
        const NodesTableList *list = m_table->list();
        // The constructor refreshes the header before the table has made its list, and an empty
        // table hides the list. In both cases the header's own width stands in for the viewport's.
        if (!list || list->isHidden()) {
            return nodesColumnBoxes(
                width(), m_table->reorderable(), layoutDirection(), lang(this), m_table->shownRegionWidth());
        }
        auto boxes = m_table->columnBoxes();
        // The distance between the viewport's left edge and the header's. In a right-to-left
        // layout Qt puts the vertical scroll bar at the left: with a bar of 12 px the viewport
        // starts 12 px in, and the boxes move by 12 to stay above their cells.
        const qreal offset = list->viewport()->mapTo(m_table, QPoint()).x() - mapTo(m_table, QPoint()).x();
        for (QRectF &box : boxes) {
            box.translate(offset, 0);
        }
        return boxes;
    }

    void placeCells()
    {
        const auto boxes = columnBoxes();
        const auto place = [this, &boxes](QWidget *cell, NodesColumn column) {
            const QRectF box = boxes[static_cast<size_t>(column)];
            cell->setGeometry(QRect(int(box.left()), 0, int(box.width()), height()));
        };
        place(m_fields[0], NodesColumn::region);
        place(m_fields[1], NodesColumn::protocol);
        place(m_fields[2], NodesColumn::ipType);
        place(m_fields[3], NodesColumn::risk);
        place(m_ping, NodesColumn::ping);
        place(m_connection, NodesColumn::connection);
        // The legend's help icon sits after the risk header's glyph.
        HeaderCell *risk = m_fields[3];
        const QFont font = this->font();
        const int textWidth
            = QFontMetrics(font).horizontalAdvance(AppI18n::pick(columnTitle(NodesColumn::risk), lang(this)));
        // Repeats the width of the risk cell's block to find the icon's place. With a cell of 100
        // and a text of 30 the block is 66 wide and starts at 17, and the icon sits at 17 + 30 + 4
        // + 10 + 4 = 65, ending at 83 with the block. In a cell of 60 the start is 0 and the sum
        // 48, so the limit of 60 - 18 = 42 keeps the icon inside.
        const int total = textWidth + 4 + 10 + 22;
        const int start = std::max(0, (risk->width() - total) / 2);
        QRect legend(
            risk->x() + std::min(start + textWidth + 4 + 10 + 4, risk->width() - 18), (height() - 18) / 2, 18, 18);
        if (layoutDirection() == Qt::RightToLeft) {
            legend = mirroredIn(legend, risk->x(), risk->width());
        }
        m_legend->move(legend.topLeft());
        // The icon was created before the cells and so lies beneath them. Without raising it the
        // risk cell would cover it and take its mouse events.
        m_legend->raise();
    }

    NodesTable *m_table;
    NodesTableModel *m_model;
    std::array<HeaderCell *, 4> m_fields {};
    HeaderCell *m_ping = nullptr;
    HeaderCell *m_connection = nullptr;
    NodeIPRiskLegendHelp *m_legend;
};

// Paints a whole row from the table's state at that moment and keeps none itself. The buttons and
// the drag handle are just pictures: NodesTableList finds out what was hit from its own
// rectangles, so a change in how a button looks or when it is dimmed has to be matched in
// pressButton().
class NodeRowDelegate : public QStyledItemDelegate {
public:
    explicit NodeRowDelegate(NodesTable *table)
        : QStyledItemDelegate(table)
        , m_table(table)
    { }

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override
    {
        // The height is what counts. A list in this mode stretches its rows to the viewport, so
        // the column boxes are computed from that width and not from the 100 given here.
        return { 100, NodesTableList::kRowHeight };
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const Node &node = m_table->model()->visibleNode(index.row());
        const QRect row = option.rect;
        const QString language = lang(m_table);
        const bool current = m_table->currentNodeId() == node.id;
        const bool selected = m_table->model()->isSelected(node.id);
        const bool hovered = m_table->list()->hoveredId() == node.id;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // At most one tint is drawn, in the order selected, current, hovered. The colours are
        // written as ARGB: the alpha 0x26 is 38 of 255, about 15 %, against about 10 % for the
        // current row and 6 % under the mouse.
        if (selected) {
            painter->fillRect(row, QColor::fromRgba(0x263B82F6));
        } else if (current) {
            painter->fillRect(row, QColor::fromRgba(0x1A3B82F6));
        } else if (hovered) {
            painter->fillRect(row, QColor::fromRgba(0x0FFFFFFF));
        }
        painter->fillRect(QRect(row.left(), row.bottom(), row.width(), 1), QColor::fromRgba(0x14FFFFFF));
        if (m_table->list()->hasFocus() && m_table->list()->currentIndex().row() == index.row()) {
            // The keyboard's current row.
            painter->setPen(QPen(QColor::fromRgba(0xFF60A5FA), 1));
            painter->setBrush(Qt::NoBrush);
            painter->drawRect(QRectF(row).adjusted(1.5, 0.5, -1.5, -1.5));
        }

        const bool rtl = m_table->layoutDirection() == Qt::RightToLeft;
        const auto boxes = nodesColumnBoxes(
            row.width(), m_table->reorderable(), m_table->layoutDirection(), language, m_table->shownRegionWidth());
        // Moves a column's box from the table's coordinates into this row. The height is one less
        // than the row's, which keeps the cells off the separator line on the last pixel row.
        const auto box = [&boxes, &row](NodesColumn column) {
            const QRectF column_ = boxes[static_cast<size_t>(column)];
            return QRectF(row.left() + column_.left(), row.top(), column_.width(), row.height() - 1);
        };
        if (m_table->reorderable()) {
            const QRectF handle = box(NodesColumn::drag);
            painter->drawPixmap(QPointF(handle.center().x() - 8, handle.center().y() - 8),
                AppIcons::pixmap(QStringLiteral("grip-vertical"), kMuted, 16, painter->device()->devicePixelRatioF()));
        }

        const NodeStatus status = node.effectiveStatus();
        const bool dim
            = status == NodeStatus::unreachable || status == NodeStatus::expired || status == NodeStatus::disabled;
        // The opacity stays with the painter until it is set again. It goes to full for the
        // region, server and IP type texts, back to the dimmed value after them, and to full
        // before the buttons, which show their own state by colour. A new cell has to fit into
        // that sequence.
        painter->setOpacity(dim ? 0.5 : 1.0);

        // Name: flag, 8 px gap, the name cut with an ellipsis.
        const QRectF name = box(NodesColumn::name);
        // The offset is half the height of a flag three quarters as high as wide: 22 * 0.375 =
        // 8.25 above the row's middle. The returned rectangle is where the name starts from, after
        // 8 px.
        const QRectF flag = CountryFlag::paint(
            *painter, QPointF(rtl ? name.right() - 22 : name.left(), name.center().y() - 22 * 0.375), node.country, 22);
        const QFont text = AppTheme::makeFont(AppTheme::fontFamilies(), 13, QFont::Medium);
        painter->setFont(text);
        painter->setPen(AppPalette::color(AppPalette::textPrimary));
        const QRectF nameText = rtl
            ? QRectF(name.left(), name.top(), flag.left() - 8 - name.left(), name.height())
            : QRectF(flag.right() + 8, name.top(), name.right() - flag.right() - 8, name.height());
        // A cut name ends in its ellipsis in the name's own reading direction, whatever the page's.
        const Qt::LayoutDirection direction = painter->layoutDirection();
        painter->setLayoutDirection(ownDirection(node.name));
        painter->drawText(nameText, Qt::AlignVCenter | startAlignment(rtl),
            QFontMetrics(text).elidedText(node.name, Qt::ElideRight, int(nameText.width())));
        painter->setLayoutDirection(direction);

        // Region. A dimmed row's secondary texts (region, server, IP type) keep a readable contrast: the muted
        // colour at full opacity, not a faded secondary one.
        const QFont small = cellFont();
        painter->setFont(small);
        const QColor secondary = AppPalette::color(dim ? AppPalette::textMuted : AppPalette::textSecondary);
        painter->setOpacity(1.0);
        painter->setPen(secondary);
        const QString region = regionName(node.country, language);
        painter->drawText(box(NodesColumn::region), Qt::AlignVCenter | startAlignment(rtl),
            QFontMetrics(small).elidedText(region, Qt::ElideRight, int(box(NodesColumn::region).width())));
        painter->setOpacity(dim ? 0.5 : 1.0);

        // Protocol.
        const PillLook protocol = protocolPillLook(node.protocol);
        const QRectF protocolBox = box(NodesColumn::protocol);
        const QSizeF pill = pillSize(protocol.text);
        const qreal pillWidth = std::min(pill.width(), protocolBox.width());
        paintPill(*painter,
            QRectF(rtl ? protocolBox.right() - pillWidth : protocolBox.left(),
                protocolBox.center().y() - pill.height() / 2, pillWidth, pill.height()),
            protocol, true);

        // Server.
        const QFont mono = AppTheme::makeFont(AppTheme::monoFamilies(), 10, QFont::Normal);
        painter->setFont(mono);
        painter->setOpacity(1.0);
        painter->setPen(secondary);
        // A host reads left to right in every language: a cut one ends in its ellipsis also right to left.
        painter->setLayoutDirection(Qt::LeftToRight);
        painter->drawText(box(NodesColumn::server), Qt::AlignVCenter | startAlignment(rtl),
            QFontMetrics(mono).elidedText(node.server, Qt::ElideRight, int(box(NodesColumn::server).width())));
        painter->setLayoutDirection(direction);

        // IP type and risk.
        painter->setFont(small);
        painter->drawText(box(NodesColumn::ipType), Qt::AlignCenter,
            QFontMetrics(small).elidedText(AppI18n::pick(nodeIPTypeText(node.ipType), language), Qt::ElideRight,
                int(box(NodesColumn::ipType).width())));
        painter->setOpacity(dim ? 0.5 : 1.0);
        paintRiskDot(*painter, box(NodesColumn::risk).center(), nodeIPRiskForScore(node.riskScore));

        // Latencies. A long word (a translated "Timeout") is cut rather than run into the next column.
        for (const auto &[column, ms] :
            { std::pair(NodesColumn::ping, node.pingLatencyMs), std::pair(NodesColumn::connection, node.latencyMs) }) {
            const LatencyLook look = tableLatencyLook(ms, language);
            const QFont latency = tableLatencyFont(look.text);
            painter->setFont(latency);
            painter->setPen(look.color);
            painter->drawText(box(column), Qt::AlignVCenter | endAlignment(rtl),
                QFontMetrics(latency).elidedText(look.text, Qt::ElideRight, int(box(column).width())));
        }

        // Signal and status.
        const QRectF signal = box(NodesColumn::signal);
        // The bars follow the connection latency, not the ping, so a node that was just pinged
        // keeps its old signal.
        paintSignalBars(*painter,
            QRectF(signal.center().x() - signalBarsSize().width() / 2, signal.top(), signalBarsSize().width(),
                signal.height()),
            signalLevel(node.latencyMs));
        // Being chosen is not enough for the connected look: the core has to report a connection
        // too. Without a core coreConnected() gives false, and the badge falls back to the node's
        // own status.
        const PillLook statusLook = statusPillLook(status, current && m_table->coreConnected(), language);
        const QRectF statusBox = box(NodesColumn::status);
        const QSizeF statusPill = pillSize(statusLook.text);
        const qreal statusWidth = std::min(statusPill.width(), statusBox.width());
        paintPill(*painter,
            QRectF(rtl ? statusBox.right() - statusWidth : statusBox.left(),
                statusBox.center().y() - statusPill.height() / 2, statusWidth, statusPill.height()),
            statusLook, true);
        painter->setOpacity(1.0);

        // Row buttons.
        const auto buttons = m_table->list()->buttonRects(index.row());
        const bool underTest = m_table->isUnderTest(node.id);
        const qreal ratio = painter->device()->devicePixelRatioF();
        // A disabled icon keeps 40 % of its colour's alpha. QRect::center() of a 30 px button lies
        // 14 px in, so going back 6 starts the 14 px icon at 8 and leaves 8 px on both sides.
        const auto icon = [&](int i, const QString &glyph, QColor color, bool enabled) {
            if (!enabled) {
                color.setAlphaF(color.alphaF() * 0.4);
            }
            const QRect button = buttons[size_t(i)];
            painter->drawPixmap(
                QPointF(button.center().x() - 6, button.center().y() - 6), AppIcons::pixmap(glyph, color, 14, ratio));
        };
        // The current node shows a dimmed check mark because there is nothing to press:
        // pressButton() skips the use action for it.
        if (current) {
            icon(0, QStringLiteral("circle-check"), QColor::fromRgba(0xFF60A5FA), false);
        } else {
            icon(0, QStringLiteral("play"), AppPalette::color(AppPalette::textSecondary),
                canUseNode(node) && !underTest);
        }
        if (underTest) {
            const QRect spin = buttons[1].adjusted(8, 8, -8, -8);
            painter->setPen(QPen(QColor::fromRgba(0xFF60A5FA), 2));
            // The angle comes from the clock, so it needs no counter and does not depend on how
            // often the row is painted. Dividing the milliseconds by 4 makes a turn last 1440 ms,
            // and the table's 80 ms timer moves it by 20 degrees at a time. drawArc() counts in
            // sixteenths of a degree, counter-clockwise; the minus sign makes it turn clockwise.
            const int angle = int((QDateTime::currentMSecsSinceEpoch() / 4) % 360);
            painter->drawArc(spin, -angle * 16, 270 * 16);
        } else {
            // One test at a time: the button is dimmed on every row while a test runs or a node is
            // marked as under test, not just on the row concerned.
            icon(1, QStringLiteral("zap"), AppPalette::color(AppPalette::textSecondary),
                !m_table->testRunning() && m_table->testingNodeIds().empty());
        }
        // The third button edits where the table was given an edit callback and deletes otherwise.
        // pressButton() and the tooltip make the same choice.
        if (m_table->actions().onEditNode) {
            icon(2, QStringLiteral("pencil"), AppPalette::color(AppPalette::textSecondary), !underTest);
        } else {
            icon(2, QStringLiteral("trash-2"), QColor::fromRgba(0xFFEF4444), !underTest);
        }
        // -1 means that the keyboard is on the row itself, which has its frame already; 0 to 2 are
        // the buttons.
        const int keyboardButton = m_table->list()->focusedButton();
        if (keyboardButton >= 0 && m_table->list()->hasFocus()
            && m_table->list()->currentIndex().row() == index.row()) {
            // The button the keyboard is on, ringed as the focus ring rings a control.
            painter->setPen(QPen(AppPalette::color(AppPalette::textPrimary), 2));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(buttons[size_t(keyboardButton)]).adjusted(3, 3, -3, -3), 6, 6);
        }
        painter->restore();
    }

private:
    NodesTable *m_table;
};

// The node row's menu. Its one destructive entry is drawn in the error colour. A style sheet cannot single out
// one action by position (a `:last-child` rule colours every item): the entry is the menu's default item, and
// its own style option carries the colour where no style sheet draws the menu.
class NodeRowMenu : public QMenu {
public:
    explicit NodeRowMenu(QWidget *parent)
        : QMenu(parent)
    { }
    void setDestructive(QAction *action)
    {
        m_destructive = action;
        // Under the app's style sheet an item's colour comes from its rules: the destructive entry is the
        // menu's default item, the one ":default" rule of the menu's sheet colours.
        setDefaultAction(action);
    }

protected:
    void initStyleOption(QStyleOptionMenuItem *option, const QAction *action) const override
    {
        QMenu::initStyleOption(option, action);
        if (action && action == m_destructive && action->isEnabled()) {
            const QColor red = AppPalette::color(AppPalette::error);
            for (const QPalette::ColorRole role :
                { QPalette::Text, QPalette::ButtonText, QPalette::WindowText, QPalette::HighlightedText }) {
                option->palette.setColor(QPalette::Active, role, red);
                option->palette.setColor(QPalette::Inactive, role, red);
            }
        }
    }

private:
    QPointer<QAction> m_destructive;
};

} // namespace

// Gives the twelve boxes in NodesColumn order, in the coordinates of an area `width` wide. The
// steps below only move width from one column to another, so the sum stays the same and the row
// keeps ending at the right padding. An area narrower than the fixed parts leaves 0 for the
// others, and the boxes then run past its edge.
std::array<QRectF, 12> nodesColumnBoxes(
    qreal width, bool withDrag, Qt::LayoutDirection direction, const QString &language, qreal shownRegionWidth)
{
    // Pixel columns first; the rest shares the flex units.
    const std::array<qreal, 12> flex { 0, 26, 6, 10, 18, 16, 11, 0, 13, 6, 9, 0 };
    const qreal drag = withDrag ? 24 : 0;
    const qreal fixed = drag + 52 + 94 + 2 * kPadding;
    const qreal unit = std::max<qreal>(0, width - fixed) / 115.0;
    std::array<qreal, 12> widths {};
    for (size_t i = 0; i < 12; ++i) {
        widths[i] = flex[i] * unit;
    }
    widths[0] = drag;
    widths[static_cast<size_t>(NodesColumn::ping)] = 52;
    widths[static_cast<size_t>(NodesColumn::actions)] = 94;

    // A narrow column whose header or widest cell would be cut grows to what it needs. The room comes first from
    // the other narrow columns' room beyond their own needs, so that names keep the width they have in English
    // when a language's badges and headers are longer; then from the server column and last from the name
    // column, each down to its own least width. When they cannot give it all, every growing column gets the
    // same part of what they can.
    const ColumnNeeds &needs = columnNeeds(language.isEmpty() ? AppI18n::activeLanguage() : language);
    const size_t name = static_cast<size_t>(NodesColumn::name);
    const size_t server = static_cast<size_t>(NodesColumn::server);
    // What a column lacks up to its need, with `wanted` as the sum. Ping takes part although its
    // 52 px are fixed: a longer header or latency text can make it grow.
    std::array<qreal, 12> grow {};
    qreal wanted = 0;
    for (size_t i = 0; i < 12; ++i) {
        if (i != name && i != server) {
            grow[i] = std::max<qreal>(0, needs[i] - widths[i]);
            wanted += grow[i];
        }
    }
    const size_t ping = static_cast<size_t>(NodesColumn::ping);
    const size_t actions = static_cast<size_t>(NodesColumn::actions);
    // What the narrow columns have beyond their needs. Ping and actions give nothing. No column
    // appears in both `grow` and `others`, since its width cannot be below and above its need at
    // once; that is why one line can add the first and subtract the second.
    std::array<qreal, 12> others {};
    qreal othersSpare = 0;
    for (size_t i = 1; i < 12; ++i) {
        if (i != name && i != server && i != ping && i != actions) {
            others[i] = std::max<qreal>(0, widths[i] - needs[i]);
            othersSpare += others[i];
        }
    }
    // If 30 px are wanted and 20 can be spared, every growing column gets two thirds of what it
    // lacks and the givers go down to their needs. A column that lacked 15 gets 10 and still wants
    // 5.
    if (wanted > 0 && othersSpare > 0) {
        const qreal given = std::min(wanted, othersSpare);
        for (size_t i = 0; i < 12; ++i) {
            widths[i] += grow[i] * given / wanted - others[i] * given / othersSpare;
            // This uses the old value of `wanted`, so it has to come before the subtraction after
            // the loop. Afterwards `wanted` is again the sum of what is left in `grow`, which the
            // next step divides by.
            grow[i] -= grow[i] * given / wanted;
        }
        wanted -= given;
    }
    const qreal nameSpare = std::max<qreal>(0, widths[name] - needs[name]);
    const qreal serverSpare = std::max<qreal>(0, widths[server] - needs[server]);
    const qreal spare = nameSpare + serverSpare;
    if (wanted > 0 && spare > 0) {
        const qreal given = std::min(wanted, spare);
        for (size_t i = 0; i < 12; ++i) {
            widths[i] += grow[i] * given / wanted;
        }
        // The server column pays first. With 10 px still wanted, 6 to spare there and 50 in the
        // name column, the server gives 6 and the name 4.
        const qreal fromServer = std::min(given, serverSpare);
        const qreal fromName = given - fromServer;
        widths[name] -= fromName;
        widths[server] -= fromServer;
    }
    // The region names of the nodes shown, where the narrow columns and the server have room to spare beyond
    // their needs (a protocol column twice as wide as its badges, for one).
    const size_t region = static_cast<size_t>(NodesColumn::region);
    // The measured need covers a handful of common regions; this adds room for the longest region
    // name in the table. A name 80.3 px wide asks for 81 + 1 + 4 = 86, so a region column of 60
    // wants 26 more. The name column does not pay for it, and a shown width of 0 asks for nothing
    // in practice because the column is already wider than the padding.
    if (const qreal extra = std::ceil(shownRegionWidth) + 1 + kColumnAir - widths[region]; extra > 0) {
        std::array<qreal, 12> spare {};
        qreal spareTotal = 0;
        for (size_t i = 1; i < 12; ++i) {
            if (i != name && i != region && i != ping && i != actions) {
                spare[i] = std::max<qreal>(0, widths[i] - needs[i]);
                spareTotal += spare[i];
            }
        }
        if (spareTotal > 0) {
            const qreal given = std::min(extra, spareTotal);
            for (size_t i = 0; i < 12; ++i) {
                // The givers pay in proportion to their room: 26 px wanted out of 40 to spare
                // takes 65 % of each one's spare, so none falls below its need.
                widths[i] -= spare[i] * given / spareTotal;
            }
            widths[region] += given;
        }
    }

    std::array<QRectF, 12> boxes;
    qreal x = kPadding;
    for (size_t i = 0; i < 12; ++i) {
        boxes[i] = QRectF(x, 0, widths[i], kHeaderHeight);
        x += widths[i];
    }
    // A little air between text columns, never between the buttons.
    for (size_t i = 1; i + 1 < 12; ++i) {
        // The air comes off the right end while the boxes are still laid out from the left; the
        // mirroring after it moves it to the left end. The first and last box are outside the loop
        // and keep their full width, which the buttons fill. A column of 8 px or less is left
        // alone rather than shrunk to nothing.
        if (boxes[i].width() > 8) {
            boxes[i].adjust(0, 0, -4, 0);
        }
    }
    // Turned round last, after the widths are settled. In a width of 400 a box from 10 to 50 goes
    // to 350 to 390.
    if (direction == Qt::RightToLeft) {
        for (QRectF &box : boxes) {
            box = QRectF(width - box.right(), box.top(), box.width(), box.height());
        }
    }
    return boxes;
}

// --- NodesTableList

NodesTableList::NodesTableList(NodesTable *table)
    : QListView(table)
    , m_table(table)
{
    setObjectName(QStringLiteral("nodes-table-list"));
    installNodesTableAccessibility();
    // Without tracking, move events come just while a button is held, and neither the row under
    // the mouse nor the handle's open-hand cursor would follow.
    setMouseTracking(true);
    setUniformItemSizes(true);
    // The view selects nothing by itself: which nodes are picked is kept in NodesTableModel by
    // clickRow() and its companions. The view's selection model is used for the current row alone,
    // which is why its calls here pass NoUpdate.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab reaches the table too, so that its rows can be walked and picked from the keyboard.
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
    viewport()->setCursor(Qt::PointingHandCursor);
}

// The three button rectangles in viewport coordinates, shared by painting, presses, double clicks
// and tooltips. The columns are asked for left to right on purpose: the buttons are turned round
// at the end, and boxes that were mirrored already would be mirrored twice.
std::array<QRect, 3> NodesTableList::buttonRects(int row) const
{
    const QRect rowBox = visualRect(m_table->model()->index(row));
    const auto boxes = nodesColumnBoxes(
        viewport()->width(), m_table->reorderable(), Qt::LeftToRight, lang(m_table), m_table->shownRegionWidth());
    const QRectF actions = boxes[static_cast<size_t>(NodesColumn::actions)];
    const int top = rowBox.top() + (rowBox.height() - 30) / 2;
    const int right = rowBox.left() + int(actions.right());
    // Counted back from the right end of the 94 px column. With that end at 990 the buttons start
    // at 898, 928 and 960, each 30 px wide.
    std::array<QRect, 3> buttons { QRect(right - 94 + 2, top, 30, 30), QRect(right - 62, top, 30, 30),
        QRect(right - 30, top, 30, 30) };
    if (layoutDirection() == Qt::RightToLeft) {
        for (QRect &button : buttons) {
            button = mirroredIn(button, rowBox.left(), rowBox.width());
        }
    }
    return buttons;
}

QRect NodesTableList::dragHandleRect(int row) const
{
    const QRect rowBox = visualRect(m_table->model()->index(row));
    if (!m_table->reorderable()) {
        // An empty rectangle contains no point, so the callers can test it without asking first
        // whether the table can be reordered.
        return {};
    }
    const QRect handle(rowBox.left() + kPadding, rowBox.top() + (rowBox.height() - 30) / 2, 24, 30);
    return layoutDirection() == Qt::RightToLeft ? mirroredIn(handle, rowBox.left(), rowBox.width()) : handle;
}

// Handled here completely, without the base class, so that QListView starts no selection or drag
// of its own. The handle and the buttons are tested before the row: a press on them leaves the
// selection and the current row as they are.
void NodesTableList::mousePressEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid()) {
        return;
    }
    const int row = index.row();
    const Node node = m_table->model()->visibleNode(row);
    const QPoint pos = event->position().toPoint();
    if (event->button() == Qt::RightButton) {
        setFocus(Qt::MouseFocusReason);
        setCurrentRow(row);
        // The menu takes its targets from the model's selection, so the model has to learn of the
        // clicked row before the menu is opened.
        m_table->model()->contextRow(row);
        openContextMenu(row, event->globalPosition().toPoint());
        return;
    }
    // buttons() holds every button that is down, so a left press while another button is held does
    // nothing.
    if (event->buttons() != Qt::LeftButton) {
        return;
    }
    if (dragHandleRect(row).contains(pos)) {
        // Just remembers a possible drag. The drop position stays -1 until the mouse has gone far
        // enough, which tells a drag from a click on the handle.
        m_dragRow = row;
        m_dragStart = pos;
        m_dropIndex = -1;
        return;
    }
    const auto buttons = buttonRects(row);
    for (int i = 0; i < int(buttons.size()); ++i) {
        if (buttons[size_t(i)].contains(pos)) {
            pressButton(row, i);
            return;
        }
    }
    setFocus(Qt::MouseFocusReason);
    setCurrentRow(row);
    // A click on the row's cells puts the keyboard back on the row itself.
    m_focusedButton = -1;
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    m_table->model()->clickRow(
        row, modifiers & Qt::ShiftModifier, modifiers & (Qt::ControlModifier | Qt::MetaModifier));
    viewport()->update();
}

// The one place where a button acts, for the mouse and for Space or Enter. The conditions are
// tested here again because a dimmed icon is just a picture and can still be pressed. The node is
// copied, so the one handed to the callback does not depend on the model's list staying as it is
// during the call.
void NodesTableList::pressButton(int row, int button)
{
    const Node node = m_table->model()->visibleNode(row);
    const bool underTest = m_table->isUnderTest(node.id);
    if (button == 0) {
        if (m_table->currentNodeId() != node.id && canUseNode(node) && !underTest && m_table->actions().onUseNode) {
            m_table->actions().onUseNode(node);
        }
    } else if (button == 1) {
        if (!m_table->testRunning() && m_table->testingNodeIds().empty() && m_table->actions().onTestNode) {
            m_table->actions().onTestNode(node);
        }
    } else if (button == 2 && !underTest) {
        if (m_table->actions().onEditNode) {
            m_table->actions().onEditNode(node);
        } else if (m_table->actions().onDeleteNode) {
            m_table->actions().onDeleteNode(node);
        }
    }
}

bool NodesTableList::moveAcrossButtons(QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if ((event->key() != Qt::Key_Left && event->key() != Qt::Key_Right) || modifiers != Qt::NoModifier) {
        return false;
    }
    if (!currentIndex().isValid()) {
        // Left and Right count as handled even without a current row, so they do not go on to the
        // code after this.
        return true;
    }
    // Forward is the reading direction: to the right left to right, to the left in a mirrored table.
    const bool forward = (event->key() == Qt::Key_Right) == (layoutDirection() == Qt::LeftToRight);
    // Runs from -1, the row itself, to 2, the last button, and stops at both ends. Moving up or
    // down does not change it: Down from a row's test button lands on the test button of the next
    // row. A click on a row's cells sets it back to -1.
    m_focusedButton = std::clamp(m_focusedButton + (forward ? 1 : -1), -1, 2);
    viewport()->update();
    return true;
}

// The result is a gap between rows, from 0 to the number of rows, not a row. Over the upper half
// of row 3 it is 3, before that row; over the lower half it is 4, after it. Above the list it is
// the first gap, and in the empty space below the rows the last.
int NodesTableList::dropIndexAt(const QPoint &pos) const
{
    const int count = m_table->model()->visibleCount();
    const QModelIndex index = indexAt(pos);
    if (!index.isValid()) {
        return pos.y() < 0 ? 0 : count;
    }
    const QRect box = visualRect(index);
    return pos.y() < box.center().y() ? index.row() : index.row() + 1;
}

void NodesTableList::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    if (m_dragRow >= 0) {
        // Below the platform's drag distance the drop position is not set, so a slightly shaky
        // click on the handle moves nothing and shows no line.
        if ((pos - m_dragStart).manhattanLength() >= QApplication::startDragDistance()) {
            m_dropIndex = dropIndexAt(pos);
            viewport()->update();
        }
        return;
    }
    const QModelIndex index = indexAt(pos);
    // The hovered row is remembered by node id, not by row number, so after a new sort the tint
    // stays with the node until the mouse moves. Repainting when the id changes, not at each move,
    // keeps mouse travel inside a row cheap.
    const std::optional<qint64> hovered
        = index.isValid() ? std::optional<qint64>(m_table->model()->visibleNode(index.row()).id) : std::nullopt;
    if (hovered != m_hovered) {
        m_hovered = hovered;
        viewport()->update();
    }
    if (index.isValid() && dragHandleRect(index.row()).contains(pos)) {
        viewport()->setCursor(Qt::OpenHandCursor);
    } else {
        viewport()->setCursor(Qt::PointingHandCursor);
    }
}

void NodesTableList::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_dragRow < 0) {
        return;
    }
    const int from = m_dragRow;
    const int to = m_dropIndex >= 0 ? m_dropIndex : dropIndexAt(event->position().toPoint());
    const bool moved = m_dropIndex >= 0;
    // The drag is over before the callback runs. Whatever the callback does to the list, the move
    // and paint code no longer sees row numbers of the old order.
    m_dragRow = -1;
    m_dropIndex = -1;
    viewport()->update();
    // A row has two gaps that leave it where it is: for row 2 these are gap 2, before it, and gap
    // 3, after it. The model is not touched without a reorder callback, since the new order would
    // reach nobody.
    if (!moved || to == from || to == from + 1 || !m_table->actions().onReorder) {
        return;
    }
    const std::vector<qint64> order = m_table->model()->moveRow(from, to);
    m_table->actions().onReorder(order);
}

// Qt delivers the second press of a double click here instead of to mousePressEvent(). Leaving out
// the buttons and the handle means that a double click on a button runs its action once and does
// not open or use the node besides.
void NodesTableList::mouseDoubleClickEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid() || event->button() != Qt::LeftButton) {
        return;
    }
    const QPoint pos = event->position().toPoint();
    for (const QRect &button : buttonRects(index.row())) {
        if (button.contains(pos)) {
            return;
        }
    }
    if (dragHandleRect(index.row()).contains(pos)) {
        return;
    }
    activateRow(index.row());
}

// The main action of a row, shared by Enter and the double click. Editing goes first where the
// table offers it; otherwise the node is put to use if it can be. A node under test does neither.
void NodesTableList::activateRow(int row)
{
    const Node node = m_table->model()->visibleNode(row);
    if (m_table->isUnderTest(node.id)) {
        return;
    }
    if (m_table->actions().onEditNode) {
        m_table->actions().onEditNode(node);
    } else if (canUseNode(node) && m_table->actions().onUseNode) {
        m_table->actions().onUseNode(node);
    }
}

// Call it after setModel(): the view gets its selection model there, and the view's own handling
// of a reset is connected there. Qt runs slots in the order they were connected, so the view has
// dropped its old current index before the row is looked up again here.
void NodesTableList::followModel()
{
    // A re-sort or a new list resets the model; the current row stays on its node while the node is shown.
    connect(model(), &QAbstractItemModel::modelReset, this, [this] {
        const int row = m_currentId ? m_table->model()->rowOf(*m_currentId) : -1;
        if (row >= 0) {
            selectionModel()->setCurrentIndex(m_table->model()->index(row), QItemSelectionModel::NoUpdate);
        } else {
            m_currentId.reset();
        }
    });
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex &current) {
        // A current index that has become invalid leaves m_currentId as it is. The reset handler
        // above needs the old id to find the node's new row, and it is the one that clears the id
        // when the node is gone.
        if (current.isValid()) {
            m_currentId = m_table->model()->visibleNode(current.row()).id;
            notifyNodesTableFocus(this, current.row());
        }
        viewport()->update();
    });
    connect(m_table->model(), &NodesTableModel::selectionChanged, this, [this] { notifyNodesTableSelection(this); });
}

// Moves the keyboard's row and leaves the picked nodes alone. A row out of range is ignored, so a
// caller may pass one from a list that has since become shorter.
void NodesTableList::setCurrentRow(int row)
{
    if (row < 0 || row >= m_table->model()->visibleCount()) {
        return;
    }
    const QModelIndex index = m_table->model()->index(row);
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    // Set here as well because currentChanged is not emitted when the row was already the current
    // one.
    m_currentId = m_table->model()->visibleNode(row).id;
}

// Returns whether the key was one of the six that move, even if nothing moved. An empty list
// therefore still swallows them, and they do not go on to the other key handling.
bool NodesTableList::moveCurrentRow(QKeyEvent *event)
{
    CursorAction action;
    switch (event->key()) {
    case Qt::Key_Up:
        action = MoveUp;
        break;
    case Qt::Key_Down:
        action = MoveDown;
        break;
    case Qt::Key_PageUp:
        action = MovePageUp;
        break;
    case Qt::Key_PageDown:
        action = MovePageDown;
        break;
    case Qt::Key_Home:
        action = MoveHome;
        break;
    case Qt::Key_End:
        action = MoveEnd;
        break;
    default:
        return false;
    }
    const int count = m_table->model()->visibleCount();
    if (count == 0) {
        return true;
    }
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    // Without a current row any of these keys goes to the first row, End included. Otherwise the
    // view computes the target, which also gives the page keys their step from the visible height.
    QModelIndex next = currentIndex().isValid() ? moveCursor(action, modifiers) : m_table->model()->index(0);
    if (!next.isValid()) {
        next = currentIndex();
    }
    if (!next.isValid()) {
        return true;
    }
    setCurrentRow(next.row());
    scrollTo(next);
    // Plain keys pick the new row and Shift extends the selection to it, as the same clicks would.
    // With Ctrl or Meta the row moves alone, so that Ctrl+Space can then add or remove single
    // rows.
    if (!(modifiers & (Qt::ControlModifier | Qt::MetaModifier))) {
        m_table->model()->clickRow(next.row(), modifiers & Qt::ShiftModifier, false);
    }
    viewport()->update();
    return true;
}

void NodesTableList::focusInEvent(QFocusEvent *event)
{
    QListView::focusInEvent(event);
    viewport()->update();
}

void NodesTableList::focusOutEvent(QFocusEvent *event)
{
    QListView::focusOutEvent(event);
    viewport()->update();
}

// The order of the tests matters: moving comes first, then the menu, then the commands. Keys that
// are not used here are passed on to the parent.
void NodesTableList::keyPressEvent(QKeyEvent *event)
{
    if (moveCurrentRow(event) || moveAcrossButtons(event)) {
        event->accept();
        return;
    }
    const bool menuKey = event->key() == Qt::Key_Menu
        || (event->key() == Qt::Key_F10 && (event->modifiers() & ~Qt::KeypadModifier) == Qt::ShiftModifier);
    if (menuKey) {
        // The Menu key and Shift+F10 open the current row's menu at the row, as a right click on it would.
        const QModelIndex index = currentIndex().isValid() ? currentIndex() : m_table->model()->index(0);
        // No second menu is opened while m_menu is still set. The row is made current and scrolled
        // into view first, since the menu's place is computed from where the row is on the screen.
        if (index.isValid() && !m_menu) {
            setCurrentRow(index.row());
            scrollTo(index);
            m_table->model()->contextRow(index.row());
            const QRect row = visualRect(index);
            const QRect box = m_table->columnBoxes()[static_cast<size_t>(NodesColumn::name)].toRect();
            openContextMenu(index.row(), viewport()->mapToGlobal(QPoint(box.center().x(), row.center().y())));
        }
        event->accept();
        return;
    }
    // Moving was dealt with above and may repeat. The commands below may not: a held Delete or
    // Enter would otherwise run its action again and again.
    if (event->isAutoRepeat()) {
        QListView::keyPressEvent(event);
        return;
    }
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const bool command = modifiers & (Qt::ControlModifier | Qt::MetaModifier);
    NodesTableModel *model = m_table->model();
    if (event->key() == Qt::Key_Delete && modifiers == Qt::NoModifier) {
        // Only while no dialog covers the page: dialogs are overlay layers above every page of the window.
        const QList<OverlayLayer *> layers = window()->findChildren<OverlayLayer *>();
        const bool topmost = std::none_of(layers.begin(), layers.end(),
            [](OverlayLayer *layer) { return layer->isVisible() && !layer->isDismissed(); });
        const std::vector<Node> selected = model->selectedVisibleNodes();
        if (topmost && !selected.empty() && m_table->actions().onDeleteNodes) {
            m_table->actions().onDeleteNodes(selected);
            event->accept();
            return;
        }
        // With nothing picked, no delete callback or a dialog on top the key is not used up and
        // can reach a parent widget.
        event->ignore();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        model->clearSelection();
        viewport()->update();
        event->accept();
        return;
    }
    if (command && event->key() == Qt::Key_A) {
        model->selectAllVisible();
        viewport()->update();
        event->accept();
        return;
    }
    if (command && event->key() == Qt::Key_C) {
        m_table->copySelected();
        event->accept();
        return;
    }
    // Has to be tested before the row's own Space and Enter. While the keyboard is on a button
    // these keys press it, and without a button they fall through to picking or activating the
    // row. Shift+Space and Ctrl+Space go to the row in either case.
    const QModelIndex current = currentIndex();
    if (current.isValid() && m_focusedButton >= 0 && modifiers == Qt::NoModifier
        && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        pressButton(current.row(), m_focusedButton);
        event->accept();
        return;
    }
    if (current.isValid() && event->key() == Qt::Key_Space && (modifiers & ~Qt::ShiftModifier) == 0) {
        // Space picks the current row as a click would; Ctrl+Space adds or removes it.
        model->clickRow(current.row(), modifiers & Qt::ShiftModifier, false);
        viewport()->update();
        event->accept();
        return;
    }
    if (current.isValid() && event->key() == Qt::Key_Space && command) {
        model->clickRow(current.row(), false, true);
        viewport()->update();
        event->accept();
        return;
    }
    if (current.isValid() && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && modifiers == Qt::NoModifier) {
        // Enter does what a double click on the row does.
        activateRow(current.row());
        event->accept();
        return;
    }
    // The base class is not called for the remaining keys, so typing letters does not start
    // QListView's search for a matching row.
    event->ignore();
}

void NodesTableList::leaveEvent(QEvent *event)
{
    m_hovered.reset();
    viewport()->update();
    QListView::leaveEvent(event);
}

bool NodesTableList::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QModelIndex index = indexAt(help->pos());
        if (!index.isValid()) {
            QToolTip::hideText();
            return true;
        }
        const Node &node = m_table->model()->visibleNode(index.row());
        const auto buttons = buttonRects(index.row());
        // These boxes have the header's height and start at 0, while the mouse may be on a row far
        // below. Just the horizontal place is compared below: the vertical one is replaced by the
        // middle of the first box, which lies inside the height they all share.
        const auto boxes = m_table->columnBoxes();
        QString tip;
        if (buttons[0].contains(help->pos())) {
            tip = m_table->currentNodeId() == node.id
                ? vesk::tr(this, QStringLiteral("Current node"), QStringLiteral("当前节点"))
                : vesk::tr(this, QStringLiteral("Use this node"), QStringLiteral("使用此节点"));
        } else if (buttons[1].contains(help->pos())) {
            tip = vesk::tr(this, QStringLiteral("Test node"), QStringLiteral("检测节点"));
        } else if (buttons[2].contains(help->pos())) {
            tip = m_table->actions().onEditNode ? vesk::tr(this, QStringLiteral("Edit"), QStringLiteral("编辑"))
                                                : vesk::tr(this, QStringLiteral("Delete"), QStringLiteral("删除"));
        } else if (boxes[static_cast<size_t>(NodesColumn::risk)].contains(
                       QPointF(help->pos().x(), boxes[0].center().y()))) {
            tip = vesk::tr(this, nodeIPRiskTooltip(nodeIPRiskForScore(node.riskScore)));
        } else if (boxes[static_cast<size_t>(NodesColumn::name)].contains(
                       QPointF(help->pos().x(), boxes[0].center().y()))) {
            // Only a cut text gets its whole form as a tooltip.
            const QFont font = AppTheme::makeFont(AppTheme::fontFamilies(), 13, QFont::Medium);
            // The 30 px are the flag and its gap, as in the painting. In a name box of 200 the
            // text has 170, so a name 180 px wide is cut and gets the tooltip, and one of 160 does
            // not. The font has to be the one paint() uses.
            if (QFontMetrics(font).horizontalAdvance(node.name)
                > boxes[static_cast<size_t>(NodesColumn::name)].width() - 30) {
                tip = node.name;
            }
        } else if (boxes[static_cast<size_t>(NodesColumn::server)].contains(
                       QPointF(help->pos().x(), boxes[0].center().y()))) {
            const QFont font = AppTheme::makeFont(AppTheme::monoFamilies(), 10, QFont::Normal);
            if (QFontMetrics(font).horizontalAdvance(node.server)
                > boxes[static_cast<size_t>(NodesColumn::server)].width()) {
                tip = node.server;
            }
        } else if (boxes[static_cast<size_t>(NodesColumn::region)].contains(
                       QPointF(help->pos().x(), boxes[0].center().y()))) {
            // A country name the cell cuts is shown whole.
            const QString region = regionName(node.country, lang(m_table));
            if (QFontMetrics(cellFont()).horizontalAdvance(region)
                > boxes[static_cast<size_t>(NodesColumn::region)].width()) {
                tip = region;
            }
        }
        if (tip.isEmpty()) {
            // Hiding it explicitly removes the tooltip of the cell the mouse has just left.
            // Returning true afterwards keeps the base class from showing one of its own.
            QToolTip::hideText();
        } else {
            QToolTip::showText(help->globalPos(), tip, viewport());
        }
        return true;
    }
    return QListView::viewportEvent(event);
}

void NodesTableList::paintEvent(QPaintEvent *event)
{
    QListView::paintEvent(event);
    // Drawn after the rows, so the line lies on top of them. It marks the gap: the top of the row
    // after it or, past the last row, that row's bottom. The line is 2 px high, one on each side
    // of the border.
    if (m_dragRow >= 0 && m_dropIndex >= 0) {
        QPainter painter(viewport());
        const int count = m_table->model()->visibleCount();
        int y = 0;
        if (m_dropIndex < count) {
            y = visualRect(m_table->model()->index(m_dropIndex)).top();
        } else if (count > 0) {
            y = visualRect(m_table->model()->index(count - 1)).bottom();
        }
        painter.fillRect(QRect(0, y - 1, viewport()->width(), 2), QColor::fromRgba(0xFF60A5FA));
    }
}

void NodesTableList::openContextMenu(int row, const QPoint &globalPos)
{
    Q_UNUSED(row);
    // The menu acts on all picked nodes, not just on the row it was opened at. The copy goes into
    // the actions below, so they work on the nodes as they were when the menu opened, even if the
    // list is replaced in the meantime.
    const std::vector<Node> targets = m_table->model()->selectedVisibleNodes();
    viewport()->update();
    auto *menu = new NodeRowMenu(this);
    menu->setObjectName(QStringLiteral("node-context-menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const bool one = targets.size() == 1;
    // `one` is tested first so that front() is not called on an empty selection.
    const bool oneUsable = one && !m_table->isUnderTest(targets.front().id) && canUseNode(targets.front());
    // One node with a blank link turns off copying for the whole selection.
    const bool linked = !targets.empty()
        && std::all_of(targets.begin(), targets.end(), [](const Node &node) { return !node.link.trimmed().isEmpty(); });
    // The menu stays open while other code runs, and the table can be destroyed in that time. The
    // actions test this pointer, which then becomes null, before they use the table.
    QPointer<NodesTable> table = m_table;
    QPointer<QWidget> context = this;
    const auto add = [menu](const QString &key, const QString &text, bool enabled, std::function<void()> act) {
        QAction *action = menu->addAction(text);
        action->setObjectName(key);
        action->setEnabled(enabled);
        QObject::connect(action, &QAction::triggered, menu, [act = std::move(act)] { act(); });
        return action;
    };
    add(QStringLiteral("node-menu-enable"), vesk::tr(this, QStringLiteral("Enable"), QStringLiteral("启用")), oneUsable,
        [table, targets] {
            if (table && targets.size() == 1) {
                // Goes through NodesTable::useNode(), which tests again whether the node is under
                // test and can be used: a test may have started since the entry was enabled.
                table->useNode(targets.front());
            }
        });
    if (m_table->actions().onEditNode) {
        add(QStringLiteral("node-menu-edit"), vesk::tr(this, QStringLiteral("Edit"), QStringLiteral("编辑")),
            one && !m_table->isUnderTest(targets.front().id), [table, targets] {
                if (table && targets.size() == 1 && !table->isUnderTest(targets.front().id)) {
                    table->actions().onEditNode(targets.front());
                }
            });
    }
    menu->addSeparator();
    add(QStringLiteral("node-menu-copy"), vesk::tr(this, QStringLiteral("Copy links"), QStringLiteral("复制链接")),
        linked, [table, targets] {
            if (table) {
                copyNodeLinks(table, targets);
            }
        });
    add(QStringLiteral("node-menu-share"),
        vesk::tr(this, QStringLiteral("Share QR code"), QStringLiteral("分享二维码")), linked && one, [table, targets] {
            if (table && targets.size() == 1) {
                // Starts the coroutine without waiting for it. The empty function is what runs at
                // its end, bound to the table as its context.
                QCoro::connect(showNodeLinkQr(table.data(), targets.front()), table.data(), [] {});
            }
        });
    menu->addSeparator();
    add(QStringLiteral("node-menu-ping"), vesk::tr(this, QStringLiteral("Ping test"), QStringLiteral("Ping 检测")),
        !targets.empty(), [table, targets] {
            if (table && table->actions().onPingNodes) {
                table->actions().onPingNodes(targets);
            }
        });
    add(QStringLiteral("node-menu-connection-test"),
        vesk::tr(this, QStringLiteral("Connection test"), QStringLiteral("真连接检测")), !targets.empty(),
        [table, targets] {
            if (table && table->actions().onConnectionNodes) {
                table->actions().onConnectionNodes(targets);
            }
        });
    menu->addSeparator();
    QAction *remove = add(QStringLiteral("node-menu-delete"),
        vesk::tr(this, QStringLiteral("Delete selected nodes"), QStringLiteral("删除所选节点")), !targets.empty(),
        [table, targets] {
            if (table && table->actions().onDeleteNodes) {
                table->actions().onDeleteNodes(targets);
            }
        });
    menu->setDestructive(remove);
    menu->setStyleSheet(QStringLiteral("QMenu { background: #0A1020; } QMenu::item { padding: 6px 18px; }"
                                       " QMenu::item:default { color: #EF4444; }"));
    // A menu is a window of its own: it takes the table's reading direction, not the application's.
    menu->setLayoutDirection(layoutDirection());
    m_menu = menu;
    // popup() returns at once, unlike exec(), so nothing may be done after it that relies on a
    // choice having been made. The menu deletes itself when it closes.
    menu->popup(globalPos);
}

// --- NodesTable

NodesTable::NodesTable(
    ProviderContainer &container, NodesTableActions actions, NodesTableOptions options, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_actions(std::move(actions))
    , m_options(options)
    , m_model(new NodesTableModel(this))
    , m_spinner(new QTimer(this))
{
    setObjectName(QStringLiteral("nodes-table"));
    if (m_options.startSortedByConnection) {
        m_model->setConnectionSort(NodeLatencySort::ascending);
    }
    m_model->setChineseOrder(DesktopLocaleScope::of(this) == QLatin1String("zh"));
    m_header = new NodesTableHeader(this, m_model);
    m_list = new NodesTableList(this);
    m_list->setModel(m_model);
    // Needs the model that was set in the line above, because followModel() connects to the
    // selection model made with it. The header follows the list two lines later, when both exist.
    m_list->followModel();
    m_list->setItemDelegate(new NodeRowDelegate(this));
    static_cast<NodesTableHeader *>(m_header)->followList(m_list);

    m_empty = new QWidget(this);
    m_empty->setObjectName(QStringLiteral("nodes-table-empty"));
    auto *emptyColumn = new QVBoxLayout(m_empty);
    emptyColumn->setContentsMargins(16, 32, 16, 32);
    emptyColumn->setSpacing(8);
    auto *icon = new QLabel;
    icon->setPixmap(AppIcons::pixmap(QStringLiteral("server"), kMuted, 32, devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    m_emptyTitle = new QLabel;
    m_emptyTitle->setAlignment(Qt::AlignCenter);
    m_emptyTitle->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 14px; font-weight: 600;"));
    m_emptyHint = new QLabel;
    m_emptyHint->setAlignment(Qt::AlignCenter);
    m_emptyHint->setWordWrap(true);
    m_emptyHint->setStyleSheet(QStringLiteral("color: #78839A; font-size: 12px;"));
    emptyColumn->addStretch(1);
    emptyColumn->addWidget(icon);
    emptyColumn->addWidget(m_emptyTitle);
    emptyColumn->addWidget(m_emptyHint);
    emptyColumn->addStretch(1);

    auto *column = new QVBoxLayout(this);
    // One pixel is left free for the border paintEvent() draws. An embedded table has no border
    // and so no margin.
    const int margin = m_options.embedded ? 0 : 1;
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(0);
    column->addWidget(m_header);
    auto *divider = new QWidget;
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,20);"));
    column->addWidget(divider);
    column->addWidget(m_list, m_options.fill ? 1 : 0);
    column->addWidget(m_empty, m_options.fill ? 1 : 0);
    // Without `fill` the list has a fixed height, and the stretch takes up what room is left below
    // it.
    if (!m_options.fill) {
        column->addStretch(0);
    }

    // The current node, the selection and the core's state change how rows look but not how many
    // there are. The delegate reads them again when it paints, so drawing the viewport anew is
    // enough.
    auto repaint = [this] { m_list->viewport()->update(); };
    connect(m_model, &NodesTableModel::selectionChanged, this, repaint);
    connect(m_container.read(currentNodeIdProvider).get(), &Notifier::changed, this, repaint);
    try {
        connect(m_container.read(mihomoStateProvider).get(), &Notifier::changed, this, repaint);
    } catch (...) {
        // Without a core bridge (no runner link) no node shows as connected; nothing else depends on it.
    }
    // Rows show only whether a test runs, not its counts: they are drawn again when it starts or ends, not at
    // each of the thousand steps of a large test.
    m_paintedRunning = testRunning();
    connect(m_container.read(nodeTestProgressProvider).get(), &Notifier::changed, this, [this] {
        if (const bool running = testRunning(); running != m_paintedRunning) {
            m_paintedRunning = running;
            m_list->viewport()->update();
        }
    });
    m_spinner->setInterval(80);
    connect(m_spinner, &QTimer::timeout, this, repaint);
    retranslate();
    applySizing();
}

void NodesTable::setNodes(NodeListView nodes)
{
    // Dropped before the model tells the header, which lines its cells up with the new widths.
    m_regionWidth.reset();
    m_model->setNodes(std::move(nodes));
    applySizing();
}

void NodesTable::setNodes(std::vector<Node> nodes)
{
    setNodes(NodeListView(NodeList(std::move(nodes))));
}

// The timer runs just while there is a spinner to turn, so an idle table is not repainted 12 times
// a second. It does nothing but repaint; the angle comes from the clock.
void NodesTable::setTestingNodeIds(std::set<qint64> ids)
{
    m_testing = std::move(ids);
    if (m_testing.empty()) {
        m_spinner->stop();
    } else {
        m_spinner->start();
    }
    m_list->viewport()->update();
}

// Takes the keyboard's row to the top as well, so that the next arrow key does not scroll back to
// where it was.
void NodesTable::scrollToTop()
{
    m_list->scrollToTop();
    if (m_model->visibleCount() > 0) {
        m_list->setCurrentRow(0);
    }
}

void NodesTable::setListHeight(int height)
{
    m_options.height = height;
    applySizing();
}

bool NodesTable::testRunning() const
{
    return m_container.read(nodeTestProgressProvider)->value().isRunning;
}

std::optional<qint64> NodesTable::currentNodeId() const
{
    return m_container.read(currentNodeIdProvider)->value();
}

bool NodesTable::coreConnected() const
{
    // Reading the provider throws where there is no core, as in the constructor. This runs while a
    // row is painted, so the exception must not get out.
    try {
        return m_container.read(mihomoStateProvider)->value().status() == MihomoStatus::connected;
    } catch (...) {
        return false;
    }
}

QRect NodesTable::rowRect(qint64 id) const
{
    const int row = m_model->rowOf(id);
    // In the coordinates of the list's viewport. A node that is not among the shown rows gives an
    // empty rectangle.
    return row < 0 ? QRect() : m_list->visualRect(m_model->index(row));
}

int NodesTable::listHeight() const
{
    // isHidden() tells whether the list was hidden explicitly. It is what makes the answer right
    // before the window is on the screen, when isVisible() is still false for the list and the
    // empty view alike.
    return m_list->isVisible() || !m_list->isHidden() ? m_list->height() : m_empty->height();
}

std::array<QRectF, 12> NodesTable::columnBoxes() const
{
    return nodesColumnBoxes(
        m_list->viewport()->width(), reorderable(), m_list->layoutDirection(), lang(this), shownRegionWidth());
}

qreal NodesTable::shownRegionWidth() const
{
    const QString language = lang(this);
    // Measured once for a language and a list, because painting asks for it several times for each
    // row. setNodes() drops the value and another language replaces it. With no nodes it is 0.
    if (!m_regionWidth || m_regionWidth->first != language) {
        // Each country once: a long list holds few of them.
        std::set<QString> countries;
        for (const Node &node : m_model->nodes()) {
            countries.insert(node.country);
        }
        const QFontMetricsF metrics(cellFont());
        qreal widest = 0;
        for (const QString &country : countries) {
            widest = std::max(widest, metrics.horizontalAdvance(regionName(country, language)));
        }
        m_regionWidth = std::pair(language, widest);
    }
    return m_regionWidth->second;
}

bool NodesTable::showsEmptyView() const
{
    return !m_empty->isHidden();
}

void NodesTable::useNode(const Node &node)
{
    if (!isUnderTest(node.id) && canUseNode(node) && m_actions.onUseNode) {
        m_actions.onUseNode(node);
    }
}

void NodesTable::copySelected()
{
    copyNodeLinks(this, m_model->selectedVisibleNodes());
}

void NodesTable::applySizing()
{
    // Decides between the list and the empty view, of which exactly one is shown. The height below
    // counts the visible rows instead.
    const bool empty = m_model->nodes().empty();
    m_list->setHidden(empty);
    m_empty->setHidden(!empty);
    const int count = m_model->visibleCount();
    // Three layouts. With `fill` the list takes the room the page gives it and scrolls. Embedded,
    // it has the height it was told or that of its rows, between 72 and 480 px, and scrolls beyond
    // that. Otherwise it is as high as all its rows and has no scroll bar, so scrolling is left to
    // whatever contains the table.
    if (m_options.fill) {
        m_list->setMinimumHeight(0);
        m_list->setMaximumHeight(QWIDGETSIZE_MAX);
        m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    } else if (m_options.embedded) {
        const int height
            = m_options.height ? *m_options.height : std::clamp(NodesTableList::kRowHeight * count, 72, 480);
        m_list->setFixedHeight(height);
        if (empty && m_options.height) {
            m_empty->setFixedHeight(*m_options.height);
        }
        m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    } else {
        m_list->setFixedHeight(NodesTableList::kRowHeight * count);
        m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
}

void NodesTable::retranslate()
{
    m_emptyTitle->setText(vesk::tr(this, QStringLiteral("No nodes"), QStringLiteral("暂无节点")));
    m_emptyHint->setText(vesk::tr(this, QStringLiteral("Add a node or import a subscription to begin"),
        QStringLiteral("点击「添加节点」或「导入订阅」开始")));
    m_model->setChineseOrder(DesktopLocaleScope::of(this) == QLatin1String("zh"));
}

void NodesTable::changeEvent(QEvent *event)
{
    // A new parent counts as well as a new language, because the language is looked up for this
    // widget and may differ in its new place.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        retranslate();
        m_list->viewport()->update();
    }
    QWidget::changeEvent(event);
}

void NodesTable::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_options.embedded) {
        painter.fillRect(rect(), QColor::fromRgba(0x0AFFFFFF));
        return;
    }
    painter.setPen(QPen(QColor::fromRgba(0x14FFFFFF), 1));
    painter.setBrush(QColor::fromRgba(0x0AFFFFFF));
    // The half pixels put the 1 px pen on the middle of a pixel row. On whole coordinates an
    // antialiased line would spread over two rows and look blurred.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

} // namespace vesk
