/*
 * Shows the last minute of direct and proxied traffic, either as a titled chart with a legend or
 * as one compact row of figures. New samples enter through setData, which keeps the old, the
 * target and the drawn state apart; the animation then moves the drawn state towards the target
 * through step, and each step asks for a repaint. Painting reads that drawn state for the curves,
 * while the compact figures come straight from the target. Right-to-left layouts reuse the
 * left-to-right geometry, mirrored when it is drawn.
 */
#include "client/features/dashboard/ui/traffic_chart.h"

#include "client/features/dashboard/ui/panel_paint.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QFontMetricsF>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

namespace vesk::dashboard {

namespace {

constexpr int kChartPadding = 10;
constexpr int kTitleHeight = 16;
constexpr int kLegendHeight = 14;

// Moves each sample the fraction t of the way, so 2 going to 4 at t = 0.25 gives 2.5. Lists of
// different lengths have no sample-to-sample pairing, so the new list is taken at once.
std::vector<double> blend(const std::vector<double> &from, const std::vector<double> &to, double t)
{
    if (from.size() != to.size()) {
        return to;
    }
    std::vector<double> out(to.size());
    for (std::size_t i = 0; i < to.size(); ++i) {
        out[i] = from[i] + (to[i] - from[i]) * t;
    }
    return out;
}

double lastOf(const std::vector<double> &values)
{
    return values.empty() ? 0.0 : values.back();
}

} // namespace

TrafficChart24h::TrafficChart24h(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("dashboard-traffic-chart"));
    setAttribute(Qt::WA_TranslucentBackground);
    m_animation.setStartValue(0.0);
    m_animation.setEndValue(1.0);
    m_animation.setDuration(150);
    m_animation.setEasingCurve(QEasingCurve::Linear);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) { step(v.toDouble()); });
}

void TrafficChart24h::setData(
    std::vector<double> direct, std::vector<double> proxy, QString peakLabel, QString averageLabel, bool compact)
{
    // Unchanged samples must not restart the animation. The labels and the form are still taken
    // over, because they can change on their own.
    const bool same = m_hasData && direct == m_target.direct && proxy == m_target.proxy;
    m_peak = std::move(peakLabel);
    m_average = std::move(averageLabel);
    m_compact = compact;
    if (!same) {
        // Starting from what is drawn now avoids a jump when new samples arrive in the middle of
        // an animation. The first set has nothing to start from and so starts from itself. This
        // line copies both lists and must stay before the one that moves them away.
        m_from = m_hasData ? m_shown : TrafficChartPainter::State { direct, proxy };
        m_target = { std::move(direct), std::move(proxy) };
        if (m_hasData && !compact) {
            // A running animation ignores start(), so it has to be stopped before it can begin
            // again at 0.
            m_animation.stop();
            m_animation.start();
        } else {
            m_shown = m_target;
        }
        m_hasData = true;
    }
    update();
}

void TrafficChart24h::step(double t)
{
    m_shown = { blend(m_from.direct, m_target.direct, t), blend(m_from.proxy, m_target.proxy, t) };
    update();
}

QString TrafficChart24h::titleText() const
{
    return m_compact ? vesk::tr(this, QStringLiteral("Traffic"), QStringLiteral("实时流量"))
                     : vesk::tr(this, QStringLiteral("Live traffic (last 60 seconds)"), QStringLiteral("实时流量（最近 60 秒）"));
}

QString TrafficChart24h::compactRates() const
{
    // Takes the newest target samples rather than the blended ones, so the figures do not count
    // through values that were never measured. An empty list reads as 0.0.
    return vesk::tr(this, QStringLiteral("Direct"), QStringLiteral("直连")) + QLatin1Char(' ')
        + QString::number(lastOf(m_target.direct), 'f', 1) + QStringLiteral("  ")
        + vesk::tr(this, QStringLiteral("Proxy"), QStringLiteral("代理")) + QLatin1Char(' ')
        + QString::number(lastOf(m_target.proxy), 'f', 1) + QStringLiteral(" MB/s");
}

QString TrafficChart24h::hoverText() const
{
    const QString figures = vesk::tr(this, QStringLiteral("Peak"), QStringLiteral("峰值")) + QLatin1Char(' ') + m_peak
        + QStringLiteral(" · ") + vesk::tr(this, QStringLiteral("Average"), QStringLiteral("平均")) + QLatin1Char(' ')
        + m_average;
    if (!m_compact) {
        return figures;
    }
    return vesk::tr(this, QStringLiteral("Live traffic (last 60 seconds)"), QStringLiteral("实时流量（最近 60 秒）"))
        + QStringLiteral(" · ") + figures;
}

QRectF TrafficChart24h::titleRect() const
{
    // The compact row has no separate title line, so the whole widget answers to the tooltip.
    if (m_compact) {
        return QRectF(rect());
    }
    return QRectF(kChartPadding, kChartPadding - 2, width() - 2 * kChartPadding, kTitleHeight);
}

