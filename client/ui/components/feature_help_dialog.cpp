/*
 * Builds the help card of one topic and shows it in an overlay. The constructor creates an empty
 * title and body label for each section and sets only the example texts; retranslate() then fills
 * in the rest, and does so again when the language changes. Labels and content are paired by
 * index, so m_sections has to keep the order of the topic's sections. open() hands the card to an
 * OverlayLayer, which asks heightForWidth() for the wanted height and gives less when the window
 * is too small, leaving the remainder to the scroll area.
 */
#include "client/ui/components/feature_help_dialog.h"

#include "client/ui/components/help_icon.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/components/side_margins.h"
#include "client/ui/theme/app_theme.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <optional>

namespace vesk {

namespace {

constexpr int kPadding = 24;
constexpr int kMaxSide = 680;
// The constructor takes 8 off this, so the body's margin beside the scroll bar is 8 pixels.
constexpr int kScrollGutter = 16;

// Writes the alpha as 0 to 255, as Qt style sheets accept it: 0x80FF0000 becomes rgba(255, 0, 0,
// 128).
QString css(QRgb argb)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(qRed(argb)).arg(qGreen(argb)).arg(qBlue(argb)).arg(qAlpha(argb));
}

// A paragraph with the given line height (percent), escaped so that the text shows verbatim.
QString paragraphHtml(const QString &text, int lineHeightPercent)
{
    // Escaping has to come before the line breaks go in, or the break tags would be escaped too
    // and show as text.
    QString escaped = text.toHtmlEscaped();
    escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    // The text goes in with the last arg(), so a %1 inside it is not taken for a placeholder.
    return QStringLiteral("<div style=\"line-height:%1%;\">%2</div>").arg(lineHeightPercent).arg(escaped);
}

class HelpIconView : public QWidget {
public:
    explicit HelpIconView(QWidget *parent)
        : QWidget(parent)
    {
        setFixedSize(19, 19);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        detail::paintHelpIcon(painter, QRectF(rect()), AppPalette::color(AppPalette::accent));
    }
};

class CloseButton : public QAbstractButton {
public:
    explicit CloseButton(QWidget *parent)
        : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("feature-help-close"));
        setCursor(Qt::PointingHandCursor);
        // Makes Qt repaint the button as the pointer enters and leaves; without it the hover disc
        // could appear or vanish late.
        setAttribute(Qt::WA_Hover);
        setFixedSize(28, 28);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (underMouse() || isDown()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(AppPalette::color(AppPalette::fillHover));
            painter.drawEllipse(QRectF(rect()));
        }
        QPen pen(AppPalette::color(AppPalette::textSecondary), 1.6);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        // In the 28-pixel square the centre is (14, 14), so the strokes of the cross run between 9
        // and 19 on both axes.
        const QPointF c = QRectF(rect()).center();
        const qreal half = 5;
        painter.drawLine(QPointF(c.x() - half, c.y() - half), QPointF(c.x() + half, c.y() + half));
        painter.drawLine(QPointF(c.x() - half, c.y() + half), QPointF(c.x() + half, c.y() - half));
    }
};

// A 24-pixel-high band with a hairline through its middle.
class DividerBand : public QWidget {
public:
    explicit DividerBand(QWidget *parent)
        : QWidget(parent)
    {
        // The dialog's heightForWidth() counts this band as a literal 24, so the two have to
        // change together.
        setFixedHeight(24);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(QRect(0, height() / 2, width(), 1), AppPalette::color(AppPalette::hairline));
    }
};

QLabel *selectableLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setCursor(Qt::IBeamCursor);
    return label;
}

} // namespace

