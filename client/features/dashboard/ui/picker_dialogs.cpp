/*
 * Builds the modal pickers for nodes, groups, policies and subscriptions. Each opener creates the
 * content, wraps it in a PickerDialog and shows that on an overlay layer above the origin widget.
 * A choice is written to a shared optional and the dialog is closed; its closed() signal then
 * passes the optional to `done`, empty when nothing was chosen. The node picker uses a filtered
 * list model with a painting delegate, while the other pickers stack ChoiceRow buttons in a scroll
 * area. Both kinds of row share the painting helpers for wrapping text and mirroring the layout.
 */
#include "client/features/dashboard/ui/picker_dialogs.h"

#include "client/core/state/provider_container.h"
#include "client/features/dashboard/ui/glyph.h"
#include "client/features/node_groups/models/node_group_strategy.h"
#include "client/features/node_groups/ui/node_group_texts.h"
#include "client/features/nodes/models/node_enums.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/ui/components/country_flag.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <map>

namespace vesk::dashboard {

namespace {

constexpr int kHeaderRow = 34;
constexpr int kNodeRow = 52;
constexpr int kMarker = 17;

QFont textFont(int pixelSize, QFont::Weight weight = QFont::Normal)
{
    return AppTheme::makeFont(AppTheme::fontFamilies(), pixelSize, weight);
}

// Draws the flag at 4:3 across the width of the box and centred vertically: a 28 px box gives 28 x
// 21, starting 10.5 px above the centre. A country without an image gets a globe.
void paintFlag(QPainter &painter, const QString &country, const QRectF &box)
{
    const QImage image = CountryFlag::flagImage(country);
    if (image.isNull()) {
        paintGlyph(painter, QStringLiteral("globe"), box, AppPalette::color(AppPalette::textSecondary));
        return;
    }
    const QRectF target(box.left(), box.center().y() - box.width() * 0.375, box.width(), box.width() * 0.75);
    QPainterPath clip;
    clip.addRoundedRect(target, 3, 3);
    // The clip rounds the flag's corners and would cut off what is painted after it, hence the
    // save and restore.
    painter.save();
    painter.setClipPath(clip);
    painter.drawImage(target, image, QRectF(image.rect()));
    painter.restore();
}

void paintMarker(QPainter &painter, const QRectF &box, bool selected)
{
    paintGlyph(painter, selected ? QStringLiteral("circle-check") : QStringLiteral("circle"), box,
        AppPalette::color(selected ? AppPalette::accentLight : AppPalette::textMuted));
}

// `text` broken at word boundaries into at most `most` lines of `room` width; the last shown line is cut with an
// ellipsis when the text needs more. `cut` tells whether it was.
QStringList wrappedLines(const QString &text, const QFont &font, qreal room, int most, bool *cut)
{
    QStringList lines;
    *cut = false;
    if (text.isEmpty() || room <= 0) {
        *cut = !text.isEmpty();
        return lines;
    }
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    // Where each laid-out line begins, how many characters it takes and how wide its text is,
    // noted so that the lines can be cut out of `text` after the layout ends.
    struct Span {
        int start;
        int length;
        qreal natural;
    };
    std::vector<Span> spans;
    layout.beginLayout();
    // Lays out the whole text, even beyond `most` lines, because the total number of lines decides
    // whether something is cut.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(room);
        spans.push_back({ line.textStart(), line.textLength(), line.naturalTextWidth() });
    }
    layout.endLayout();
    const int shown = std::min(int(spans.size()), most);
    *cut = int(spans.size()) > most;
    const QFontMetricsF metrics(font);
    for (int i = 0; i < shown; ++i) {
        const Span &span = spans[std::size_t(i)];
        // A line can still be wider than the room when it can't be broken further; the 0.01
        // absorbs rounding in the measured width.
        if (span.natural > room + 0.01) {
            *cut = true;
        }
        // The last shown line is elided from its start through the rest of the text, not just its
        // own span. With three lines and `most` 2, line two is built from everything after line
        // one, so the ellipsis stands for the missing part.
        if (i == shown - 1 && *cut) {
            lines << metrics.elidedText(text.mid(span.start), Qt::ElideRight, room);
        } else {
            lines << text.mid(span.start, span.length).trimmed();
        }
    }
    return lines;
}

// `box`, laid out left to right inside `row`, where it goes for `direction`: mirrored across the row right to left.
QRectF placed(const QRectF &box, const QRectF &row, Qt::LayoutDirection direction)
{
    if (direction != Qt::RightToLeft) {
        return box;
    }
    // Keeps the distance to the edge but swaps the edge: in a row from 0 to 100, a box from 10 to
    // 30 moves to 0 + 100 - 30 = 70 and ends at 90.
    return QRectF(row.left() + row.right() - box.right(), box.top(), box.width(), box.height());
}

// The start side of a line of text for `direction`. Absolute: the painter of a right-to-left widget would
// otherwise turn a right alignment back to the left, drawing each label at the far end beside the marker.
Qt::Alignment leading(Qt::LayoutDirection direction)
{
    return Qt::AlignAbsolute | (direction == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
}

// The end side of a line, the opposite of leading(), and absolute for the same reason.
Qt::Alignment trailing(Qt::LayoutDirection direction)
{
    return Qt::AlignAbsolute | (direction == Qt::RightToLeft ? Qt::AlignLeft : Qt::AlignRight);
}

void paintDivider(QPainter &painter, const QRect &row)
{
    // QRect::bottom() is the last pixel row inside the rectangle, so the line stays within the
    // row.
    painter.fillRect(QRectF(row.left(), row.bottom(), row.width(), 1), AppPalette::color(AppPalette::hairline));
}

// Paints the node picker's rows and shows a row's whole texts when they are cut.
class NodeRowDelegate : public QStyledItemDelegate {
public:
    // Keeps a pointer to the owner's selection instead of a copy, so painting reads its current
    // value; the optional must stay alive as long as the list can paint.
    NodeRowDelegate(const std::optional<qint64> *selected, QObject *parent)
        : QStyledItemDelegate(parent)
        , m_selected(selected)
    { }

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        // The height follows the row kind, where 0 is a header. The width is nominal, since
        // paint() works from the rectangle it is given.
        return { 100, index.data(NodePickerModel::kKindRole).toInt() == 0 ? kHeaderRow : kNodeRow };
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The cast needs the view to use NodePickerModel directly; a proxy model in between would
        // make it invalid.
        const auto *model = static_cast<const NodePickerModel *>(index.model());
        const NodePickerModel::Row &row = model->row(index.row());
        const QRect r = option.rect;
        // Laid out left to right and placed through `at`: mirrored right to left.
        const Qt::LayoutDirection direction = option.direction;
        const auto at = [&](const QRectF &box) { return placed(box, QRectF(r), direction); };
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (row.header) {
            painter->fillRect(r, AppPalette::color(AppPalette::fillSubtle));
            paintGlyph(*painter, row.subscription ? QStringLiteral("link-2") : QStringLiteral("server"),
                at(QRectF(r.left() + 10, r.center().y() - 7, 14, 14)), AppPalette::color(AppPalette::accentLight));
            const QFont countFont = textFont(11, QFont::Medium);
            const QString count = QString::number(row.count);
            // The count is measured first because the title gets what remains: in a 440 px row
            // with a 12 px count, 440 - 32 - 12 - 20 = 376.
            const qreal countWidth = QFontMetricsF(countFont).horizontalAdvance(count);
            painter->setFont(countFont);
            painter->setPen(AppPalette::color(AppPalette::textSecondary));
            painter->drawText(at(QRectF(r.right() - 10 - countWidth, r.top(), countWidth + 1, r.height())),
                Qt::AlignVCenter | trailing(direction), count);
            const QFont titleFont = textFont(12, QFont::DemiBold);
            painter->setFont(titleFont);
            painter->setPen(AppPalette::color(AppPalette::textPrimary));
            const qreal room = r.width() - 32 - countWidth - 20;
            painter->drawText(at(QRectF(r.left() + 32, r.top(), room, r.height())),
                Qt::AlignVCenter | leading(direction),
                QFontMetricsF(titleFont).elidedText(row.title, Qt::ElideRight, room));
        } else {
            // The list has no selection, so the current row takes the hover fill to show where the
            // keyboard is, and just while the list itself has the focus.
            const bool keyboardRow
                = (option.state & QStyle::State_HasFocus) && option.widget && option.widget->hasFocus();
            if ((option.state & QStyle::State_MouseOver) || keyboardRow) {
                painter->fillRect(r, AppPalette::color(AppPalette::fillHover));
            }
            paintFlag(*painter, row.node.country, at(QRectF(r.left() + 10, r.center().y() - 14, 28, 28)));
            // The text starts after the margin, the 28 px flag and a 12 px gap, and ends 10 px
            // before the marker. A row at 0 that is 440 px wide has textLeft 50 and room 439 - 10
            // - 17 - 10 - 50 = 352.
            const qreal textLeft = r.left() + 10 + 28 + 12;
            const qreal room = r.right() - 10 - kMarker - 10 - textLeft;
            const QFont nameFont = textFont(13, QFont::Medium);
            const QFont subFont = textFont(11);
            painter->setFont(nameFont);
            painter->setPen(AppPalette::color(AppPalette::textPrimary));
            painter->drawText(at(QRectF(textLeft, r.top() + 7, room, 20)), Qt::AlignVCenter | leading(direction),
                QFontMetricsF(nameFont).elidedText(row.node.name, Qt::ElideRight, room));
            painter->setFont(subFont);
            painter->setPen(AppPalette::color(AppPalette::textSecondary));
            painter->drawText(at(QRectF(textLeft, r.top() + 27, room, 18)), Qt::AlignVCenter | leading(direction),
                QFontMetricsF(subFont).elidedText(subtitle(row.node), Qt::ElideRight, room));
            paintMarker(*painter,
                at(QRectF(r.right() - 10 - kMarker, r.center().y() - kMarker / 2.0, kMarker, kMarker)),
                m_selected->has_value() && **m_selected == row.node.id);
        }
        paintDivider(*painter, r);
        painter->restore();
    }

    // Measures the texts again with the fonts of paint(), because the delegate keeps no record of
    // what was elided. Fonts or column widths changed there need the same change here.
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
        const QModelIndex &index) override
    {
        const auto *model = static_cast<const NodePickerModel *>(index.model());
        const NodePickerModel::Row &row = model->row(index.row());
        const QRect r = option.rect;
        QString full;
        if (row.header) {
            // The count isn't measured here; 40 px are set aside for it and its margins.
            const qreal room = r.width() - 32 - 40;
            if (QFontMetricsF(textFont(12, QFont::DemiBold)).horizontalAdvance(row.title) > room) {
                full = row.title;
            }
        } else {
            const qreal room = r.width() - 10 - 28 - 12 - 10 - kMarker - 10;
            const bool nameCut = QFontMetricsF(textFont(13, QFont::Medium)).horizontalAdvance(row.node.name) > room;
            const bool subCut = QFontMetricsF(textFont(11)).horizontalAdvance(subtitle(row.node)) > room;
            if (nameCut || subCut) {
                // When either line is cut the tip shows both, so that the name and its server stay
                // together.
                full = row.node.name + QLatin1Char('\n') + subtitle(row.node);
            }
        }
        if (full.isEmpty()) {
            // Hides a tip left over from another row. The event counts as handled either way,
            // which keeps the default tool tip from appearing.
            QToolTip::hideText();
            return true;
        }
        QToolTip::showText(event->globalPos(), full, view);
        return true;
    }