bool TrafficChart24h::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        if (titleRect().contains(help->pos())) {
            QToolTip::showText(help->globalPos(), hoverText(), this);
        } else {
            // Outside the title a tooltip that is still open is closed. The event counts as
            // handled either way, so the base class does not show a tooltip of its own.
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
    return QWidget::event(event);
}

void TrafficChart24h::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintOverlayPanel(painter, QRectF(rect()));
    const QFont titleFont = AppTheme::makeFont(AppTheme::fontFamilies(), 11, QFont::DemiBold);
    const QColor primary = AppPalette::color(AppPalette::textPrimary);
    const Qt::LayoutDirection direction = layoutDirection();
    const bool rtl = direction == Qt::RightToLeft;
    // Boxes are laid out left to right and then mirrored across the chart for a right-to-left reader.
    const auto placed = [this, rtl](const QRectF &box) {
        // In a chart 300 wide, a box from 10 to 60 moves to 240 to 290: the distance to the left
        // edge becomes the distance to the right edge.
        return rtl ? QRectF(width() - box.right(), box.top(), box.width(), box.height()) : box;
    };
    // Without AlignAbsolute Qt would swap left and right once more for a right-to-left widget and
    // undo the choice made here.
    const Qt::Alignment lead = Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft);
    const Qt::Alignment trail = Qt::AlignAbsolute | (rtl ? Qt::AlignLeft : Qt::AlignRight);
    if (m_compact) {
        const QRectF row = QRectF(rect()).adjusted(kChartPadding, 0, -kChartPadding, 0);
        const QFont ratesBase = AppTheme::makeFont(AppTheme::monoFamilies(), 11, QFont::Medium);
        const QString rates = compactRates();
        const qreal natural = QFontMetricsF(ratesBase).horizontalAdvance(rates);
        const qreal room = std::max<qreal>(row.width() * 0.7, 1);
        QFont ratesFont = ratesBase;
        if (natural > room) {
            // The rates may take 70 % of the row; wider text gets a proportionally smaller font,
            // but not below 6 px. With 200 px of text and 140 px of room, 11 * 140 / 200 = 7.7
            // gives 7 px.
            ratesFont.setPixelSize(std::max(6, int(11 * room / natural)));
        }
        const qreal ratesWidth = std::min(natural, room);
        painter.setFont(ratesFont);
        painter.setPen(AppPalette::color(AppPalette::textSecondary));
        painter.drawText(placed(QRectF(row.right() - ratesWidth, row.top(), ratesWidth, row.height())),
            trail | Qt::AlignVCenter, rates);
        painter.setFont(titleFont);
        painter.setPen(primary);
        // The title gets what the rates leave, less a gap of 8 px, and is elided to fit.
        const qreal titleRoom = row.width() - ratesWidth - 8;
        painter.drawText(placed(QRectF(row.left(), row.top(), titleRoom, row.height())), lead | Qt::AlignVCenter,
            QFontMetricsF(titleFont).elidedText(titleText(), Qt::ElideRight, titleRoom));
        return;
    }
    const QRectF title = titleRect();
    painter.setFont(titleFont);
    painter.setPen(primary);
    painter.drawText(title, lead | Qt::AlignVCenter,
        QFontMetricsF(titleFont).elidedText(titleText(), Qt::ElideRight, title.width()));

    // The title ends at 24, so the chart starts at 28. In a widget 160 high its height is 106 and
    // it ends at 134, which is 4 px above the legend at 138. A change to the legend's position has
    // to be matched here.
    const QRectF chart(kChartPadding, title.bottom() + 4, width() - 2 * kChartPadding,
        height() - title.bottom() - 4 - kLegendHeight - 6 - kChartPadding + 4);
    TrafficChartPainter::paint(painter, chart, m_shown, direction);

    const QFont legendFont = AppTheme::makeFont(AppTheme::fontFamilies(), 10, QFont::Medium);
    painter.setFont(legendFont);
    qreal x = kChartPadding;
    const qreal y = height() - kChartPadding + 2 - kLegendHeight;
    for (const auto &[color, label] : { std::pair { AppPalette::accent, vesk::tr(this, QStringLiteral("Direct"), QStringLiteral("直连")) },
             std::pair { AppPalette::success, vesk::tr(this, QStringLiteral("Proxy"), QStringLiteral("代理")) } }) {
        // x advances as if the legend ran left to right, and `placed` mirrors each box on its own.
        // Each entry is a 10 px stroke at half the text height, with its label 14 px from the
        // stroke's start.
        painter.fillRect(placed(QRectF(x, y + kLegendHeight / 2.0 - 1, 10, 2)), AppPalette::color(color));
        x += 14;
        painter.setPen(AppPalette::color(color));
        const qreal w = QFontMetricsF(legendFont).horizontalAdvance(label);
        painter.drawText(placed(QRectF(x, y, w + 1, kLegendHeight)), lead | Qt::AlignVCenter, label);
        x += w + 12;
    }
}

} // namespace vesk::dashboard
