/*
 * Shows the node ranking as rows with a growing bar each, and lets the user clear it after a
 * confirmation. The ranking's notifier drives the display: each change rebuilds all rows, switches
 * between the list and the empty text, and updates the reset button. Clearing goes through the
 * usage store, and the emptied list comes back by way of that notifier rather than from the reset
 * code. The reset waits for the dialog and for the store, and the view may be destroyed during
 * either wait, so it must check for that after both.
 */
#include "client/features/usage/ui/node_ranking_view.h"

#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/state/traffic_stats.h"
#include "client/core/state/provider_container.h"
#include "client/platform/motion_preference.h"
#include "client/ui/components/confirm_dialog.h"
#include "client/ui/components/country_flag.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/components/side_margins.h"
#include "client/ui/components/snack_bar.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QEasingCurve>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <array>

namespace vesk {

namespace {

// Ten distinct bar colours by rank, repeated after ten.
constexpr std::array<QRgb, 10> kRankColours { 0xFF3B82F6, 0xFF22C55E, 0xFFF59E0B, 0xFF8B5CF6, 0xFFEC4899, 0xFF06B6D4,
    0xFFF97316, 0xFF84CC16, 0xFFEF4444, 0xFF6366F1 };
constexpr QRgb kTrack = 0xFF1A2234;

std::shared_ptr<MotionPreference> rankingMotionPreference(ProviderContainer &container)
{
    // A failure here must not keep the view from being built; showItems tests the pointer before
    // using it.
    try {
        return container.read(motionPreferenceProvider);
    } catch (...) {
        return nullptr; // without the platform's answer the bars animate
    }
}

// The label starts without a parent. The caller must put it into a layout, which gives it its
// owner.
QLabel *styledLabel(TextRole role, QRgb color)
{
    auto *label = new QLabel;
    label->setFont(AppTheme::dark().textStyle(role).font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, AppPalette::color(color));
    label->setPalette(palette);
    return label;
}

} // namespace

RankingBar::RankingBar(double fill, QRgb color, bool reduceMotion, QWidget *parent)
    : QWidget(parent)
    , m_target(std::clamp(fill, 0.0, 1.0))
    , m_color(color)
    , m_animation(new QVariantAnimation(this))
{
    setFixedHeight(8);
    m_animation->setDuration(700);
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(m_target);
    // Each step of the animation stores the fraction to draw and asks for a repaint; paintEvent
    // itself only reads it.
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_shown = value.toDouble();
        update();
    });
    // With reduced motion the animation never starts, so the final fraction has to be set here or
    // the bar would not reach it.
    if (reduceMotion) {
        m_shown = m_target;
    } else {
        m_animation->start();
    }
}

void RankingBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(kTrack));
    painter.drawRoundedRect(QRectF(rect()), 4, 4);
    // Without this test the minimum width of 8 would draw a dot for a node with no share. For a
    // small share that minimum equals the bar's height: 0.01 of 200 pixels is 2, drawn as a circle
    // of 8.
    if (m_shown > 0) {
        painter.setBrush(QColor::fromRgba(m_color));
        // The fill grows from the start of the line: the right edge right to left.
        const qreal fill = std::max(8.0, width() * m_shown);
        // Right to left, a fill of 50 in a bar of 200 starts at 150.
        const qreal left = layoutDirection() == Qt::RightToLeft ? width() - fill : 0;
        painter.drawRoundedRect(QRectF(left, 0, fill, height()), 4, 4);
    }
}