    static QString subtitle(const Node &node)
    {
        return nodeProtocolLabel(node.protocol) + QStringLiteral(" · ") + node.server;
    }

private:
    const std::optional<qint64> *m_selected;
};

// One row of the group, policy and subscription pickers: a leading mark, a title, a second line and a
// trailing mark (selection marker or chevron).
class ChoiceRow : public QAbstractButton {
public:
    // The key becomes the object name. `trailing` is "marker" for a selection circle, a glyph
    // name, or empty for nothing, and an emoji takes precedence over the leading glyph.
    // `highlightSelected` tints the whole row when it is selected.
    ChoiceRow(QString key, QString leadingGlyph, QString emoji, QString title, QString subtitle, QString trailing,
        bool selected, bool highlightSelected, QWidget *parent = nullptr)
        : QAbstractButton(parent)
        , m_leadingGlyph(std::move(leadingGlyph))
        , m_emoji(std::move(emoji))
        , m_title(std::move(title))
        , m_subtitle(std::move(subtitle))
        , m_trailing(std::move(trailing))
        , m_selected(selected)
        , m_highlight(highlightSelected)
    {
        setObjectName(key);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(56);
        // Not painted, since paintEvent() draws the title itself, but it gives the button its
        // accessible name.
        setText(m_title);
        // Makes Qt repaint the row when the mouse enters or leaves; the hover fill in paintEvent()
        // depends on it.
        setAttribute(Qt::WA_Hover);
    }
    void setSubtitle(const QString &subtitle)
    {
        m_subtitle = subtitle;
        update();
    }
    QString subtitle() const { return m_subtitle; }

protected:
    bool event(QEvent *event) override
    {
        // The tip is worked out at the moment it is asked for, so it follows the current width and
        // subtitle. Handling the event here even without a cut text keeps the base class from
        // showing a tip of its own.
        if (event->type() == QEvent::ToolTip) {
            const QString shown = cutTexts();
            if (!shown.isEmpty()) {
                QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), shown, this);
            } else {
                QToolTip::hideText();
            }
            return true;
        }
        return QAbstractButton::event(event);
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRect r = rect();
        // The selection tint wins over hover, so a highlighted row looks the same under the mouse.
        if (m_highlight && m_selected) {
            painter.fillRect(r, AppPalette::color(AppPalette::accentTint));
        } else if (underMouse()) {
            painter.fillRect(r, AppPalette::color(AppPalette::fillHover));
        }
        // Laid out left to right and placed through `at`: mirrored right to left (a chevron turns round too).
        const Qt::LayoutDirection direction = layoutDirection();
        const auto at = [&](const QRectF &box) { return placed(box, QRectF(r), direction); };
        // `left` moves past the leading mark to where the text starts: 14 + 28 + 10 = 52 after an
        // emoji, 14 + 20 + 12 = 46 after a glyph. textRoom() repeats these sums and has to change
        // with them.
        qreal left = 14;
        if (!m_emoji.isEmpty()) {
            painter.setFont(textFont(20));
            painter.setPen(AppPalette::color(AppPalette::textPrimary));
            painter.drawText(at(QRectF(left, 0, 28, r.height())), Qt::AlignCenter, m_emoji);
            left += 28 + 10;
        } else if (!m_leadingGlyph.isEmpty()) {
            paintGlyph(painter, m_leadingGlyph, at(QRectF(left, r.height() / 2.0 - 10, 20, 20)),
                AppPalette::color(AppPalette::accentLight));
            left += 20 + 12;
        }
        const qreal room = textRoom();
        const QFont titleFont = textFont(13, QFont::Medium);
        painter.setFont(titleFont);
        painter.setPen(AppPalette::color(AppPalette::textPrimary));
        // A row without a second line keeps its title in the middle.
        const QRectF titleBox = m_subtitle.isEmpty() ? QRectF(left, 0, room, r.height()) : QRectF(left, 8, room, 20);
        painter.drawText(at(titleBox), Qt::AlignVCenter | leading(direction),
            QFontMetricsF(titleFont).elidedText(m_title, Qt::ElideRight, room));
        const QFont subFont = textFont(11);
        painter.setFont(subFont);
        painter.setPen(AppPalette::color(AppPalette::textSecondary));
        bool subtitleCut = false;
        const QStringList lines = wrappedLines(m_subtitle, subFont, room, subtitleLines(), &subtitleCut);
        const qreal lineHeight = QFontMetricsF(subFont).lineSpacing();
        for (int i = 0; i < lines.size(); ++i) {
            // A single line is centred in an 18 px box; more lines are stacked by the font's
            // spacing. At a spacing of 15, two lines start at 29 and 44 and end at 59, which fits
            // the 68 px policy row.
            const QRectF box = lines.size() == 1 ? QRectF(left, 29, room, 18) : QRectF(left, 29 + i * lineHeight, room, lineHeight);
            painter.drawText(at(box),
                Qt::AlignVCenter | leading(direction), lines[i]);
        }
        const QRectF end = at(QRectF(r.width() - 14 - kMarker, r.height() / 2.0 - kMarker / 2.0, kMarker, kMarker));
        if (m_trailing == QLatin1String("marker")) {
            paintMarker(painter, end, m_selected);
        } else if (!m_trailing.isEmpty()) {
            // Right to left, "next" points left, so a right chevron is swapped for the left one.
            // Other glyphs keep their shape and just move to the other side.
            const bool turned = direction == Qt::RightToLeft && m_trailing == QLatin1String("chevron-right");
            paintGlyph(painter, turned ? QStringLiteral("chevron-left") : m_trailing, end,
                AppPalette::color(AppPalette::textSecondary));
        }
        paintDivider(painter, r);
    }

