/*
 * Draws and drives the table of open connections: a header laid out by hand above a list view
 * whose rows a delegate paints whole, with no widget per cell. New connections go into the model,
 * then the rule column width, the hovered row and the total height are brought into line with
 * them. Header, painting, hit tests and tooltips take their column positions from one geometry
 * function and must pass it the same rule width, or they drift apart. The hovered connection is
 * held by id and also serves as the keyboard's current row, so mouse and keys move one shared
 * marker. Closing a connection is left to the callback given at construction.
 */
#include "client/features/connections/ui/connections_table.h"

#include "client/core/mihomo/state/traffic_stats.h"
#include "client/features/connections/ui/process_icon.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"
#include "client/ui/toolbar/app_glyphs.h"

#include <QAccessible>
#include <QEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace vesk {

namespace {

constexpr int kSidePadding = 16;
constexpr int kCloseSlot = 20;
constexpr int kCellInset = 4; // space a cell keeps on each side
constexpr int kIconSize = 22;
// Column weights, indexed by int(column), so their order must follow the ConnectionsColumn
// enumerators. They add up to 89; the close slot has a fixed width and no weight here.
constexpr std::array<int, 10> kFlex { 14, 4, 14, 13, 8, 10, 5, 7, 7, 7 };
constexpr QRgb kHeaderBand = 0xFF0F1525;
constexpr QRgb kSortIdle = AppPalette::textMuted;

// Upper-casing first makes "direct" and "Direct" count as well.
bool isDirect(const Connection &connection)
{
    return connection.outbound().toUpper() == QStringLiteral("DIRECT");
}

// Must agree with the alignments paintCell gives the same columns, or a heading sits at the other
// end from its values.
bool alignsRight(ConnectionsColumn column)
{
    return column == ConnectionsColumn::pid || column == ConnectionsColumn::download
        || column == ConnectionsColumn::upload || column == ConnectionsColumn::duration;
}

// The box a cell's content may use: its column without the inset towards the neighbour.
QRect contentBox(const QRect &column, ConnectionsColumn which)
{
    // The inset is the same for every column: a cell starting at x 16 and 140 wide leaves content
    // starting at 20 and 132 wide.
    Q_UNUSED(which);
    return column.adjusted(kCellInset, 0, -kCellInset, 0);
}

// The one font for both painting and measuring cells. If the two used different fonts, the rule
// column width and the test for cut text would no longer match what is drawn.
QFont cellFont()
{
    return AppTheme::dark().textStyle(TextRole::bodyMedium).font;
}

// The English and Chinese heading of a column; the close slot has none and gets an empty pair.
TextPair headerText(ConnectionsColumn column)
{
    switch (column) {
    case ConnectionsColumn::process:
        return { QStringLiteral("Process"), QStringLiteral("进程") };
    case ConnectionsColumn::pid:
        return { QStringLiteral("PID"), QStringLiteral("PID") };
    case ConnectionsColumn::target:
        return { QStringLiteral("Target"), QStringLiteral("目标") };
    case ConnectionsColumn::targetIp:
        return { QStringLiteral("Target IP"), QStringLiteral("目标 IP") };
    case ConnectionsColumn::rule:
        return { QStringLiteral("Rule"), QStringLiteral("规则") };
    case ConnectionsColumn::node:
        return { QStringLiteral("Node"), QStringLiteral("节点") };
    case ConnectionsColumn::protocol:
        return { QStringLiteral("Protocol"), QStringLiteral("协议") };
    case ConnectionsColumn::download:
        return { QStringLiteral("Download"), QStringLiteral("下行") };
    case ConnectionsColumn::upload:
        return { QStringLiteral("Upload"), QStringLiteral("上行") };
    case ConnectionsColumn::duration:
        return { QStringLiteral("Duration"), QStringLiteral("时长") };
    case ConnectionsColumn::close:
        break;
    }
    return {};
}

// The headings that are plain labels; download and upload are missing because they are sort
// buttons. The index here is also the index into m_headerTexts and into the constructor's object
// name keys, so the three must keep the same order.
constexpr std::array<ConnectionsColumn, 8> kPlainHeaders { ConnectionsColumn::process, ConnectionsColumn::pid,
    ConnectionsColumn::target, ConnectionsColumn::targetIp, ConnectionsColumn::rule, ConnectionsColumn::node,
    ConnectionsColumn::protocol, ConnectionsColumn::duration };

} // namespace

