/*
 * Shows a text within its own size, shortens what does not fit and decides whether a tooltip is
 * due. Plain text goes through layoutLines(), the common source for the cut flag, the height for a
 * width and the painting, so these agree on where lines break. Changes that affect the cut or the
 * tooltip call relayout(), which only sets m_relayoutPending while the widget is hidden;
 * showEvent() then catches up. The lines are not stored, so each paint lays them out anew. Rich
 * text bypasses all this and is measured and drawn by a QTextDocument.
 */
#include "client/ui/components/overflow_tooltip_text.h"

#include "client/ui/components/desktop_locale_scope.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QTextDocument>
#include <QTextLayout>

#include <cmath>

namespace vesk {

namespace {

// Used for both measuring and drawing, so that the two match. The margin is cleared because a
// QTextDocument has one of its own by default, which would push the text in.
void prepareDocument(QTextDocument &document, const QString &html, const QFont &font)
{
    document.setDefaultFont(font);
    document.setDocumentMargin(0);
    document.setHtml(html);
}

} // namespace

OverflowTooltipText::OverflowTooltipText(QWidget *parent)
    : OverflowTooltipText(QString(), parent)
{ }

OverflowTooltipText::OverflowTooltipText(const QString &text, QWidget *parent)
    : QWidget(parent)
    , m_text(text)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The widget is not visible yet, so this only marks the layout as pending.
    relayout();
}

void OverflowTooltipText::setText(const QString &text)
{
    if (text == m_text) {
        return;
    }
    m_text = text;
    updateGeometry();
    relayout();
}

void OverflowTooltipText::setTextFormat(Qt::TextFormat format)
{
    const bool rich = format == Qt::RichText;
    if (rich == m_rich) {
        return;
    }
    m_rich = rich;
    updateGeometry();
    relayout();
}

// The message appears in the tooltip alone, so the size hint stays valid and no updateGeometry()
// is needed.
void OverflowTooltipText::setMessage(const std::optional<QString> &message)
{
    m_message = message;
    relayout();
}

void OverflowTooltipText::setAlwaysShowTooltip(bool on)
{
    m_alwaysShowTooltip = on;
    relayout();
}

void OverflowTooltipText::setMaxLines(int lines)
{
    m_maxLines = qMax(1, lines);
    updateGeometry();
    relayout();
}

void OverflowTooltipText::setColor(const QColor &color)
{
    m_color = color;
    update();
}

void OverflowTooltipText::setAlignment(Qt::Alignment alignment)
{
    m_alignment = alignment;
    update();
}

namespace {

// A text that reads left to right by its own first strong letter (or has none) does so also on a right-to-left
// page; any other follows the page (an Arabic name on an English page lines up with its neighbours).
Qt::LayoutDirection shownDirection(const QString &text, Qt::LayoutDirection page)
{
    return ownDirection(text) == Qt::LeftToRight ? Qt::LeftToRight : page;
}

} // namespace

// Breaks the text at the given width and keeps at most m_maxLines lines. With a limit of 2, "one",
// "two" and "three" on separate lines need 3, so the text is cut: the first line stays "one", and
// the second is made from "two three", shortened to the width. Empty text gives no lines and is
// not cut.
OverflowTooltipText::Lines OverflowTooltipText::layoutLines(int width) const
{
    Lines result;
    if (m_text.isEmpty()) {
        return result;
    }
    // QTextLayout breaks at a line separator, not at a newline. The swap is one character for one,
    // so positions stay the same.
    QString prepared = m_text;
    prepared.replace(QLatin1Char('\n'), QChar::LineSeparator);

    QTextLayout layout(prepared, font());
    QTextOption option;
    // A single line must not wrap: its overflow is then found by its width, not by the line count.
    option.setWrapMode(m_maxLines == 1 ? QTextOption::NoWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(shownDirection(m_text, layoutDirection()));
    layout.setTextOption(option);

    struct Line {
        int start;
        int length;
        qreal natural;
    };
    std::vector<Line> lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The line has no extent until its width is set, so this comes before reading its length
        // and natural width.
        line.setLineWidth(width);
        lines.push_back({ line.textStart(), line.textLength(), line.naturalTextWidth() });
    }
    layout.endLayout();

    result.needed = int(lines.size());
    const int shown = qMin(result.needed, m_maxLines);
    result.cut = result.needed > m_maxLines;
    for (int i = 0; i < shown; ++i) {
        // A little slack: the width hint is rounded up from the same measurement.
        if (lines[std::size_t(i)].natural > width + 0.01) {
            result.cut = true;
        }
    }
    const QFontMetricsF metrics(font());
    for (int i = 0; i < shown; ++i) {
        const Line &line = lines[std::size_t(i)];
        if (result.cut && i == shown - 1) {
            // Takes everything up to the end of the text, not just this line, so the ellipsis
            // falls where the width runs out instead of at a word break.
            QString rest = prepared.mid(line.start);
            rest.replace(QChar::LineSeparator, QLatin1Char(' '));
            result.visible.append(metrics.elidedText(rest, Qt::ElideRight, width));
        } else {
            QString text = prepared.mid(line.start, line.length);
            text.remove(QChar::LineSeparator);
            result.visible.append(text);
        }
    }
    return result;
}