public:
    // The row's texts that its width cuts (the title, the second line or both, one a line), for its tool tip;
    // empty when both are shown whole.
    QString cutTexts() const
    {
        const qreal room = textRoom();
        QStringList cut;
        if (QFontMetricsF(textFont(13, QFont::Medium)).horizontalAdvance(m_title) > room) {
            cut << m_title;
        }
        bool subtitleCut = false;
        // Called for the `subtitleCut` flag alone, with the same font, room and line limit as
        // paintEvent(), so the tip agrees with what is painted.
        wrappedLines(m_subtitle, textFont(11), room, subtitleLines(), &subtitleCut);
        if (subtitleCut) {
            cut << m_subtitle;
        }
        return cut.join(QLatin1Char('\n'));
    }

private:
    // The second line wraps onto a third where the row is tall enough for it (the policy rows).
    int subtitleLines() const
    {
        // Takes off the 29 px above the second line and 4 px below it. At a line spacing of 15, a
        // 56 px row has 23 / 15, so 1 line, and a 68 px row has 35 / 15, so 2. A lower row still
        // gets 1.
        const qreal lineHeight = QFontMetricsF(textFont(11)).lineSpacing();
        return std::max(1, int((height() - 29 - 4) / lineHeight));
    }

    qreal textRoom() const
    {
        // The first number is the margin, the second the leading mark with its gap. A 440 px row
        // with a glyph leaves 440 - 46 - 14 - 17 - 10 = 353 for text.
        const qreal lead = !m_emoji.isEmpty() ? 14 + 38 : !m_leadingGlyph.isEmpty() ? 14 + 32 : 14;
        return width() - lead - 14 - kMarker - 10;
    }

    QString m_leadingGlyph;
    QString m_emoji;
    QString m_title;
    QString m_subtitle;
    QString m_trailing;
    bool m_selected;
    bool m_highlight;
};