// Splits the width left after the side padding and the close slot among the weighted columns. At
// width 942 that leaves 890 pixels, or 10 for each of the 89 weight units, so a first column of
// weight 14 runs from x 16 to 156. A `ruleWidth` of 0 leaves the weights as they are.
QRect connectionsColumnBox(
    int width, ConnectionsColumn column, int top, int height, Qt::LayoutDirection direction, int ruleWidth)
{
    if (direction == Qt::RightToLeft) {
        // Right to left the columns run from the right edge: the process first on the right, the close slot last.
        const QRect box = connectionsColumnBox(width, column, top, height, Qt::LeftToRight, ruleWidth);
        // Mirrors the left-to-right box: at width 942 a box at x 16, 140 wide, moves to 942 - 16 -
        // 140 = 786. Widths do not change, so callers that need only a width may ask for either
        // direction.
        return QRect(width - box.left() - box.width(), box.top(), box.width(), box.height());
    }
    const int flexTotal = [] {
        int sum = 0;
        for (int weight : kFlex) {
            sum += weight;
        }
        return sum;
    }();
    // Clamped so that a very narrow table gives empty columns instead of negative ones. Being a
    // double, it also keeps the divisions below from being integer divisions.
    const double available = std::max(0, width - 2 * kSidePadding - kCloseSlot);
    const int index = int(column);
    // The close slot must leave before the weights are read, since it has no entry in them.
    if (column == ConnectionsColumn::close) {
        return QRect(width - kSidePadding - kCloseSlot, top, kCloseSlot, height);
    }
    // The weights in force: the rule column's raised to its need, the cutting text columns' lowered by as much.
    std::array<double, 10> weights {};
    for (std::size_t i = 0; i < weights.size(); ++i) {
        weights[i] = kFlex[i];
    }
    const std::size_t rule = std::size_t(ConnectionsColumn::rule);
    // The rule column only ever grows: a need below its normal share changes nothing. The test on
    // `available` also guards the division by it below.
    if (available > 0 && ruleWidth > available * kFlex[rule] / flexTotal) {
        constexpr std::array<ConnectionsColumn, 4> giving { ConnectionsColumn::process, ConnectionsColumn::target,
            ConnectionsColumn::targetIp, ConnectionsColumn::node };
        double givingWeight = 0;
        for (const ConnectionsColumn c : giving) {
            givingWeight += kFlex[std::size_t(c)];
        }
        // The need turned from pixels into weight units, less what the column already has. With
        // 890 pixels available, a need of 100 and a rule weight of 8, this is 100 * 89 / 890 - 8 =
        // 2.
        const double wanted = ruleWidth * flexTotal / available - kFlex[rule];
        // The giving columns lose at most a quarter of their weight together. If they weigh 51,
        // the rule gains no more than 12.75, however long its text is.
        const double given = std::min(wanted, givingWeight / 4);
        weights[rule] += given;
        for (const ConnectionsColumn c : giving) {
            // Each giving column pays in proportion to its own weight, so the sum stays 89 and the
            // last weighted column still ends where it did.
            weights[std::size_t(c)] -= given * kFlex[std::size_t(c)] / givingWeight;
        }
    }
    double before = 0;
    for (int i = 0; i < index; ++i) {
        before += weights[std::size_t(i)];
    }
    // Both edges come from running sums truncated in the same way, so the right edge of one column
    // is the left edge of the next and rounding leaves no gaps or overlaps.
    const int left = kSidePadding + int(available * before / flexTotal);
    const int right = kSidePadding + int(available * (before + weights[std::size_t(index)]) / flexTotal);
    return QRect(left, top, right - left, height);
}

// The cell width at which a rule is shown uncut. A text 60 pixels wide needs 60 + 1 + 12 + 8 = 81;
// in paintCell that cell leaves a 73 pixel box and 61 pixels for the text. The numbers here and
// there must change together.
int connectionsRuleColumnNeed(const QString &rule)
{
    // The tag holds the text and 6 pixels on each side; the cell keeps its inset on both sides.
    return QFontMetrics(cellFont()).horizontalAdvance(rule) + 1 + 12 + 2 * kCellInset;
}

namespace detail {

// Draws one whole row: every cell of the connection, the hover fill, the dimming of a rejected connection and
// the close button of the hovered row.
class ConnectionsRowDelegate : public QStyledItemDelegate {
public:
    // The table is both the parent and the source of the model, hovered id, rule width and icon
    // files, all read afresh at each paint.
    explicit ConnectionsRowDelegate(ConnectionsTable *table)
        : QStyledItemDelegate(table)
        , m_table(table)
    { }

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        // Every row gets the same height, as the view's uniform item sizes demand.
        Q_UNUSED(index);
        return { ConnectionsTable::kMinWidth, ConnectionsTable::kRowHeight + 1 }; // the row and its divider
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const Connection &connection = m_table->model().at(index.row());
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QRect row = option.rect;
        row.setHeight(ConnectionsTable::kRowHeight);
        // The divider is drawn only between rows, and before the opacity is lowered, so a rejected
        // row does not fade it.
        if (index.row() + 1 < m_table->model().rowCount()) {
            painter->fillRect(
                QRect(row.left(), row.bottom() + 1, row.width(), 1), AppPalette::color(AppPalette::hairline));
        }
        const bool hovered = m_table->hoveredId() == connection.id;
        if (hovered) {
            painter->fillRect(row, AppPalette::color(AppPalette::fillHover));
        }
        if (connection.isRejected()) {
            // Dims everything painted from here on, the close button included, but not the hover
            // fill already drawn. The restore() at the end undoes it before the next row.
            painter->setOpacity(0.55);
        }
        const QString language = DesktopLocaleScope::of(m_table);
        // One reading of the clock serves the whole row. Durations are worked out at paint time,
        // which is why a plain repaint is enough to advance them.
        const QDateTime now = QDateTime::currentDateTime();
        painter->setFont(cellFont());
        const bool rtl = option.direction == Qt::RightToLeft;
        for (int c = 0; c < kConnectionsColumnCount; ++c) {
            const auto column = ConnectionsColumn(c);
            // The box is computed as if the row began at x 0 and then shifted to where the row
            // really starts.
            QRect box = connectionsColumnBox(
                row.width(), column, row.top(), row.height(), option.direction, m_table->ruleWidth());
            box.translate(row.left(), 0);
            paintCell(*painter, connection, column, box, hovered, now, language, rtl);
        }
        painter->restore();
    }

