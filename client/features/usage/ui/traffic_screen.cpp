/*
 * Builds the traffic page from a toolbar, four summary cards, two note lines and a two-tab panel,
 * and keeps its figures and texts current. Figures come in through the shared summary notifier:
 * each change runs showSummary, which formats the byte counts into the cards. The refresh button
 * only raises the shared revision number and leaves the reading to whatever depends on it. Texts
 * are set by retranslate, which ends in showSummary because one line mixes translated words with
 * figures. Tab clicks and sideways swipes both go through selectTab, so the checked tab and the
 * visible page stay in step.
 */
#include "client/features/usage/ui/traffic_screen.h"

#include "client/core/mihomo/state/traffic_stats.h"
#include "client/core/state/provider_container.h"
#include "client/features/usage/ui/node_ranking_view.h"
#include "client/features/usage/ui/traffic_timeline_card.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"
#include "client/ui/toolbar/desktop_toolbar.h"
#include "client/ui/toolbar/toolbar_button.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>

namespace vesk {

namespace {

// The two add up to the fixed height of each card: 72 + 48 = 120 pixels.
constexpr int kCardBaseHeight = 72;
constexpr int kCardExtra = 48;

// A usage card: an icon and a title on one line over its content; the first card is drawn with the accent.
class SummaryCard : public QWidget {
public:
    // The caller makes the title and the content and keeps its own pointers to them, so it can
    // change their texts later; the layout makes the card their parent. The glyph and title
    // colours are chosen once here, while the box is coloured at each paint.
    SummaryCard(const QString &key, const QString &icon, bool emphasised, QWidget *content, OverflowTooltipText *title)
        : m_emphasised(emphasised)
    {
        setObjectName(key);
        const QColor iconColor = AppPalette::color(emphasised ? AppPalette::accentLight : AppPalette::textSecondary);
        auto *glyph = new QLabel;
        glyph->setPixmap(AppIcons::pixmap(icon, iconColor, 14, devicePixelRatioF()));
        glyph->setFixedSize(14, 14);
        title->setFont(AppTheme::dark().textStyle(TextRole::smallLabel).font);
        title->setColor(iconColor);
        auto *head = new QHBoxLayout;
        head->setSpacing(6);
        head->addWidget(glyph, 0, Qt::AlignVCenter);
        head->addWidget(title, 1);
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(14, 12, 14, 12);
        column->setSpacing(8);
        column->addLayout(head);
        column->addWidget(content, 1);
        setMinimumWidth(0);
        // Ignored drops the content's preferred width, so a long figure cannot widen its card and
        // the row's stretch factors alone share out the space.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A 1-pixel pen is centred on the outline, so half a pixel of inset makes it cover whole
        // pixels. In a 200-pixel card the outline runs from 0.5 to 199.5 and the stroke fills
        // columns 0 and 199 instead of blurring over two.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(AppPalette::color(m_emphasised ? AppPalette::accentBorder : AppPalette::hairline), 1));
        painter.setBrush(AppPalette::color(m_emphasised ? AppPalette::accentTint : AppPalette::fillSubtle));
        painter.drawRoundedRect(box, 10, 10);
    }

private:
    bool m_emphasised;
};

// The panel that holds the two tabs: curved corners, its content clipped to them.
class TabPanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
        painter.setBrush(AppPalette::color(AppPalette::fillSubtle));
        painter.drawRoundedRect(box, 12, 12);
        // The divider lies just under the tabs, whose height is 44 in PanelTab::sizeHint; change
        // the two together. It starts at 1 and ends 1 short so that it does not run over the side
        // borders.
        painter.fillRect(QRectF(1, 44, width() - 2, 1), AppPalette::color(AppPalette::hairline));
    }
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 12, 12);
        // Drawing rounded corners does not clip the child widgets, so the mask does that. It
        // depends on the size and has to be made again at every resize.
        setMask(QRegion(path.toFillPolygon().toPolygon()));
    }
};