// A scrolling column of choice rows.
QScrollArea *choiceList(const QString &key, const std::vector<QWidget *> &rows)
{
    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (QWidget *row : rows) {
        // Adding a row to the layout makes it a child of `body`, which the scroll area owns in
        // turn, so the rows go when the list does.
        column->addWidget(row);
    }
    // The stretch takes spare height, so a few rows stay at the top instead of spreading out.
    column->addStretch();
    auto *scroll = new QScrollArea;
    scroll->setObjectName(key);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(body);
    scroll->viewport()->setAutoFillBackground(false);
    // Has to come after setWidget(), which switches the background fill on; without this the panel
    // behind would not show through.
    body->setAutoFillBackground(false);
    return scroll;
}

// A wrapped, centred note that stands in for a list with nothing to show. It is returned without a
// parent, and the layout it is added to takes it over.
QLabel *centredNote(const QString &text)
{
    auto *label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setFont(textFont(12));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, AppPalette::color(AppPalette::textSecondary));
    label->setPalette(palette);
    return label;
}

} // namespace

// Puts a title above `content` and a cancel button below. The content becomes a child of the
// dialog through the layout and is fixed to `contentSize`, so the dialog's own size can be
// computed without asking the layout.
PickerDialog::PickerDialog(const QString &title, QWidget *content, QSize contentSize, QWidget *parent)
    : QWidget(parent)
    , m_title(new QLabel(title))
{
    setObjectName(QStringLiteral("picker-dialog"));
    m_title->setObjectName(QStringLiteral("picker-title"));
    m_title->setFont(textFont(16, QFont::Bold));
    QPalette palette = m_title->palette();
    palette.setColor(QPalette::WindowText, AppPalette::color(AppPalette::textPrimary));
    m_title->setPalette(palette);
    content->setFixedSize(contentSize);
    auto *cancel = new QPushButton(vesk::tr(content, QStringLiteral("Cancel"), QStringLiteral("取消")));
    cancel->setObjectName(QStringLiteral("picker-cancel"));
    cancel->setProperty("variant", QStringLiteral("text"));
    connect(cancel, &QPushButton::clicked, this, [this] { close(); });
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancel);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 14);
    column->setSpacing(14);
    column->addWidget(m_title);
    column->addWidget(content, 1);
    column->addLayout(buttons);
    // The width adds the 20 px side margins. The height adds the 18 and 14 px margins, two 14 px
    // gaps, 24 for the title and 36 for the button, 120 in all, so content of 440 x 420 gives a
    // dialog of 480 x 540.
    setFixedSize(contentSize.width() + 40, contentSize.height() + 18 + 14 + 14 + 14 + 24 + 36);
}