    // A cut text cell (target, address, node) tells the full text; the process cell always tells its path.
    QString tooltip(const Connection &connection, ConnectionsColumn column, int rowWidth) const
    {
        const QString language = DesktopLocaleScope::of(m_table);
        switch (column) {
        case ConnectionsColumn::process:
            // Falls back to the process name when the path is not known.
            return connection.processPath.isEmpty() ? connection.process : connection.processPath;
        case ConnectionsColumn::target:
        case ConnectionsColumn::targetIp:
        case ConnectionsColumn::node: {
            const QString text = connectionCellText(connection, column, QDateTime::currentDateTime(), language);
            // Only the width matters here, and it is the same in both directions, so left to right
            // will do and the height can be 0.
            const QRect box = contentBox(
                connectionsColumnBox(rowWidth, column, 0, 0, Qt::LeftToRight, m_table->ruleWidth()), column);
            return QFontMetrics(cellFont()).horizontalAdvance(text) > box.width() ? text : QString();
        }
        case ConnectionsColumn::rule: {
            // A rule too long even for the room the other columns give is cut in its tag and told here.
            const QString text = connectionCellText(connection, column, QDateTime::currentDateTime(), language);
            const QRect box = connectionsColumnBox(rowWidth, column, 0, 0, Qt::LeftToRight, m_table->ruleWidth());
            // The need already includes the cell's insets, so it is compared with the whole column
            // and not with its content box.
            return connectionsRuleColumnNeed(text) > box.width() ? text : QString();
        }
        case ConnectionsColumn::close:
            return AppI18n::pick(QStringLiteral("Close connection"), language, QStringLiteral("关闭连接"));
        default:
            return {};
        }
    }

private:
    // Gives the application's icon, or a neutral window glyph when there is no file or the file
    // cannot be loaded.
    QPixmap iconFor(const Connection &connection, qreal ratio) const
    {
        const QString file = m_table->iconFileFor(connection);
        if (!file.isEmpty()) {
            auto cached = m_icons.find(file);
            if (cached == m_icons.end()) {
                QPixmap loaded(file);
                if (!loaded.isNull()) {
                    // Scaled to device pixels and then marked with the ratio: at ratio 2 the
                    // pixmap is up to 44 pixels a side but is drawn at 22.
                    loaded = loaded.scaled(
                        QSize(kIconSize, kIconSize) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
                    loaded.setDevicePixelRatio(ratio);
                }
                // A failed load is stored too, as a null pixmap, so a bad file is not read again
                // at every paint.
                cached = m_icons.emplace(file, loaded).first;
            }
            if (!cached->second.isNull()) {
                return cached->second;
            }
        }
        return AppIcons::pixmap(
            QStringLiteral("app-window"), AppPalette::color(AppPalette::textSecondary), kIconSize, ratio);
    }

    // `align` is the left-to-right alignment; right to left it swaps sides, as the row does. `written` says how
    // the text itself reads: addresses, rules and sizes read left to right in every language, or an address
    // such as "[2001:db8::1]:8443" would be reordered into nonsense in a right-to-left row; any other text reads
    // in its own direction, so a cut Latin name ends in its ellipsis on the right also in a right-to-left row.
    enum class Written { asItself, leftToRight };
    void drawText(QPainter &painter, const QRect &box, const QString &text, const QColor &color, Qt::Alignment align,
        bool rtl, Written written = Written::asItself) const
    {
        painter.setPen(color);
        // Shortened with the painter's current font, so the caller must have set the cell font
        // before.
        const QString shown = painter.fontMetrics().elidedText(text, Qt::ElideRight, box.width());
        // visualAlignment settles the side and marks it absolute, so the direction forced below
        // cannot turn it again. AlignLeft in a right-to-left row ends up on the right.
        int flags = int(QStyle::visualAlignment(rtl ? Qt::RightToLeft : Qt::LeftToRight, align) | Qt::AlignVCenter);
        // The direction is judged from the full text and not from the shortened one, so cutting a
        // text cannot change how it reads.
        const bool leftToRight = written == Written::leftToRight || ownDirection(text) == Qt::LeftToRight;
        flags |= leftToRight ? Qt::TextForceLeftToRight : Qt::TextForceRightToLeft;
        painter.drawText(box, flags, shown);
    }

    // `rtl`: the row runs right to left; the painter's text alignments turn by themselves, placed shapes here.
    void paintCell(QPainter &painter, const Connection &connection, ConnectionsColumn column, const QRect &cell,
        bool hovered, const QDateTime &now, const QString &language, bool rtl) const
    {
        // Content stays within the inset box, but the close icon is centred on the whole cell.
        const QRect box = contentBox(cell, column);
        const QString text = connectionCellText(connection, column, now, language);
        const QColor primary = AppPalette::color(AppPalette::textPrimary);
        const QColor secondary = AppPalette::color(AppPalette::textSecondary);
        const QColor muted = AppPalette::color(AppPalette::textMuted);
        const QColor red = AppPalette::color(AppPalette::error);
        const QColor blue = AppPalette::color(AppPalette::accentLight);
        switch (column) {
        case ConnectionsColumn::process: {
            // The icon sits at the leading end of the cell. The + 1 is there because
            // QRect::right() is the last pixel inside: in a row 40 pixels high from y 0, center()
            // gives 19, and 19 - 11 + 1 = 9 leaves 9 pixels above and below the icon.
            const QRect icon(rtl ? box.right() + 1 - kIconSize : box.left(), box.center().y() - kIconSize / 2 + 1,
                kIconSize, kIconSize);
            painter.drawPixmap(icon.topLeft(), iconFor(connection, painter.device()->devicePixelRatioF()));
            if (connection.isRejected()) {
                // A small red badge on the lower right corner, sticking out 3 pixels.
                painter.setPen(Qt::NoPen);
                painter.setBrush(red);
                // With the icon at x 20 to 41, the badge starts at 41 + 3 - 10 + 1 = 35 and ends
                // at 45, 3 pixels past the icon's edge at 42.
                painter.drawEllipse(QRectF(icon.right() + 3 - 10 + 1, icon.bottom() + 3 - 10 + 1, 10, 10));
            }
            // The text gives up the icon's width and an 8 pixel gap on the side where the icon is.
            drawText(painter, rtl ? box.adjusted(0, 0, -(kIconSize + 8), 0) : box.adjusted(kIconSize + 8, 0, 0, 0),
                text, primary, Qt::AlignLeft, rtl);
            return;
        }
        case ConnectionsColumn::pid:
            drawText(painter, box, text, connection.processId < 1 ? muted : secondary, Qt::AlignRight, rtl,
                Written::leftToRight);
            return;
        case ConnectionsColumn::target:
            drawText(painter, box, text, primary, Qt::AlignLeft, rtl, Written::leftToRight);
            return;
        case ConnectionsColumn::targetIp:
            drawText(painter, box, text, secondary, Qt::AlignLeft, rtl, Written::leftToRight);
            return;
        case ConnectionsColumn::rule: {
            // Rejection is tested first, so it decides the colour whatever the outbound is; what
            // is neither rejected nor direct gets the accent colour.
            const QColor color = connection.isRejected() ? red : isDirect(connection) ? secondary : blue;
            const QFontMetrics metrics = painter.fontMetrics();
            // The tag hugs its text and stops at the cell's edge, 12 pixels being its own padding.
            // The spare pixel keeps a text that just fits from being shortened.
            const int textWidth = std::min(metrics.horizontalAdvance(text) + 1, box.width() - 12);
            // In a column narrower than the padding `textWidth` is negative; the clamp then gives
            // an empty tag instead of one with negative width.
            const qreal tagWidth = std::max(0, textWidth + 12);
            const QRectF tag(rtl ? box.right() + 1 - tagWidth : box.left(), box.center().y() - 10 + 1, tagWidth, 20);
            QColor fill = color;
            fill.setAlphaF(0.12f);
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawRoundedRect(tag, 6, 6);
            drawText(
                painter, tag.toRect().adjusted(6, 0, -6, 0), text, color, Qt::AlignLeft, rtl, Written::leftToRight);
            return;
        }
        case ConnectionsColumn::node: {
            const QColor color = connection.isRejected() ? red : isDirect(connection) ? secondary : primary;
            drawText(painter, box, text, color, Qt::AlignLeft, rtl);
            return;
        }
        case ConnectionsColumn::protocol:
            drawText(painter, box, text, secondary, Qt::AlignLeft, rtl);
            return;
        case ConnectionsColumn::download: {
            // Rejected rows stay muted whatever they received. The comparison is strict, so
            // exactly 1048576 is still drawn in the secondary colour.
            const QColor color = connection.isRejected() ? muted
                : connection.download > 1048576          ? AppPalette::color(AppPalette::success)
                                                         : secondary;
            drawText(painter, box, text, color, Qt::AlignRight, rtl, Written::leftToRight);
            return;
        }
        case ConnectionsColumn::upload:
            drawText(painter, box, text, connection.isRejected() ? muted : secondary, Qt::AlignRight, rtl,
                Written::leftToRight);
            return;
        case ConnectionsColumn::duration:
            // The duration's text depends on the language, so it takes its direction from itself,
            // unlike the figures in the columns before it.
            drawText(painter, box, text, secondary, Qt::AlignRight, rtl);
            return;
        case ConnectionsColumn::close:
            // Drawn only in the hovered row. The release handler and the tooltip make the same
            // test, so a button that is not visible does not react.
            if (hovered) {
                const QPixmap x = AppIcons::pixmap(QStringLiteral("x"), red, 12, painter.device()->devicePixelRatioF());
                painter.drawPixmap(QPointF(cell.center().x() - 6 + 0.5, cell.center().y() - 6 + 0.5), x);
            }
            return;
        }
    }

    ConnectionsTable *m_table;
    // Scaled icons by file path, null where loading failed. Mutable because painting is const;
    // entries stay as long as the delegate does.
    mutable std::map<QString, QPixmap> m_icons;
};

// No rows: the connections glyph, "No connections" and where they come from, centred with 32 pixels above
// and below.
class ConnectionsEmptyState : public QWidget {
public:
    // The labels are created without a parent; adding them to the layout hands them to this
    // widget, which then owns them.
    explicit ConnectionsEmptyState(QWidget *parent)
        : QWidget(parent)
        , m_title(new QLabel)
        , m_note(new QLabel)
    {
        setObjectName(QStringLiteral("connections-empty"));
        const AppTheme theme = AppTheme::dark();
        m_title->setObjectName(QStringLiteral("connections-empty-title"));
        m_title->setFont(theme.textStyle(TextRole::bodyLarge).font);
        m_title->setAlignment(Qt::AlignCenter);
        QPalette titlePalette = m_title->palette();
        titlePalette.setColor(QPalette::WindowText, AppPalette::color(AppPalette::textSecondary));
        m_title->setPalette(titlePalette);
        m_note->setObjectName(QStringLiteral("connections-empty-note"));
        m_note->setFont(theme.textStyle(TextRole::hint).font);
        m_note->setAlignment(Qt::AlignCenter);
        m_note->setWordWrap(true);
        QPalette notePalette = m_note->palette();
        notePalette.setColor(QPalette::WindowText, AppPalette::color(AppPalette::textMuted));
        m_note->setPalette(notePalette);
        auto *column = new QVBoxLayout(this);
        // The top margin leaves room for the glyph that paintEvent draws: 32 pixels of space, 32
        // of glyph and 8 down to the title. It has to change together with the rectangle there.
        column->setContentsMargins(16, 32 + 32 + 8, 16, 32);
        column->setSpacing(4);
        column->addWidget(m_title);
        column->addWidget(m_note);
    }