FeatureHelpDialog::FeatureHelpDialog(FeatureHelpTopic topic, const QString &language, QWidget *parent)
    : DesktopLocaleScope(language, parent)
    , m_topic(topic)
{
    setObjectName(QStringLiteral("feature-help-dialog"));
    // paintEvent() draws the rounded card itself; a style sheet background could fill the corners
    // that it leaves open.
    setAttribute(Qt::WA_StyledBackground, false);
    const AppTheme theme = AppTheme::dark();

    // The cast is unchecked: it relies on the base class having installed a QVBoxLayout by now.
    auto *outer = static_cast<QVBoxLayout *>(layout());
    outer->setContentsMargins(kPadding, kPadding, kPadding, kPadding);

    m_header = new QWidget(this);
    auto *header = new QHBoxLayout(m_header);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(12);
    header->addWidget(new HelpIconView(m_header), 0, Qt::AlignVCenter);
    m_title = new QLabel(m_header);
    m_title->setWordWrap(true);
    m_title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    const TextStyle titleStyle = theme.textStyle(TextRole::titleLarge);
    m_title->setFont(titleStyle.font);
    m_title->setStyleSheet(QStringLiteral("color: %1;").arg(css(titleStyle.color.rgba())));
    header->addWidget(m_title, 1);
    m_close = new CloseButton(m_header);
    header->addWidget(m_close, 0, Qt::AlignVCenter);
    // The dialog only asks to be closed. open() connects the signal to the layer's dismiss(); a
    // dialog constructed directly needs a connection of its own.
    connect(m_close, &QAbstractButton::clicked, this, &FeatureHelpDialog::closeRequested);
    outer->addWidget(m_header);
    outer->addWidget(new DividerBand(this));

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("feature-help-scroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A bar that is always there keeps the text width the same whether or not the text overflows,
    // and heightForWidth() subtracts the bar's width on that assumption.
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    m_scroll->viewport()->setAutoFillBackground(false);

    m_body = new QWidget(m_scroll);
    auto *body = new QVBoxLayout(m_body);
    // Room on the scroll bar's side so that it never covers text.
    setSideMargins(body, m_body, 0, 0, kScrollGutter - 8, 0);
    body->setSpacing(0);

    const TextStyle sectionTitle = theme.textStyle(TextRole::titleSmall);
    QFont sectionFont = sectionTitle.font;
    sectionFont.setWeight(QFont::Bold);
    const TextStyle bodyStyle = theme.textStyle(TextRole::bodyMedium);
    const TextStyle exampleStyle = theme.textStyle(TextRole::bodySmall);

    // Titles and bodies stay empty here, since retranslate() fills them in the current language.
    // An example is the same in every language, so its box is filled once and is not kept in
    // m_sections.
    for (const HelpSection &section : featureHelpContent(topic).sections) {
        auto *title = selectableLabel(m_body);
        title->setFont(sectionFont);
        title->setStyleSheet(QStringLiteral("color: %1;").arg(css(AppPalette::accent)));
        body->addWidget(title);
        body->addSpacing(8);

        auto *text = selectableLabel(m_body);
        text->setTextFormat(Qt::RichText);
        text->setFont(bodyStyle.font);
        text->setStyleSheet(QStringLiteral("color: %1;").arg(css(bodyStyle.color.rgba())));
        body->addWidget(text);

        if (section.example) {
            body->addSpacing(10);
            auto *box = new QLabel(m_body);
            box->setObjectName(QStringLiteral("feature-help-example"));
            box->setWordWrap(true);
            box->setTextFormat(Qt::RichText);
            box->setTextInteractionFlags(Qt::TextSelectableByMouse);
            box->setLayoutDirection(Qt::LeftToRight);
            box->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            box->setFont(AppTheme::makeFont(AppTheme::monoFamilies(), exampleStyle.font.pixelSize(), QFont::Normal));
            box->setStyleSheet(
                QStringLiteral("QLabel { background-color: %1; color: %2; border-radius: 8px; padding: 12px; }")
                    .arg(css(AppPalette::surface), css(exampleStyle.color.rgba())));
            // Examples are shown verbatim and left to right in every language.
            box->setText(QStringLiteral("<div dir=\"ltr\" style=\"line-height:150%;\">%1</div>")
                             .arg(section.example->toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"))));
            body->addWidget(box);
        }
        // Added after the last section too, so the end of the text keeps this gap above the card's
        // own padding.
        body->addSpacing(24);
        // The labels belong to m_body; these are plain pointers for retranslate(), valid as long
        // as the body lives.
        m_sections.push_back({ title, text });
    }
    // The scroll area stretches the body to at least the viewport's height; this takes up the
    // surplus, so the sections stay together at the top.
    body->addStretch(1);
    m_scroll->setWidget(m_body);
    // setWidget turns the background fill on; the dialog's surface shows through instead.
    m_body->setAutoFillBackground(false);
    outer->addWidget(m_scroll, 1);

    // Has to come last: it writes to the title, the close button and every label pair made above.
    retranslate();
}

// The dialog starts without a parent and becomes a child of the layer in centerContent().
// Dismissing the layer deletes both later, so a caller that keeps the returned pointer has to
// expect it to go away.
FeatureHelpDialog *FeatureHelpDialog::open(FeatureHelpTopic topic, QWidget *origin)
{
    auto *layer = new OverlayLayer(origin, AppPalette::color(AppPalette::barrier));
    layer->setDismissOnEscape(true);
    // The language is read from the origin because the dialog will sit under the window's overlay,
    // outside the page that holds the origin.
    auto *dialog = new FeatureHelpDialog(topic, DesktopLocaleScope::of(origin));
    // In a window of 1000 by 600 the padding leaves 952 by 552, so the card is 680 wide unless its
    // content needs more, and at most 552 high.
    layer->centerContent(dialog, QSize(kMaxSide, kMaxSide), kPadding);
    connect(dialog, &FeatureHelpDialog::closeRequested, layer, &OverlayLayer::dismiss);
    return dialog;
}

QString FeatureHelpDialog::titleText() const
{
    return m_title->text();
}

std::vector<HelpSectionText> FeatureHelpDialog::sectionTexts() const
{
    return m_resolved;
}

// Adds up the full height without scrolling. For a width of 680 the inner width is 680 - 48 = 632,
// and the body is measured at that less the scroll bar. With a header 28 high the result is 24 +
// 28 + 24 + body + 24, the body plus 100. A row added to the outer layout has to be added here as
// well, or the card opens too low and scrolls without need.
int FeatureHelpDialog::heightForWidth(int width) const
{
    const int inner = qMax(0, width - 2 * kPadding);
    const int headerHeight = m_header->layout()->hasHeightForWidth() ? m_header->layout()->heightForWidth(inner)
                                                                     : m_header->sizeHint().height();
    const int bodyWidth = qMax(0, inner - m_scroll->verticalScrollBar()->sizeHint().width());
    const int bodyHeight = m_body->layout()->hasHeightForWidth() ? m_body->layout()->heightForWidth(bodyWidth)
                                                                 : m_body->sizeHint().height();
    return kPadding + headerHeight + 24 + bodyHeight + kPadding;
}

void FeatureHelpDialog::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppPalette::color(AppPalette::surface));
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
}

void FeatureHelpDialog::keyPressEvent(QKeyEvent *event)
{
    QScrollBar *bar = m_scroll->verticalScrollBar();
    // Keys on the numeric keypad carry this modifier; without removing it, its arrows and paging
    // keys would count as modified and not scroll.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    std::optional<QAbstractSlider::SliderAction> action;
    if (modifiers == Qt::NoModifier) {
        switch (event->key()) {
        case Qt::Key_PageDown: action = QAbstractSlider::SliderPageStepAdd; break;
        case Qt::Key_PageUp: action = QAbstractSlider::SliderPageStepSub; break;
        case Qt::Key_Down: action = QAbstractSlider::SliderSingleStepAdd; break;
        case Qt::Key_Up: action = QAbstractSlider::SliderSingleStepSub; break;
        case Qt::Key_Home: action = QAbstractSlider::SliderToMinimum; break;
        case Qt::Key_End: action = QAbstractSlider::SliderToMaximum; break;
        default: break;
        }
    }
    // Other keys, and these keys with Shift, Ctrl or the like, go to the base class. Escape is
    // among them: the dialog has no case for it, and the closing is done by the overlay layer
    // above.
    if (!action) {
        DesktopLocaleScope::keyPressEvent(event);
        return;
    }
    bar->triggerAction(*action);
    // Taken even when the text is already at its end, so the key does not travel on to the parent.
    event->accept();
}

void FeatureHelpDialog::changeEvent(QEvent *event)
{
    // The base class goes first, so that it has dealt with the change before the texts are looked
    // up again.
    DesktopLocaleScope::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
}

void FeatureHelpDialog::retranslate()
{
    const FeatureHelpContent &content = featureHelpContent(m_topic);
    m_title->setText(vesk::tr(this, content.title));
    m_close->setToolTip(vesk::tr(this, QStringLiteral("Close"), QStringLiteral("关闭")));
    // Rebuilt from scratch on each run; otherwise sectionTexts() would return the sections once
    // more after every language change.
    m_resolved.clear();
    for (std::size_t i = 0; i < m_sections.size() && i < content.sections.size(); ++i) {
        // Title and body come out of a single translated text, so both are in the same language.
        const HelpSectionText text = splitHelpSection(vesk::tr(this, content.sections[i].copy));
        m_sections[i].title->setText(text.title);
        // The default format guesses from the text; plain text shows a title verbatim even if it
        // looks like markup.
        m_sections[i].title->setTextFormat(Qt::PlainText);
        m_sections[i].body->setText(paragraphHtml(text.body, 160));
        // Tests the raw body, because the HTML around it is never empty. A hidden label takes no
        // height in the layout.
        m_sections[i].body->setVisible(!text.body.isEmpty());
        m_resolved.push_back(text);
    }
}

} // namespace vesk