QString PickerDialog::title() const
{
    return m_title->text();
}

// Puts the dialog on a new overlay layer over `origin`. Connect to closed() before calling this,
// as the openers below do, so that no way of closing is missed.
void PickerDialog::open(PickerDialog *dialog, QWidget *origin)
{
    auto *layer = new OverlayLayer(origin, AppPalette::color(AppPalette::barrier));
    layer->setDismissOnEscape(true);
    layer->addContent(dialog);
    layer->centerContent(dialog, dialog->size(), 16);
    dialog->m_layer = layer;
    // Covers a dismissal that starts at the layer, such as Escape. After close() the flag is
    // already set, so closed() isn't emitted a second time.
    connect(layer, &OverlayLayer::dismissed, dialog, [dialog] {
        if (!dialog->m_closed) {
            dialog->m_closed = true;
            Q_EMIT dialog->closed();
        }
    });
    dialog->show();
    layer->raise();
}

// Ends the dialog from the inside, for a cancel or a choice. Later calls do nothing.
void PickerDialog::close()
{
    if (m_closed) {
        return;
    }
    // The flag is set before the signal, so a listener that calls close() again returns at once.
    // The layer is dismissed last, and its dismissed handler then finds the flag set and stays
    // quiet.
    m_closed = true;
    Q_EMIT closed();
    if (m_layer) {
        m_layer->dismiss();
    }
}

void PickerDialog::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    painter.fillPath(path, AppPalette::color(AppPalette::surface));
    painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
    painter.drawPath(path);
}

NodePickerModel::NodePickerModel(QObject *parent)
    : QAbstractListModel(parent)
{ }

// Flattens the sections into one list, with a header row before the nodes of each. Sections of 2
// and 3 nodes give 7 rows, with the headers at 0 and 3. The full reset makes the view drop its
// current row, so the keyboard position is lost after each filter change.
void NodePickerModel::setSections(const std::vector<PickerSection> &sections)
{
    beginResetModel();
    m_rows.clear();
    for (const PickerSection &section : sections) {
        Row header;
        header.header = true;
        header.title = section.title;
        header.count = int(section.nodes.size());
        header.subscription = section.subscription.has_value();
        header.key = QStringLiteral("node-picker-source-")
            + (section.subscription ? QString::number(section.subscription->id) : QStringLiteral("mine"));
        m_rows.push_back(std::move(header));
        for (const Node &node : section.nodes) {
            Row row;
            row.node = node;
            row.key = QStringLiteral("node-picker-node-%1").arg(node.id);
            m_rows.push_back(std::move(row));
        }
    }
    endResetModel();
}