    // The only place that sets the two texts, so they stay blank until the table calls it, which
    // it does in its constructor and on each language change.
    void retranslate(const QWidget *context)
    {
        m_title->setText(vesk::tr(context, QStringLiteral("No connections"), QStringLiteral("暂无连接")));
        m_note->setText(vesk::tr(context, QStringLiteral("Live connections appear here after connecting the VPN"),
            QStringLiteral("连接 VPN 后实时连接会显示在这里")));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Centred across the width: at 400 pixels the glyph starts at x 184 and ends at 216.
        paintAppGlyph(painter, AppGlyph::connections, QRectF(width() / 2.0 - 16, 32, 32, 32),
            AppPalette::color(AppPalette::textMuted));
    }

private:
    QLabel *m_title;
    QLabel *m_note;
};

} // namespace detail

TrafficHeaderButton::TrafficHeaderButton(QWidget *parent)
    : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFont(AppTheme::dark().textStyle(TextRole::smallLabel).font);
    setFocusPolicy(Qt::TabFocus);
    // The button keeps no checked state of its own; the table tells it through setSortState what
    // to show, so it follows the model.
    setCheckable(false);
}

void TrafficHeaderButton::setSortState(bool active, bool ascending)
{
    // The description changes only when the column gains or loses the sort, not when the direction
    // flips.
    if (m_active != active) {
        // Screen readers hear which column is sorted.
        setAccessibleDescription(active ? QStringLiteral("selected") : QString());
    }
    m_active = active;
    m_ascending = ascending;
    update();
}