// A tab of the panel: its text, underlined in the accent while chosen.
class PanelTab : public QAbstractButton {
public:
    explicit PanelTab(const QString &key)
    {
        setObjectName(key);
        setCheckable(true);
        // Exclusive among buttons with the same parent, which holds here because both tabs sit in
        // the panel's layout. Checking one unchecks the other, and a click on the chosen tab
        // cannot leave the panel with none.
        setAutoExclusive(true);
        setCursor(Qt::PointingHandCursor);
        setFont(AppTheme::dark().textStyle(TextRole::buttonLabel).font);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // Leaves 16 pixels on each side of the text, so a 68-pixel text gives a 100-pixel tab. With
    // the Fixed policy this is the exact size, not a wish.
    QSize sizeHint() const override { return { fontMetrics().horizontalAdvance(text()) + 32, 44 }; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(AppPalette::color(isChecked() ? AppPalette::textPrimary : AppPalette::textSecondary));
        painter.drawText(rect(), Qt::AlignCenter, text());
        if (isChecked()) {
            painter.fillRect(QRect(12, height() - 2, width() - 24, 2), AppPalette::color(AppPalette::accent));
        }
    }
};

// Returns a value widget without a parent; the layout it is added to gives it one.
FitText *valueText(const QString &key, QRgb color, const QFont &font)
{
    auto *text = new FitText;
    text->setObjectName(key);
    text->setFont(font);
    text->setColor(AppPalette::color(color));
    return text;
}

// Lays the two routes out as lines of label and value. The value takes all the stretch and the
// label keeps its natural width, so a narrow card shrinks the figure's font and not the label.
QWidget *routeRows(QLabel *localLabel, FitText *local, QLabel *proxyLabel, FitText *proxy)
{
    auto *rows = new QWidget;
    auto *grid = new QVBoxLayout(rows);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(4);
    for (auto [label, value] : { std::pair { localLabel, local }, std::pair { proxyLabel, proxy } }) {
        auto *line = new QHBoxLayout;
        line->setSpacing(8);
        line->addWidget(label);
        line->addWidget(value, 1);
        grid->addLayout(line);
    }
    return rows;
}

QLabel *rowLabel()
{
    auto *label = new QLabel;
    label->setFont(AppTheme::dark().textStyle(TextRole::bodyMedium).font);
    // QLabel draws plain text in the palette's WindowText colour, so the colour is set there.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, AppPalette::color(AppPalette::textSecondary));
    label->setPalette(palette);
    return label;
}

} // namespace

FitText::FitText(QWidget *parent)
    : QWidget(parent)
    , m_color(AppPalette::color(AppPalette::textPrimary))
{
    // The width comes from the layout whatever sizeHint says; fittedFont then adapts the text to
    // it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void FitText::setText(const QString &text)
{
    m_text = text;
    // The hint depends on the text, so the layout has to be told as well as the painter.
    updateGeometry();
    update();
}

void FitText::setColor(const QColor &color)
{
    m_color = color;
    update();
}

// Measures the text in the widget's own font and, if it is too wide, scales the pixel size by
// width over needed width, rounded down and never below 6. At 22 pixels, a text needing 150 in a
// width of 100 gives 14.67, so 14. In a width of 20 it gives 2.93, so 6, and the text can still be
// too wide. The font must be set in pixels, as pixelSize() is -1 for one set in points.
QFont FitText::fittedFont() const
{
    QFont fitted = font();
    const int needed = QFontMetrics(fitted).horizontalAdvance(m_text);
    // A widget that has no width yet keeps its full font.
    if (needed > width() && needed > 0 && width() > 0) {
        const qreal size = std::max<qreal>(6, fitted.pixelSize() * qreal(width()) / needed);
        fitted.setPixelSize(std::max(6, int(size)));
    }
    return fitted;
}

QSize FitText::sizeHint() const
{
    // Measured in the full-size font, not the fitted one, so the hint does not change with the
    // width the layout gives and the line keeps its height when the text shrinks.
    return { fontMetrics().horizontalAdvance(m_text), fontMetrics().height() };
}

QSize FitText::minimumSizeHint() const
{
    // A minimum width of 0 lets the layout squeeze the value as far as it needs.
    return { 0, fontMetrics().height() };
}

void FitText::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(fittedFont());
    painter.setPen(m_color);
    // A figure and its unit read left to right in every language ("0 B", never "B 0" in Arabic).
    painter.drawText(rect(), Qt::AlignRight | Qt::AlignVCenter | Qt::TextForceLeftToRight, m_text);
}