// While a layout is pending, m_cut may be out of date, so the answer is worked out on the spot and
// not stored.
bool OverflowTooltipText::isCut() const
{
    if (m_relayoutPending) {
        return !m_rich && layoutLines(width()).cut;
    }
    return m_cut;
}

void OverflowTooltipText::relayout()
{
    // Off screen (the pages as they are built) a label has neither its width nor, before the style sheet
    // reaches it, its font: laying the text out then would be done again as it shows.
    if (!isVisible()) {
        m_relayoutPending = true;
        return;
    }
    m_relayoutPending = false;
    if (m_rich) {
        m_cut = false;
    } else {
        m_cut = layoutLines(width()).cut;
    }
    const bool withTooltip = !m_rich && (m_alwaysShowTooltip || m_cut);
    // An empty string removes an earlier tooltip once the text fits. A message that is set wins
    // over the text, even if it is empty.
    setToolTip(withTooltip ? m_message.value_or(m_text) : QString());
    update();
}

QSize OverflowTooltipText::sizeHint() const
{
    const int lineHeight = QFontMetrics(font()).lineSpacing();
    if (m_rich) {
        QTextDocument document;
        prepareDocument(document, m_text, font());
        return document.size().toSize();
    }
    if (m_text.isEmpty()) {
        // Still one line high, so a row does not collapse while its text is empty.
        return { 0, lineHeight };
    }
    QString prepared = m_text;
    prepared.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(prepared, font());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    qreal widest = 0;
    int count = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(QWIDGETSIZE_MAX);
        widest = qMax(widest, line.naturalTextWidth());
        ++count;
    }
    layout.endLayout();
    // Rounded up, since a hint below the measured width would cut a text given exactly its hint.
    return { int(std::ceil(widest)), lineHeight * qMin(qMax(count, 1), m_maxLines) };
}

QSize OverflowTooltipText::minimumSizeHint() const
{
    // Zero width lets a layout squeeze the text as far as it likes; the ellipsis takes over from
    // there.
    return { 0, QFontMetrics(font()).lineSpacing() };
}

bool OverflowTooltipText::hasHeightForWidth() const
{
    return m_maxLines > 1 && !m_rich;
}

int OverflowTooltipText::heightForWidth(int width) const
{
    const int lineHeight = QFontMetrics(font()).lineSpacing();
    // Empty text needs 0 lines but still gets the height of one; 5 needed lines with a limit of 3
    // get 3.
    return lineHeight * qMax(1, qMin(layoutLines(width).needed, m_maxLines));
}

void OverflowTooltipText::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QColor color = m_color.isValid() ? m_color : palette().color(QPalette::WindowText);
    if (m_rich) {
        QTextDocument document;
        prepareDocument(document, m_text, font());
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette = palette();
        context.palette.setColor(QPalette::Text, color);
        // Rich text is not shortened, so whatever reaches past the widget is clipped.
        painter.setClipRect(rect());
        document.documentLayout()->draw(&painter, context);
        return;
    }
    const Lines lines = layoutLines(width());
    if (lines.visible.isEmpty()) {
        return;
    }
    painter.setPen(color);
    painter.setFont(font());
    const int lineHeight = QFontMetrics(font()).lineSpacing();
    const int blockHeight = lineHeight * int(lines.visible.size());
    int top = 0;
    if (m_alignment & Qt::AlignVCenter) {
        // Two lines of 20 in a height of 50 start at 5; in a height of 30 they start at -5, losing
        // as much above as below.
        top = (height() - blockHeight) / 2;
    } else if (m_alignment & Qt::AlignBottom) {
        top = height() - blockHeight;
    }
    // As a label does: left and right are the line's start and end, so they swap right to left.
    const Qt::Alignment horizontal = QStyle::visualAlignment(layoutDirection(), m_alignment) & Qt::AlignHorizontal_Mask;
    // Taken from the whole text, as in layoutLines(), and forced on each line, so that a line is
    // drawn in the direction it was measured in.
    const int reading = shownDirection(m_text, layoutDirection()) == Qt::LeftToRight ? Qt::TextForceLeftToRight
                                                                                     : Qt::TextForceRightToLeft;
    for (const QString &line : lines.visible) {
        painter.drawText(QRect(0, top, width(), lineHeight),
            int(horizontal | Qt::AlignVCenter | Qt::TextSingleLine) | reading, line);
        top += lineHeight;
    }
}

void OverflowTooltipText::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The widget already counts as visible here, so relayout() does the work this time instead of
    // putting it off again.
    if (m_relayoutPending) {
        relayout();
    }
}

void OverflowTooltipText::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayout();
}

void OverflowTooltipText::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Both can change the measured lines. The layout above is told even while the widget is
    // hidden, when relayout() only marks the work as pending.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) {
        updateGeometry();
        relayout();
    }
}

} // namespace vesk