void TrafficHeaderButton::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    updateTooltip();
}

void TrafficHeaderButton::updateTooltip()
{
    // The room for the text is the width less the 12 pixel icon and the 3 pixel gap, as in
    // paintEvent. The full text becomes the tooltip only when it would be cut there.
    const int room = width() - 12 - 3;
    setToolTip(fontMetrics().horizontalAdvance(text()) > room ? text() : QString());
}

void TrafficHeaderButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QColor color = m_active ? AppPalette::color(AppPalette::accentLight) : AppPalette::color(kSortIdle);
    // An unsorted column shows a double arrow and ignores the direction, which means something
    // only for the active one.
    const QString glyph = !m_active ? QStringLiteral("arrow-up-down")
        : m_ascending               ? QStringLiteral("arrow-up")
                                    : QStringLiteral("arrow-down");
    // Mirrored right to left: the icon at the left end, the text beside it. The sides are given as they are
    // meant on the screen: the painter would otherwise turn them a second time and put the text at the far end.
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const QRect iconBox(rtl ? 0 : width() - 12, (height() - 12) / 2, 12, 12);
    painter.drawPixmap(iconBox.topLeft(), AppIcons::pixmap(glyph, color, 12, devicePixelRatioF()));
    const QRect textBox(rtl ? 12 + 3 : 0, 0, std::max(0, width() - 12 - 3), height());
    painter.setPen(m_active ? color : AppPalette::color(AppPalette::textSecondary));
    painter.setFont(font());
    painter.drawText(textBox, Qt::AlignAbsolute | (rtl ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter,
        fontMetrics().elidedText(text(), Qt::ElideRight, textBox.width()));
}