// The widgets are made without parents and get them from the layouts below. The closing selectTab
// and retranslate calls use nearly every member, so they have to stay after all the creation and
// layout code. The refresh action writes a value one higher each time, so every press is a real
// change of the revision.
TrafficScreen::TrafficScreen(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_revision(container.read(trafficRevisionProvider))
    , m_summary(container.read(trafficSummaryProvider))
    , m_toolbar(nullptr)
    , m_refresh(new ToolbarButton(
          QString(), [this] { m_revision->setValue(m_revision->value() + 1); }, AppGlyph::refresh))
    , m_pages(new QStackedWidget)
    , m_timeline(new TrafficTimelineCard(container))
    , m_ranking(new NodeRankingView(container))
{
    setObjectName(QStringLiteral("page-traffic"));
    // Qt no longer clears the background with this set, so paintEvent has to fill the whole
    // rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_refresh->setObjectName(QStringLiteral("traffic-refresh"));
    // Members are initialised in the order the class declares them, and m_toolbar comes before
    // m_refresh. The toolbar needs the button, so it starts as null and is made here.
    m_toolbar = new DesktopToolbar(QString(), nullptr, { m_refresh });

    const QFont rowValue = AppTheme::makeFont(AppTheme::monoFamilies(), 15, QFont::DemiBold);
    const QFont bigValue = AppTheme::makeFont(AppTheme::monoFamilies(), 22, QFont::Bold);
    m_monthDirect = valueText(QStringLiteral("traffic-month-direct"), AppPalette::textPrimary, rowValue);
    m_monthProxy = valueText(QStringLiteral("traffic-month-proxy"), AppPalette::accentLight, rowValue);
    m_totalDirect = valueText(QStringLiteral("traffic-total-direct"), AppPalette::textPrimary, rowValue);
    m_totalProxy = valueText(QStringLiteral("traffic-total-proxy"), AppPalette::accentLight, rowValue);
    m_todayDown = valueText(QStringLiteral("traffic-today-down"), AppPalette::textPrimary, bigValue);
    m_todayUp = valueText(QStringLiteral("traffic-today-up"), AppPalette::textPrimary, bigValue);
    for (auto &title : m_cardTitles) {
        title = new OverflowTooltipText;
    }
    // Even places hold the local labels and odd ones the proxy labels; retranslate picks the text
    // by i % 2 and relies on this order.
    std::array<QLabel *, 4> labels { rowLabel(), rowLabel(), rowLabel(), rowLabel() };
    for (std::size_t i = 0; i < labels.size(); ++i) {
        m_rowLabels[i] = labels[i];
    }
    const int cardHeight = kCardBaseHeight + kCardExtra; // the toolkit has no text scale of its own
    auto *month = new SummaryCard(QStringLiteral("traffic-card-month"), QStringLiteral("bar-chart-3"), true,
        routeRows(labels[0], m_monthDirect, labels[1], m_monthProxy), m_cardTitles[0]);
    auto *total = new SummaryCard(QStringLiteral("traffic-card-total"), QStringLiteral("history"), false,
        routeRows(labels[2], m_totalDirect, labels[3], m_totalProxy), m_cardTitles[1]);
    auto *down = new SummaryCard(
        QStringLiteral("traffic-card-today-down"), QStringLiteral("download"), false, m_todayDown, m_cardTitles[2]);
    auto *up = new SummaryCard(
        QStringLiteral("traffic-card-today-up"), QStringLiteral("upload"), false, m_todayUp, m_cardTitles[3]);
    auto *cards = new QHBoxLayout;
    cards->setSpacing(12);
    // Stretches 2, 2, 1, 1 give the two-row cards twice the width. With 636 pixels, three gaps of
    // 12 leave 600, shared as 200, 200, 100 and 100.
    for (auto [card, stretch] : { std::pair<QWidget *, int> { month, 2 }, { total, 2 }, { down, 1 }, { up, 1 } }) {
        card->setFixedHeight(cardHeight);
        cards->addWidget(card, stretch);
    }

    const TextStyle note = AppTheme::dark().textStyle(TextRole::hint);
    m_scope = new OverflowTooltipText;
    m_scope->setObjectName(QStringLiteral("traffic-scope-note"));
    m_scope->setFont(note.font);
    m_scope->setColor(note.color);
    m_legacy = new OverflowTooltipText;
    m_legacy->setObjectName(QStringLiteral("traffic-legacy-usage"));
    m_legacy->setFont(note.font);
    m_legacy->setColor(note.color);

    auto *panel = new TabPanel;
    panel->setObjectName(QStringLiteral("traffic-details"));
    auto *tabBar = new QHBoxLayout;
    tabBar->setContentsMargins(8, 0, 8, 0);
    tabBar->setSpacing(0);
    // The order must match the pages added below, because one index addresses both the tab and its
    // page: 0 is the trend, 1 the ranking.
    m_tabs = { new PanelTab(QStringLiteral("traffic-tab-trend")), new PanelTab(QStringLiteral("traffic-tab-ranking")) };
    for (int i = 0; i < int(m_tabs.size()); ++i) {
        tabBar->addWidget(m_tabs[std::size_t(i)]);
        connect(m_tabs[std::size_t(i)], &QAbstractButton::clicked, this, [this, i] { selectTab(i); });
    }
    tabBar->addStretch(1);
    // The casts give the list a single element type. Each page is wrapped in a widget of its own
    // that supplies the 16-pixel margin.
    for (QWidget *content : { static_cast<QWidget *>(m_timeline), static_cast<QWidget *>(m_ranking) }) {
        auto *inset = new QWidget;
        auto *box = new QVBoxLayout(inset);
        box->setContentsMargins(16, 16, 16, 16);
        box->addWidget(content);
        m_pages->addWidget(inset);
    }
    auto *panelColumn = new QVBoxLayout(panel);
    panelColumn->setContentsMargins(0, 0, 0, 0);
    panelColumn->setSpacing(0);
    panelColumn->addLayout(tabBar);
    // Keeps row 44 free for the divider that TabPanel draws there.
    panelColumn->addSpacing(1);
    panelColumn->addWidget(m_pages, 1);
    m_pages->setObjectName(QStringLiteral("traffic-tab-content"));
    m_pages->installEventFilter(this); // a sideways swipe over the content switches the tab

    auto *body = new QVBoxLayout;
    body->setContentsMargins(16, 16, 16, 16);
    body->setSpacing(12);
    body->addLayout(cards);
    body->addWidget(m_scope);
    body->addWidget(m_legacy);
    body->addWidget(panel, 1);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_toolbar);
    column->addLayout(body, 1);

    // Having this as context ends the connection when the page is destroyed, even if the shared
    // notifier lives on.
    connect(m_summary.get(), &Notifier::changed, this, [this] { showSummary(); });
    selectTab(0);
    retranslate();
}