int NodePickerModel::rowCount(const QModelIndex &parent) const
{
    // A flat list has no children, so a valid parent reports 0 rows.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant NodePickerModel::data(const QModelIndex &index, int role) const
{
    // A stale index past the end yields an empty value instead of reading outside the vector.
    if (!index.isValid() || index.row() >= int(m_rows.size())) {
        return {};
    }
    const Row &row = m_rows[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return row.header ? row.title : row.node.name;
    case kKeyRole:
        return row.key;
    case kKindRole:
        // 0 marks a header and 1 a node; the delegate's sizeHint() relies on these values.
        return row.header ? 0 : 1;
    default:
        return {};
    }
}

// Builds the search field, the optional "no front proxy" row, the list and the empty note, then
// fills them. m_search must be constructed before m_clear, which takes it as its parent.
NodePickerDialog::NodePickerDialog(std::vector<Node> nodes, std::vector<NodeSubscription> subscriptions,
    std::optional<qint64> selectedId, bool frontProxyMode, QWidget *parent)
    : QWidget(parent)
    , m_nodes(std::move(nodes))
    , m_subscriptions(std::move(subscriptions))
    , m_selectedId(selectedId)
    , m_frontProxyMode(frontProxyMode)
    , m_search(new QLineEdit)
    , m_clear(new QToolButton(m_search))
    , m_list(new QListView)
    , m_model(new NodePickerModel(this))
    , m_empty(centredNote(QString()))
{
    setObjectName(QStringLiteral("node-picker"));
    m_search->setObjectName(QStringLiteral("node-picker-search"));
    m_search->setPlaceholderText(vesk::tr(this, QStringLiteral("Search name, IP, or protocol..."), QStringLiteral("搜索节点名称、IP、协议...")));
    m_search->addAction(AppIcons::icon(QStringLiteral("search"), AppPalette::color(AppPalette::textSecondary)),
        QLineEdit::LeadingPosition);
    // Keeps typed text from running under the 24 px clear button laid over the right end of the
    // field.
    m_search->setTextMargins(0, 0, 26, 0);
    m_search->setMinimumHeight(36);
    m_clear->setObjectName(QStringLiteral("node-picker-clear-search"));
    m_clear->setIcon(AppIcons::icon(QStringLiteral("x"), AppPalette::color(AppPalette::textSecondary)));
    m_clear->setToolTip(QApplication::translate("QLineEdit", "Clear text"));
    m_clear->setCursor(Qt::PointingHandCursor);
    m_clear->setAutoRaise(true);
    m_clear->setFixedSize(24, 24);
    m_clear->hide();
    connect(m_clear, &QToolButton::clicked, this, [this] {
        m_search->clear();
        m_search->setFocus();
    });
    connect(m_search, &QLineEdit::textChanged, this, [this] {
        m_clear->setVisible(!m_search->text().isEmpty());
        // The button isn't in a layout, so it is placed by hand as the text changes: 28 px from
        // the right edge leaves 4 px beside it, and in a 36 px high field it sits at (36 - 24) / 2
        // = 6.
        m_clear->move(m_search->width() - 28, (m_search->height() - 24) / 2);
        refilter();
        // The results are new, so an old scroll offset would hide the first matches.
        m_list->scrollToTop();
    });
    connect(m_search, &QLineEdit::returnPressed, this, [this] { submit(); });

    m_list->setObjectName(QStringLiteral("node-picker-list"));
    m_list->setModel(m_model);
    // Passes the address of m_selectedId, which makes the delegate mark the node that was current
    // when the picker opened.
    m_list->setItemDelegate(new NodeRowDelegate(&m_selectedId, m_list));
    m_list->setMouseTracking(true);
    m_list->setFrameShape(QFrame::NoFrame);
    // Headers and nodes differ in height, so the view must not apply the first row's size to the
    // rest.
    m_list->setUniformItemSizes(false);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    // From the keyboard: Down in the search field, or Tab, goes into the list; the arrows and Page Up/Down move
    // the current row and Enter or Space chooses its node.
    m_list->setFocusPolicy(Qt::TabFocus);
    m_list->setProperty("focusRingRadius", 0);
    // Both filters lead to eventFilter(), which sees key presses before the field or the list
    // does.
    m_list->installEventFilter(this);
    m_search->installEventFilter(this);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setAutoFillBackground(false);
    // A click on a header chooses nothing.
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex &index) {
        const NodePickerModel::Row &row = m_model->row(index.row());
        if (!row.header) {
            Q_EMIT chosen(row.node);
        }
    });

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(m_search);
    // Offered just in front proxy mode. The row carries the marker when no node is selected, and
    // it reports clearFrontProxy instead of a node, which the receiver can tell apart from a
    // cancelled dialog.
    if (m_frontProxyMode) {
        auto *none = new ChoiceRow(QStringLiteral("node-picker-clear-front-proxy"), QStringLiteral("ban"), QString(),
            vesk::tr(this, QStringLiteral("No front proxy"), QStringLiteral("不使用前置代理")), QString(),
            QStringLiteral("marker"), !m_selectedId.has_value(), false);
        none->setFixedHeight(44);
        connect(none, &QAbstractButton::clicked, this, [this] { Q_EMIT chosen(NodePickerAction::clearFrontProxy); });
        column->addWidget(none);
    }
    column->addWidget(m_list, 1);
    column->addWidget(m_empty, 1);
    // Must follow the layout calls: refilter() changes the visibility of the list and the note,
    // and a widget that still has no parent would open as a window of its own.
    refilter();
}

// Adds the keyboard path between the search field and the list. Returning true consumes a key;
// keys not handled here go on to the widget as usual.
bool NodePickerDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress) {
        return QWidget::eventFilter(watched, event);
    }
    const auto *key = static_cast<QKeyEvent *>(event);
    // Skips the headers, as row 0 is one whenever the list has rows. An invalid index means there
    // is no node to go to.
    const auto firstNode = [this] {
        for (int i = 0; i < m_model->rowCount(); ++i) {
            if (!m_model->row(i).header) {
                return m_model->index(i);
            }
        }
        return QModelIndex();
    };
    if (watched == m_search && key->key() == Qt::Key_Down) {
        const QModelIndex first = firstNode();
        if (first.isValid()) {
            // The focus moves first and the current row is set after it, so a row the view picks
            // for itself on gaining focus is replaced by the first node.
            m_list->setFocus(Qt::TabFocusReason);
            m_list->setCurrentIndex(first);
        }
        // Down is consumed even with no result, and the focus then stays in the field.
        return true;
    }
    if (watched == m_list) {
        const bool press = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space;
        const QModelIndex current = m_list->currentIndex();
        // A held key doesn't choose again: auto-repeats skip this block. A fresh press on a
        // header, or with no current row, is consumed without a choice.
        if (press && !key->isAutoRepeat()) {
            if (current.isValid() && !m_model->row(current.row()).header) {
                Q_EMIT chosen(m_model->row(current.row()).node);
            }
            return true;
        }
        // With no current row, as after a filter change, either arrow starts at the first node
        // instead of landing on a header.
        if (!current.isValid() && (key->key() == Qt::Key_Down || key->key() == Qt::Key_Up)) {
            m_list->setCurrentIndex(firstNode());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Opens the node picker and returns at once; the answer comes later through `done`. It holds a
// node, clearFrontProxy, or nothing when the dialog was closed without a choice.
PickerDialog *NodePickerDialog::open(QWidget *origin, std::vector<Node> nodes, std::vector<NodeSubscription> subscriptions,
    std::optional<qint64> selectedId, bool frontProxyMode, std::function<void(std::optional<NodePickerChoice>)> done)
{
    auto *picker = new NodePickerDialog(std::move(nodes), std::move(subscriptions), selectedId, frontProxyMode);
    const QString title = frontProxyMode ? vesk::tr(origin, QStringLiteral("Set front proxy"), QStringLiteral("设置前置代理"))
                                         : vesk::tr(origin, QStringLiteral("Select node"), QStringLiteral("切换节点"));
    auto *dialog = new PickerDialog(title, picker, QSize(440, 420));
    // Shared by the two handlers below, because it has to outlive this function: one writes the
    // choice, the other reads it.
    auto result = std::make_shared<std::optional<NodePickerChoice>>();
    connect(picker, &NodePickerDialog::chosen, dialog, [dialog, result](const NodePickerChoice &choice) {
        *result = choice;
        // The choice has to be stored first, as close() emits closed() and that runs `done`
        // straight away.
        dialog->close();
    });
    // Connected to closed() rather than to the choice, so a cancel, Escape and a choice all reach
    // `done`, and just once.
    connect(dialog, &PickerDialog::closed, dialog, [result, done] { done(*result); });
    PickerDialog::open(dialog, origin);
    // Comes after the dialog has been shown on its layer, so that typing goes straight into the
    // search field.
    picker->searchField()->setFocus();
    return dialog;
}

QString NodePickerDialog::emptyText() const
{
    // isVisibleTo() asks whether the note would show if the picker did, so the answer holds even
    // before the picker is on screen.
    return m_empty->isVisibleTo(this) ? m_empty->text() : QString();
}

// Rebuilds the sections from the full node list and the search text, then swaps the list and the
// note. m_sections is kept because submit() reads it.
void NodePickerDialog::refilter()
{
    m_sections = pickerSections(m_nodes, m_subscriptions, m_search->text(), DesktopLocaleScope::of(this));
    m_model->setSections(m_sections);
    const bool empty = m_sections.empty();
    m_list->setVisible(!empty);
    m_empty->setVisible(empty);
    // Separates having no candidate at all from a search that matches nothing; the first text
    // needs front proxy mode and an empty node list, whatever was typed.
    m_empty->setText(m_frontProxyMode && m_nodes.empty()
            ? vesk::tr(this, QStringLiteral("No other node is available as a front proxy."), QStringLiteral("没有可作为前置代理的其他节点"))
            : vesk::tr(this, QStringLiteral("No matches"), QStringLiteral("没有匹配项")));
}

// Enter in the search field chooses when the filter has left exactly one node. Two sections with
// one node each are still ambiguous, so nothing happens.
void NodePickerDialog::submit()
{
    if (m_sections.size() == 1 && m_sections.front().nodes.size() == 1) {
        Q_EMIT chosen(m_sections.front().nodes.front());
    }
}

void NodePickerDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        // Section titles and the note are made in the page's language, so they are built again
        // when it changes.
        refilter();
    }
    QWidget::changeEvent(event);
}