ConnectionsTable::ConnectionsTable(std::shared_ptr<const ProcessIconSource> icons, CloseAction onClose, QWidget *parent)
    : QWidget(parent)
    , m_icons(std::move(icons))
    , m_onClose(std::move(onClose))
    , m_model(new ConnectionsTableModel(this))
    , m_header(new QWidget(this))
    , m_sortDownload(new TrafficHeaderButton(m_header))
    , m_sortUpload(new TrafficHeaderButton(m_header))
    , m_view(new QListView(this))
    , m_delegate(new detail::ConnectionsRowDelegate(this))
    , m_empty(new detail::ConnectionsEmptyState(this))
{
    setObjectName(QStringLiteral("connections-table"));
    setMinimumWidth(kMinWidth);
    // The height is fixed because updateHeights sets it to fit all rows; scrolling is left to a
    // scroll area around the table.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_header->setObjectName(QStringLiteral("connections-table-header"));
    const QFont headerFont = AppTheme::dark().textStyle(TextRole::smallLabel).font;
    const std::array<const char *, kPlainHeaders.size()> keys { "process", "pid", "target", "target-ip", "rule", "node",
        "protocol", "duration" };
    for (std::size_t i = 0; i < kPlainHeaders.size(); ++i) {
        const ConnectionsColumn column = kPlainHeaders[i];
        auto *text = new OverflowTooltipText(m_header);
        text->setObjectName(QStringLiteral("connections-header-") + QLatin1String(keys[i]));
        text->setFont(headerFont);
        text->setColor(AppPalette::color(AppPalette::textSecondary));
        text->setAlignment((alignsRight(column) ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
        m_headerTexts.push_back(text);
    }
    m_sortDownload->setObjectName(QStringLiteral("connections-sort-download"));
    m_sortUpload->setObjectName(QStringLiteral("connections-sort-upload"));
    connect(m_sortDownload, &QAbstractButton::clicked, this, [this] {
        // The model sorts first and the buttons then read the result back, so both are refreshed
        // and the column left behind loses its mark.
        m_model->sortBy(TrafficColumn::download);
        updateSortHeaders();
    });
    connect(m_sortUpload, &QAbstractButton::clicked, this, [this] {
        m_model->sortBy(TrafficColumn::upload);
        updateSortHeaders();
    });

    m_view->setObjectName(QStringLiteral("connections-table-rows"));
    m_view->setModel(m_model);
    m_view->setItemDelegate(m_delegate);
    m_view->setUniformItemSizes(true);
    m_view->setFrameShape(QFrame::NoFrame);
    m_view->setSelectionMode(QAbstractItemView::NoSelection);
    m_view->setFocusPolicy(Qt::StrongFocus);
    m_view->setProperty("focusRingRadius", 0);
    // Two objects are watched: the view for keys and focus, and further down its viewport for the
    // mouse and tooltips, since those events go to the viewport.
    m_view->installEventFilter(this);
    // The view is as tall as its rows, so it needs no scroll bars of its own.
    m_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lets mouse moves arrive with no button held, which the hover row depends on.
    m_view->setMouseTracking(true);
    m_view->setAttribute(Qt::WA_Hover);
    // Keeps the viewport from covering the background that the table paints behind the rows.
    m_view->viewport()->setAutoFillBackground(false);
    m_view->setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
    m_view->viewport()->installEventFilter(this);
    // The icon source may be null; iconFileFor then uses the path the connection carries. With the
    // viewport as context, the connection ends when the viewport goes.
    if (m_icons) {
        // Installed applications arrive after the first rows: their icons replace the neutral glyph.
        connect(m_icons.get(), &Notifier::changed, m_view->viewport(), [this] { m_view->viewport()->update(); });
    }
    // These three need the model, the labels and the view in place, so they come last.
    retranslate();
    updateSortHeaders();
    updateHeights();
}

ConnectionsTable::~ConnectionsTable() = default;

void ConnectionsTable::setConnections(std::vector<Connection> connections)
{
    // The model has to be filled first, because everything below reads the rows back from it.
    m_model->setConnections(std::move(connections));
    // The rule column fits the widest rule shown; the header follows when that changes.
    std::set<QString> rules;
    const QDateTime now = QDateTime::currentDateTime();
    const QString language = DesktopLocaleScope::of(this);
    for (const Connection &connection : m_model->rows()) {
        // A set, so a rule shared by many connections is measured only once.
        rules.insert(connectionCellText(connection, ConnectionsColumn::rule, now, language));
    }
    int ruleWidth = 0;
    for (const QString &rule : rules) {
        ruleWidth = std::max(ruleWidth, connectionsRuleColumnNeed(rule));
    }
    // The header is laid out again only when the widest rule changed. With no rows the width
    // returns to 0 and the columns to their normal weights.
    if (ruleWidth != m_ruleWidth) {
        m_ruleWidth = ruleWidth;
        layoutHeader();
        m_view->viewport()->update();
    }
    // As the hover is kept by id, it follows its connection when the rows change order. It must be
    // dropped once that connection is gone, or it would name a row that no longer exists.
    if (m_hoveredId) {
        const auto &rows = m_model->rows();
        const bool present
            = std::any_of(rows.begin(), rows.end(), [&](const Connection &c) { return c.id == *m_hoveredId; });
        if (!present) {
            m_hoveredId.reset();
        }
    }
    updateHeights();
}

void ConnectionsTable::refreshAges()
{
    // A repaint is enough, since the delegate reads the clock each time it paints.
    m_view->viewport()->update();
}

QRect ConnectionsTable::closeButtonRect(int row) const
{
    // The result is in viewport coordinates, the same ones the mouse events use.
    const QRect rowRect = m_view->visualRect(m_model->index(row));
    QRect box = connectionsColumnBox(rowRect.width(), ConnectionsColumn::close, rowRect.top(), rowRect.height(),
        m_view->layoutDirection(), m_ruleWidth);
    return box.translated(rowRect.left(), 0);
}

QString ConnectionsTable::iconFileFor(const Connection &connection) const
{
    return m_icons ? m_icons->iconFileFor(connection) : connection.iconPath;
}

bool ConnectionsTable::showsEmptyState() const
{
    // Asks isHidden() and not isVisible(), so the answer is right even while the table itself is
    // not on screen.
    return !m_empty->isHidden();
}

void ConnectionsTable::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards, so the one pixel border covers whole pixels instead of being smeared
    // over two.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath clip;
    clip.addRoundedRect(frame, 12, 12);
    // The fills are plain rectangles; the clip gives them the round corners. It is lifted before
    // the border is drawn, because it would cut off the outer half of that line.
    painter.setClipPath(clip);
    painter.fillRect(rect(), AppPalette::color(AppPalette::fillSubtle));
    painter.fillRect(QRect(0, 0, width(), kHeaderHeight), AppPalette::color(kHeaderBand));
    painter.fillRect(QRect(0, kHeaderHeight, width(), 1), AppPalette::color(AppPalette::hairline));
    painter.setClipping(false);
    painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(frame, 12, 12);
}

void ConnectionsTable::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutHeader();
    const int top = kHeaderHeight + 1;
    // The list and the empty state share one place, below the header and its hairline and one
    // pixel above the bottom border. updateHeights adds up the same parts.
    m_view->setGeometry(0, top, width(), height() - top - 1);
    m_empty->setGeometry(0, top, width(), height() - top - 1);
}