// m_rows is installed on m_list, so m_list has to be initialised first. The widgets are created
// without a parent and adopted by the layouts and the scroll area in the body.
NodeRankingView::NodeRankingView(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(&container)
    , m_top(container.read(trafficTopNodesProvider))
    , m_motion(rankingMotionPreference(container))
    , m_reset(new QPushButton)
    , m_empty(styledLabel(TextRole::bodyMedium, AppPalette::textMuted))
    , m_scroll(new QScrollArea)
    , m_list(new QWidget)
    , m_rows(new QVBoxLayout(m_list))
{
    setObjectName(QStringLiteral("node-ranking"));
    m_reset->setObjectName(QStringLiteral("reset-node-ranking"));
    m_reset->setProperty("variant", QStringLiteral("text"));
    m_reset->setIcon(AppIcons::icon(QStringLiteral("rotate-ccw"), AppPalette::color(AppPalette::accentLight),
        AppPalette::color(AppPalette::textMuted)));
    m_reset->setCursor(Qt::PointingHandCursor);
    // The returned task is dropped here; a QCoro task runs on without its handle.
    connect(m_reset, &QPushButton::clicked, this, [this] { reset(); });

    m_empty->setObjectName(QStringLiteral("node-ranking-empty"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setWordWrap(true);

    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(8);
    m_list->setAutoFillBackground(false);
    m_scroll->setWidget(m_list);
    // The list follows the width of the viewport, so the rows stretch and shrink with the view.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    m_scroll->viewport()->setAutoFillBackground(false);

    auto *top = new QHBoxLayout;
    top->addStretch(1);
    top->addWidget(m_reset);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addLayout(top);
    // Both widgets have the same stretch, but showItems leaves only one of them visible, and that
    // one gets the whole area.
    column->addWidget(m_empty, 1);
    column->addWidget(m_scroll, 1);

    // With the view as context, Qt drops the connection when the view is destroyed. The signal
    // only reports later changes, so the current ranking is shown by the direct call below.
    connect(m_top.get(), &Notifier::changed, this, [this] { showItems(); });
    retranslate();
    showItems();
}

void NodeRankingView::changeEvent(QEvent *event)
{
    // The texts are looked up with this widget as context, so a move to another parent can change
    // their language as well.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void NodeRankingView::retranslate()
{
    m_reset->setText(vesk::tr(this, QStringLiteral("Reset ranking"), QStringLiteral("重置排行")));
    m_empty->setText(trKey(this, QStringLiteral("traffic.emptyRanking")));
}

void NodeRankingView::updateResetButton()
{
    // There must be something to forget and no reset under way. showItems calls this too, so a
    // ranking change during a reset does not enable the button early.
    m_reset->setEnabled(!m_top->value().empty() && !m_resetting);
}

void NodeRankingView::showItems()
{
    // takeAt hands over the layout item but leaves the widget alive under its parent. The widget
    // is therefore hidden at once, as deleteLater waits for the event loop, and the item is
    // deleted by hand. The closing stretch is an item without a widget.
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->setObjectName(QString()); // only the rows on screen answer to their keys
            widget->deleteLater();
        }
        delete item;
    }
    const std::vector<TrafficUsageItem> &items = m_top->value();
    m_empty->setVisible(items.empty());
    m_scroll->setVisible(!items.empty());
    // The store sorts by bytes, most first, so the first item is the measure for all bars: with 4
    // GB at the top, a node with 1 GB fills 0.25. The later test for 0 avoids a division by zero.
    const qint64 largest = items.empty() ? 0 : items.front().bytes;
    const QFont mono = AppTheme::makeFont(AppTheme::monoFamilies(), 12, QFont::Medium);
    for (std::size_t i = 0; i < items.size() && i < std::size_t(kShownRows); ++i) {
        const TrafficUsageItem &item = items[i];
        auto *row = new QWidget;
        row->setObjectName(QStringLiteral("node-ranking-") + item.name.trimmed().toLower());
        auto *rank = styledLabel(TextRole::bodyLarge, AppPalette::textSecondary);
        rank->setObjectName(QStringLiteral("node-ranking-rank"));
        rank->setText(QString::number(i + 1));
        rank->setFixedWidth(28);
        auto *name = new OverflowTooltipText(item.name);
        name->setObjectName(QStringLiteral("node-ranking-name"));
        name->setFont(AppTheme::dark().textStyle(TextRole::bodyLarge).font);
        name->setColor(AppPalette::color(AppPalette::textPrimary));
        const double fill = largest > 0 ? double(item.bytes) / double(largest) : 0.0;
        // Rows are rebuilt on every change, so the bars grow from zero again each time and a
        // changed motion setting takes effect with the next rebuild. The eleventh row takes the
        // first colour again.
        auto *bar = new RankingBar(fill, kRankColours[i % kRankColours.size()], m_motion && m_motion->reduceMotion());
        bar->setObjectName(QStringLiteral("node-ranking-bar"));
        auto *bytes = styledLabel(TextRole::bodyMedium, AppPalette::textPrimary);
        bytes->setObjectName(QStringLiteral("node-ranking-bytes"));
        bytes->setFont(mono);
        bytes->setText(TrafficStats::formatBytes(item.bytes));
        bytes->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // This has to follow the font and the text, as the size hint depends on both. It keeps the
        // figure whole and leaves the name to give way in a narrow view.
        bytes->setMinimumWidth(bytes->sizeHint().width());

        auto *nameLine = new QHBoxLayout;
        nameLine->setSpacing(8);
        nameLine->addWidget(new CountryFlag(item.country, 20), 0, Qt::AlignVCenter);
        nameLine->addWidget(name, 1);
        auto *middle = new QVBoxLayout;
        middle->setSpacing(6);
        middle->addLayout(nameLine);
        middle->addWidget(bar);
        // Installed on the row, this layout makes the row the parent of everything in it, so
        // deleting the row removes its contents too.
        auto *line = new QHBoxLayout(row);
        setSideMargins(line, row, 0, 0, 4, 0); // clear of the scroll bar, on its side
        line->setSpacing(12);
        line->addWidget(rank, 0, Qt::AlignVCenter);
        line->addLayout(middle, 1);
        line->addWidget(bytes, 0, Qt::AlignVCenter);
        m_rows->addWidget(row);
    }
    // Keeps a short list at the top instead of spreading the rows over the height.
    m_rows->addStretch(1);
    updateResetButton();
}

QCoro::Task<> NodeRankingView::reset()
{
    // The pointer turns null when the view is destroyed. After a co_await, members may only be
    // reached through it, since `this` may be gone.
    const QPointer<NodeRankingView> self(this);
    ConfirmDialogTexts texts;
    texts.title = trKey(this, QStringLiteral("traffic.resetRanking"));
    texts.message = trKey(this, QStringLiteral("traffic.resetRankingDescription"));
    texts.cancelLabel = vesk::tr(this, QStringLiteral("Cancel"), QStringLiteral("取消"));
    texts.confirmLabel = vesk::tr(this, QStringLiteral("Reset ranking"), QStringLiteral("重置排行"));
    const bool confirmed = co_await showConfirmDialog(this, texts);
    // The view may have been closed or hidden while the dialog was open. The pointer is tested
    // before anything is read through it, and the container before it is used.
    if (!confirmed || !self || !self->isVisible() || !self->m_container || self->m_container->isDisposed()) {
        co_return;
    }
    self->m_resetting = true;
    self->updateResetButton();
    try {
        // Raises the revision, so the ranking, the trend and the page's summary are read again.
        co_await resetTrafficNodeRanking(*self->m_container);
    } catch (...) {
        // The text is taken inside the handler, the only place where current_exception gives the
        // failure.
        const QString message = errorText(std::current_exception());
        if (self) {
            showSnackBar(self, message);
        }
    }
    // Success and failure both arrive here, so the flag is cleared either way; the button still
    // stays disabled when the ranking is empty.
    if (self) {
        self->m_resetting = false;
        self->updateResetButton();
    }
}

} // namespace vesk