// Lists the groups with their strategy and member count. The group handed to `done` is the copy
// taken on opening, while the counts shown are kept up to date.
PickerDialog *openGroupPicker(ProviderContainer &container, QWidget *origin, std::vector<NodeGroup> groups,
    std::optional<qint64> selectedId, std::function<void(std::optional<NodeGroup>)> done)
{
    auto result = std::make_shared<std::optional<NodeGroup>>();
    std::vector<QWidget *> rows;
    std::vector<std::pair<ChoiceRow *, NodeGroup>> counted;
    const NodeList nodes = container.read(nodesProvider)->nodes();
    // Worked out now in the page's language: the subtitles are written again while the dialog is open.
    std::map<NodeGroupStrategy, QString> strategies;
    for (const NodeGroupStrategy strategy : allNodeGroupStrategies()) {
        strategies[strategy] = nodeGroupStrategyLabel(origin, strategy);
    }
    const QString language = DesktopLocaleScope::of(origin);
    // Captures the texts and the language by value, because the node list handler below calls it
    // long after this function has returned. Three members in English read as the strategy label,
    // " · " and "3 nodes". at() throws for a strategy without an entry, so
    // allNodeGroupStrategies() has to cover those in use.
    const auto subtitle = [strategies, language](const NodeGroup &group, const std::vector<Node> &list) {
        const qint64 members = qint64(group.resolveMembers(list).size());
        return strategies.at(group.strategy) + QStringLiteral(" · ") + QString::number(members) + QLatin1Char(' ')
            + AppI18n::pickCount(
                members, QStringLiteral("node"), QStringLiteral("nodes"), language, QStringLiteral("个节点"));
    };
    for (const NodeGroup &group : groups) {
        auto *row = new ChoiceRow(QStringLiteral("group-choice-%1").arg(group.id.value_or(0)), QStringLiteral("app:nodeGroups"),
            QString(), group.name, subtitle(group, nodes), QStringLiteral("marker"),
            selectedId.has_value() && group.id == selectedId, false);
        rows.push_back(row);
        counted.emplace_back(row, group);
    }
    // 56 px a row up to 420: 3 groups give 168, while 10 would need 560 and scroll within 420.
    // With no groups the dialog still gets the height of one row.
    const int height = std::min(int(groups.size()) * 56, 420);
    QScrollArea *list = choiceList(QStringLiteral("group-picker-list"), rows);
    auto *dialog = new PickerDialog(
        trKey(origin, QStringLiteral("picker.switchGroup")), list, QSize(440, std::max(height, 56)));
    for (auto &[row, group] : counted) {
        // The lambda holds its own copy of the group, so it doesn't depend on `counted` after this
        // function ends.
        QObject::connect(row, &QAbstractButton::clicked, dialog, [dialog, result, group] {
            *result = group;
            dialog->close();
        });
    }
    // The member counts follow the node list while the dialog is open.
    std::shared_ptr<NodesNotifier> nodesNotifier = container.read(nodesProvider);
    // With the dialog as context, the connection ends when the dialog is destroyed, and its rows
    // with it, so the raw row pointers aren't used after that. The captured shared pointer keeps
    // the notifier alive until then.
    QObject::connect(nodesNotifier.get(), &Notifier::changed, dialog, [counted, nodesNotifier, subtitle] {
        const NodeList list = nodesNotifier->nodes();
        for (const auto &[row, group] : counted) {
            row->setSubtitle(subtitle(group, list));
        }
    });
    QObject::connect(dialog, &PickerDialog::closed, dialog, [result, done] { done(*result); });
    PickerDialog::open(dialog, origin);
    return dialog;
}