void ConnectionsTable::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LayoutDirectionChange) {
        // The header has no layout object, so nothing mirrors it unless it is placed again here.
        layoutHeader();
        m_view->viewport()->update();
    }
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

bool ConnectionsTable::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_view && event->type() == QEvent::KeyPress) {
        // A key that rowKey handles stops here and does not reach the list view's own navigation;
        // other keys go on as usual.
        return rowKey(static_cast<QKeyEvent *>(event)) || QWidget::eventFilter(watched, event);
    }
    if (watched == m_view && event->type() == QEvent::FocusIn && !m_hoveredId && m_model->rowCount() > 0) {
        // The keyboard arrives on the first row.
        setHovered(m_model->at(0).id);
    }
    if (watched != m_view->viewport()) {
        return QWidget::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress: {
        const QPoint pos = static_cast<QMouseEvent *>(event)->position().toPoint();
        const int row = rowAt(pos);
        // Over empty space the hover is cleared, so it also ends when the pointer leaves the rows
        // without leaving the viewport.
        setHovered(row >= 0 ? std::optional<QString>(m_model->at(row).id) : std::nullopt);
        // The target is the 20 pixel slot widened by 2 on each side and by 12 above and below. The
        // extra height cannot reach a neighbouring row, because the row was found from the same
        // position.
        m_view->viewport()->setCursor(row >= 0 && closeButtonRect(row).adjusted(-2, -12, 2, 12).contains(pos)
                ? Qt::PointingHandCursor
                : Qt::ArrowCursor);
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        const QPoint pos = mouse->position().toPoint();
        const int row = rowAt(pos);
        // The close button is at least 20 by 20 pixels around its 12-pixel icon.
        if (mouse->button() == Qt::LeftButton && row >= 0 && m_hoveredId == m_model->at(row).id
            && closeButtonRect(row).adjusted(-2, -12, 2, 12).contains(pos) && m_onClose) {
            const Connection connection = m_model->at(row); // the action may change the list
            const auto action = m_onClose;
            action(connection);
        }
        break;
    }
    case QEvent::Leave:
        // This also clears a row that was reached by keyboard, as both share the marker.
        setHovered(std::nullopt);
        break;
    case QEvent::ToolTip: {
        auto *help = static_cast<QHelpEvent *>(event);
        const QString text = tooltipAt(help->pos());
        if (text.isEmpty()) {
            QToolTip::hideText();
        } else {
            QToolTip::showText(help->globalPos(), text, m_view->viewport());
        }
        // Ends the event here, so the view does not go on to handle the tooltip itself.
        return true;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void ConnectionsTable::retranslate()
{
    // Relies on m_headerTexts having been filled in the order of kPlainHeaders.
    for (std::size_t i = 0; i < kPlainHeaders.size(); ++i) {
        m_headerTexts[i]->setText(vesk::tr(this, headerText(kPlainHeaders[i])));
    }
    m_sortDownload->setText(vesk::tr(this, headerText(ConnectionsColumn::download)));
    m_sortUpload->setText(vesk::tr(this, headerText(ConnectionsColumn::upload)));
    m_empty->retranslate(this);
    m_view->viewport()->update();
}

void ConnectionsTable::layoutHeader()
{
    // The header spans the full width from x 0, just as the list does, so equal arguments to the
    // geometry function put each heading above its column.
    m_header->setGeometry(0, 0, width(), kHeaderHeight);
    const Qt::LayoutDirection direction = layoutDirection();
    for (std::size_t i = 0; i < kPlainHeaders.size(); ++i) {
        const ConnectionsColumn column = kPlainHeaders[i];
        m_headerTexts[i]->setGeometry(
            contentBox(connectionsColumnBox(width(), column, 0, kHeaderHeight, direction, m_ruleWidth), column));
    }
    m_sortDownload->setGeometry(
        contentBox(connectionsColumnBox(width(), ConnectionsColumn::download, 0, kHeaderHeight, direction, m_ruleWidth),
            ConnectionsColumn::download));
    m_sortUpload->setGeometry(
        contentBox(connectionsColumnBox(width(), ConnectionsColumn::upload, 0, kHeaderHeight, direction, m_ruleWidth),
            ConnectionsColumn::upload));
}

void ConnectionsTable::updateHeights()
{
    const int rows = m_model->rowCount();
    m_empty->setVisible(rows == 0);
    m_view->setVisible(rows > 0);
    // One pixel between neighbouring rows and none after the last: 3 rows take 3 * kRowHeight + 2.
    // The empty case is handled apart, where the formula would give -1.
    const int body = rows == 0 ? m_empty->sizeHint().height() : rows * kRowHeight + (rows - 1);
    // The added pixels are the hairline under the header and the bottom border.
    setFixedHeight(kHeaderHeight + 1 + body + 1);
}

void ConnectionsTable::updateSortHeaders()
{
    const auto column = m_model->sortColumn();
    m_sortDownload->setSortState(column == TrafficColumn::download, m_model->ascending());
    m_sortUpload->setSortState(column == TrafficColumn::upload, m_model->ascending());
}

void ConnectionsTable::setHovered(const std::optional<QString> &id)
{
    if (m_hoveredId == id) {
        return;
    }
    m_hoveredId = id;
    // The whole viewport is repainted, because both the row left and the row entered change.
    m_view->viewport()->update();
}

// Moves the shared marker by keyboard. Returns true when the key was used up; with no rows, or for
// other keys, the event stays with the list view.
bool ConnectionsTable::rowKey(QKeyEvent *event)
{
    const int rows = m_model->rowCount();
    if (rows == 0) {
        return false;
    }
    const auto &all = m_model->rows();
    const auto found = m_hoveredId
        ? std::find_if(all.begin(), all.end(), [&](const Connection &c) { return c.id == *m_hoveredId; })
        : all.end();
    // With nothing hovered this is -1, so Down leads to row 0, and the clamp below brings Up to
    // row 0 as well.
    const int current = found == all.end() ? -1 : int(found - all.begin());
    // A page is what the page's scroll area shows of the rows.
    QScrollArea *scroll = nullptr;
    // Takes the nearest scroll area among the ancestors; there may be none, and then only the
    // marker moves.
    for (QWidget *up = parentWidget(); up && !scroll; up = up->parentWidget()) {
        scroll = qobject_cast<QScrollArea *>(up);
    }
    // One row less than fits, so a row of the old page stays in sight: where 10 rows fit, a page
    // moves by 9. At least 1, or the page keys would do nothing in a low window.
    const int page = std::max(1, (scroll ? scroll->viewport()->height() : m_view->height()) / (kRowHeight + 1) - 1);
    int target = current;
    switch (event->key()) {
    case Qt::Key_Down:
        target = current + 1;
        break;
    case Qt::Key_Up:
        target = current - 1;
        break;
    case Qt::Key_PageDown:
        target = current + page;
        break;
    case Qt::Key_PageUp:
        target = current - page;
        break;
    case Qt::Key_Home:
        target = 0;
        break;
    case Qt::Key_End:
        target = rows - 1;
        break;
    case Qt::Key_Delete:
        if (current >= 0 && m_onClose) {
            const Connection connection = m_model->at(current); // the action may change the list
            const auto action = m_onClose;
            action(connection);
        }
        // Delete is used up even when no row is current or no action is set.
        return true;
    default:
        return false;
    }
    // Keeps the target within the list, so keys past either end stop at the first or last row
    // instead of wrapping round.
    target = std::clamp(target, 0, rows - 1);
    setHovered(m_model->at(target).id);
    if (scroll) {
        const QRect rect = m_view->visualRect(m_model->index(target));
        // ensureVisible expects coordinates of the scrolled widget, so the row's centre is mapped
        // there from the viewport.
        const QPoint center = m_view->viewport()->mapTo(scroll->widget(), rect.center());
        // The vertical margin is counted from the row's centre: half a row and 2 pixels bring the
        // whole row into view, and the header's height adds space beyond it.
        scroll->ensureVisible(center.x(), center.y(), 0, kHeaderHeight + kRowHeight / 2 + 2);
    }
    return true;
}

int ConnectionsTable::rowAt(const QPoint &viewportPos) const
{
    const QModelIndex index = m_view->indexAt(viewportPos);
    // -1 stands for no row, which callers must test for before asking the model.
    return index.isValid() ? index.row() : -1;
}

QString ConnectionsTable::tooltipAt(const QPoint &viewportPos) const
{
    const int row = rowAt(viewportPos);
    if (row < 0) {
        return {};
    }
    const int rowWidth = m_view->viewport()->width();
    for (int c = 0; c < kConnectionsColumnCount; ++c) {
        const auto column = ConnectionsColumn(c);
        // Only x is compared, so the height is a dummy. The direction matters here, unlike in the
        // delegate's tooltip, because this looks for the column under the pointer.
        const QRect box = connectionsColumnBox(rowWidth, column, 0, 1, m_view->layoutDirection(), m_ruleWidth);
        if (box.left() <= viewportPos.x() && viewportPos.x() <= box.right()) {
            if (column == ConnectionsColumn::close && m_hoveredId != m_model->at(row).id) {
                return {};
            }
            return m_delegate->tooltip(m_model->at(row), column, rowWidth);
        }
    }
    // Reached over the side padding, which belongs to no column.
    return {};
}

} // namespace vesk