// Texts are looked up through this widget, so a new parent counts like a new language. A change of
// direction needs only showSummary, where the legacy line is put together with leftToRightRun for
// this widget.
void TrafficScreen::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        retranslate();
    } else if (event->type() == QEvent::LayoutDirectionChange) {
        showSummary();
    }
    QWidget::changeEvent(event);
}

void TrafficScreen::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), AppPalette::color(AppPalette::canvas));
}

int TrafficScreen::currentTab() const
{
    return m_pages->currentIndex();
}

// Turns a left press and its release on the stacked pages into a tab change. Presses that a child
// widget accepts do not get this far, so controls inside the pages keep working as usual.
bool TrafficScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_pages) {
        return QWidget::eventFilter(watched, event);
    }
    if (event->type() == QEvent::MouseButtonPress) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton) {
            m_swipeStart = mouse->position();
            return true; // keeps the release here
        }
    } else if (event->type() == QEvent::MouseButtonRelease && m_swipeStart) {
        const QPointF moved = static_cast<QMouseEvent *>(event)->position() - *m_swipeStart;
        m_swipeStart.reset();
        constexpr qreal kSwipe = 60;
        // A swipe needs at least 60 pixels sideways and more than twice its vertical travel. A
        // move of (-80, 30) passes since 80 > 60; (-80, 45) fails since 80 is not above 90.
        if (std::abs(moved.x()) >= kSwipe && std::abs(moved.x()) > 2 * std::abs(moved.y())) {
            // Moving left goes to the next tab and moving right to the previous one. There is no
            // wrap-around: a left swipe on tab 1 gives 2, which equals the count and is ignored.
            const int next = currentTab() + (moved.x() < 0 ? 1 : -1);
            if (next >= 0 && next < m_pages->count()) {
                selectTab(next);
            }
        }
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// The index must be 0 or 1, as it is used on the array unchecked. setChecked does not emit
// clicked, so this does not call itself again through the tab's connection.
void TrafficScreen::selectTab(int index)
{
    m_tabs[std::size_t(index)]->setChecked(true);
    m_pages->setCurrentIndex(index);
}

void TrafficScreen::retranslate()
{
    m_toolbar->setTitle(trKey(this, QStringLiteral("nav.traffic")));
    m_timeline->retranslate();
    m_ranking->retranslate();
    m_refresh->setLabel(vesk::tr(this, QStringLiteral("Refresh"), QStringLiteral("刷新")));
    m_cardTitles[0]->setText(vesk::tr(this, QStringLiteral("This month"), QStringLiteral("本月已用")));
    m_cardTitles[1]->setText(vesk::tr(this, QStringLiteral("Total usage"), QStringLiteral("累计使用")));
    m_cardTitles[2]->setText(trKey(this, QStringLiteral("traffic.proxyDownloadToday")));
    m_cardTitles[3]->setText(trKey(this, QStringLiteral("traffic.proxyUploadToday")));
    for (std::size_t i = 0; i < m_rowLabels.size(); ++i) {
        static_cast<QLabel *>(m_rowLabels[i])
            ->setText(trKey(this, i % 2 == 0 ? QStringLiteral("traffic.local") : QStringLiteral("traffic.proxy")));
    }
    m_scope->setText(trKey(this, QStringLiteral("traffic.routeScope")));
    m_tabs[0]->setText(trKey(this, QStringLiteral("traffic.proxyTrend")));
    m_tabs[1]->setText(trKey(this, QStringLiteral("traffic.nodeRanking")));
    for (QAbstractButton *tab : m_tabs) {
        // The width of a tab follows its text, so the layout must ask for the hint again.
        tab->updateGeometry();
    }
    showSummary();
}

// Copies the current summary into the cards. It is also safe to repeat with unchanged figures, as
// each call sets every text from scratch.
void TrafficScreen::showSummary()
{
    const TrafficSummary &summary = m_summary->value();
    m_monthDirect->setText(TrafficStats::formatBytes(summary.monthDirect));
    m_monthProxy->setText(TrafficStats::formatBytes(summary.monthProxy));
    m_totalDirect->setText(TrafficStats::formatBytes(summary.totalDirect));
    m_totalProxy->setText(TrafficStats::formatBytes(summary.totalProxy));
    m_todayDown->setText(TrafficStats::formatBytes(summary.todayProxyDown));
    m_todayUp->setText(TrafficStats::formatBytes(summary.todayProxyUp));
    // The line about unclassified history takes up room only when there is such history. Its text
    // is filled in either way, so it is right whenever it appears.
    m_legacy->setVisible(summary.legacyTotal > 0);
    QString legacy = trKey(this, QStringLiteral("traffic.legacyUsage"));
    // Each figure goes in as a left-to-right run, so that number and unit keep their order inside
    // a right-to-left sentence.
    legacy.replace(QStringLiteral("{month}"), leftToRightRun(this, TrafficStats::formatBytes(summary.legacyMonth)));
    legacy.replace(QStringLiteral("{total}"), leftToRightRun(this, TrafficStats::formatBytes(summary.legacyTotal)));
    m_legacy->setText(legacy);
}

} // namespace vesk