// Lists the policies with emoji, name and a second line. It hands out the chosen policy the same
// way as the group picker, but the rows don't change while the dialog is open.
PickerDialog *openPolicyPicker(QWidget *origin, std::vector<Policy> policies, std::optional<qint64> selectedId,
    std::function<void(std::optional<Policy>)> done)
{
    auto result = std::make_shared<std::optional<Policy>>();
    std::vector<QWidget *> rows;
    std::vector<std::pair<ChoiceRow *, Policy>> pairs;
    for (const Policy &policy : policies) {
        // The description is preferred; a policy without one shows its number of rules instead,
        // such as "12 rules".
        const QString second = policy.description.isEmpty()
            ? QString::number(policy.rules.size()) + QLatin1Char(' ')
                + trCount(origin, qint64(policy.rules.size()), QStringLiteral("rule"), QStringLiteral("rules"),
                    QStringLiteral("条规则"))
            : policy.description;
        auto *row = new ChoiceRow(QStringLiteral("policy-choice-%1").arg(policy.id.value_or(0)), QString(), policy.emoji,
            policy.name, second, QStringLiteral("marker"), selectedId.has_value() && policy.id == selectedId, false);
        // Higher than the default 56, so that subtitleLines() can give a long description a second
        // line.
        row->setFixedHeight(68);
        rows.push_back(row);
        pairs.emplace_back(row, policy);
    }
    // Uses the policy row height: 6 policies give 408, while 7 would need 476 and are held to 420.
    const int height = std::min(68 * int(policies.size()), 420);
    QScrollArea *list = choiceList(QStringLiteral("policy-picker-list"), rows);
    auto *dialog = new PickerDialog(vesk::tr(origin, QStringLiteral("Switch routing policy"), QStringLiteral("切换分流策略")),
        list, QSize(440, std::max(height, 68)));
    for (auto &[row, policy] : pairs) {
        QObject::connect(row, &QAbstractButton::clicked, dialog, [dialog, result, policy] {
            *result = policy;
            dialog->close();
        });
    }
    QObject::connect(dialog, &PickerDialog::closed, dialog, [result, done] { done(*result); });
    PickerDialog::open(dialog, origin);
    return dialog;
}

// Lists the subscriptions with their node counts, or shows a note when there are none. In that
// case the dialog can just be closed, and `done` gets an empty value.
PickerDialog *showSubscriptionPicker(QWidget *origin, std::optional<qint64> selectedId,
    std::vector<NodeSubscription> subscriptions, std::function<void(std::optional<NodeSubscription>)> done)
{
    auto result = std::make_shared<std::optional<NodeSubscription>>();
    QWidget *content = nullptr;
    std::vector<std::pair<ChoiceRow *, NodeSubscription>> pairs;
    if (subscriptions.empty()) {
        content = centredNote(vesk::tr(origin, QStringLiteral("Import a subscription first"), QStringLiteral("请先导入订阅")));
        content->setObjectName(QStringLiteral("subscription-picker-empty"));
    } else {
        std::vector<QWidget *> rows;
        for (const NodeSubscription &subscription : subscriptions) {
            const qint64 count = qint64(subscription.nodeIds.size());
            // These rows end in a chevron instead of a marker, so the current subscription is
            // shown by the row tint, which the last argument turns on. An empty selectedId equals
            // no id, so then no row is tinted.
            auto *row = new ChoiceRow(QStringLiteral("subscription-choice-%1").arg(subscription.id), QStringLiteral("link-2"),
                QString(), subscription.name,
                QString::number(count) + QLatin1Char(' ')
                    + trCount(origin, count, QStringLiteral("node"), QStringLiteral("nodes"), QStringLiteral("个节点")),
                QStringLiteral("chevron-right"), selectedId == subscription.id, true);
            rows.push_back(row);
            pairs.emplace_back(row, subscription);
        }
        content = choiceList(QStringLiteral("subscription-picker-list"), rows);
    }
    // As high as its rows, up to the group picker's limit; past it the list scrolls.
    const int height = std::min(int(subscriptions.size()) * 56, 420);
    auto *dialog = new PickerDialog(vesk::tr(origin, QStringLiteral("Switch subscription"), QStringLiteral("切换订阅")),
        content, QSize(420, std::max(height, 56)));
    // `pairs` is empty when the note is shown, so nothing is connected in that case.
    for (auto &[row, subscription] : pairs) {
        QObject::connect(row, &QAbstractButton::clicked, dialog, [dialog, result, subscription] {
            *result = subscription;
            dialog->close();
        });
    }
    QObject::connect(dialog, &PickerDialog::closed, dialog, [result, done] { done(*result); });
    PickerDialog::open(dialog, origin);
    return dialog;
}

} // namespace vesk::dashboard
