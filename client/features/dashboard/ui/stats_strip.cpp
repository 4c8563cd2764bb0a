#include "client/features/dashboard/ui/stats_strip.h"

#include "client/core/state/provider_container.h"
#include "client/features/dashboard/state/dashboard_providers.h"
#include "client/features/dashboard/ui/dashboard_format.h"
#include "client/features/dashboard/ui/panel_paint.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace vesk::dashboard {

Stats2x2::Stats2x2(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(&container)
{
    setObjectName(QStringLiteral("dashboard-stats"));
    setFixedHeight(kHeight);
    setAttribute(Qt::WA_TranslucentBackground);
    connect(container.read(dashboardVmProvider).get(), &Notifier::changed, this, [this] { rebuild(); });
    rebuild();
}

void Stats2x2::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        rebuild();
    }
    QWidget::changeEvent(event);
}

void Stats2x2::rebuild()
{
    if (m_container->isDisposed()) {
        return;
    }
    const DashboardVm &vm = m_container->read(dashboardVmProvider)->value();
    const QColor normal = AppPalette::color(AppPalette::textPrimary);
    const RateText down = rateText(vm.traffic.down);
    const RateText up = rateText(vm.traffic.up);
    m_metrics = {
        { vesk::tr(this, QStringLiteral("Latency"), QStringLiteral("延迟")),
            vm.latencyMs > 0 ? QString::number(vm.latencyMs) : QStringLiteral("—"), QStringLiteral("ms"),
            AppPalette::color(latencyColor(vm.latencyMs)) },
        { vesk::tr(this, QStringLiteral("Download"), QStringLiteral("下载速率")), down.value, down.unit, normal },
        { vesk::tr(this, QStringLiteral("Upload"), QStringLiteral("上行速率")), up.value, up.unit, normal },
        { vesk::tr(this, QStringLiteral("This month"), QStringLiteral("本月流量")), gbValue(vm.monthTotal),
            QStringLiteral("GB"), normal },
    };
    update();
}

namespace {

QFont labelBaseFont()
{
    return AppTheme::makeFont(AppTheme::fontFamilies(), 11, QFont::Medium);
}

QFont valueBaseFont()
{
    return AppTheme::makeFont(AppTheme::monoFamilies(), 18, QFont::Bold);
}

QFont unitBaseFont()
{
    return AppTheme::makeFont(AppTheme::fontFamilies(), 11, QFont::Medium);
}

constexpr qreal kCellPadding = 10;

// The widths of cells that need at least `needs` out of `total`: equal shares, raised to the need where a cell
// needs more than its share, the others sharing what is left. When even the needs do not fit, each cell gets the
// part of `total` its need bears to all needs.
std::vector<qreal> shareWidths(const std::vector<qreal> &needs, qreal total)
{
    std::vector<qreal> widths(needs.size(), 0);
    qreal needed = 0;
    for (const qreal need : needs) {
        needed += need;
    }
    if (needs.empty()) {
        return widths;
    }
    if (needed > total) {
        for (std::size_t i = 0; i < needs.size(); ++i) {
            widths[i] = needed > 0 ? total * needs[i] / needed : total / qreal(needs.size());
        }
        return widths;
    }
    std::vector<bool> fixed(needs.size(), false);
    qreal left = total;
    std::size_t open = needs.size();
    bool changed = true;
    while (changed && open > 0) {
        changed = false;
        const qreal share = left / qreal(open);
        for (std::size_t i = 0; i < needs.size(); ++i) {
            if (!fixed[i] && needs[i] > share) {
                fixed[i] = true;
                widths[i] = needs[i];
                left -= needs[i];
                --open;
                changed = true;
            }
        }
    }
    for (std::size_t i = 0; i < needs.size(); ++i) {
        if (!fixed[i]) {
            widths[i] = left / qreal(open);
        }
    }
    return widths;
}

} // namespace

std::vector<StatCellBox> Stats2x2::cellBoxes() const
{
    const int count = int(m_metrics.size());
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const QFont labelBase = labelBaseFont();
    const QFont valueBase = valueBaseFont();
    const QFont unitBase = unitBaseFont();
    std::vector<qreal> needs;
    for (const StatMetric &metric : m_metrics) {
        // A cell needs its label and its figure at their own sizes: a longer figure ("431.0 KB/s") takes room
        // from the shorter ones rather than being drawn smaller than its neighbours.
        const qreal label = QFontMetricsF(labelBase).horizontalAdvance(metric.label);
        const qreal figure = QFontMetricsF(valueBase).horizontalAdvance(metric.value)
            + QFontMetricsF(unitBase).horizontalAdvance(QStringLiteral(" ") + metric.unit);
        needs.push_back(std::ceil(std::max(label, figure)) + 1 + 2 * kCellPadding);
    }
    const std::vector<qreal> widths = shareWidths(needs, width());
    std::vector<StatCellBox> boxes;
    qreal x = 0;
    for (int i = 0; i < count; ++i) {
        // Right to left the first figure sits at the right end.
        const qreal w = widths[std::size_t(i)];
        const QRectF cell(rtl ? width() - x - w : x, 0, w, height());
        x += w;
        const QRectF inner = cell.adjusted(kCellPadding, 10, -kCellPadding, -8);
        // Only a label that its cell cannot hold even so (a very narrow strip) steps down to 9 pixels, and is cut
        // after that.
        QFont labelFont = labelBase;
        const QString &label = m_metrics[std::size_t(i)].label;
        while (labelFont.pixelSize() > 9 && QFontMetricsF(labelFont).horizontalAdvance(label) > inner.width()) {
            labelFont.setPixelSize(labelFont.pixelSize() - 1);
        }
        boxes.push_back({ cell, QRectF(inner.left(), inner.top(), inner.width(), 16), labelFont });
    }
    return boxes;
}

void Stats2x2::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintOverlayPanel(painter, QRectF(rect()));
    const int count = int(m_metrics.size());
    if (count == 0) {
        return;
    }
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const QFont valueBase = valueBaseFont();
    const QFont unitBase = unitBaseFont();
    const std::vector<StatCellBox> boxes = cellBoxes();
    for (int i = 0; i < count; ++i) {
        const StatMetric &metric = m_metrics[std::size_t(i)];
        const StatCellBox &box = boxes[std::size_t(i)];
        const QRectF cell = box.cell;
        // A divider between neighbours: at the cell's leading edge, except for the first figure.
        if (i > 0) {
            const qreal edge = rtl ? cell.right() : cell.left();
            painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
            painter.drawLine(QPointF(edge, 14), QPointF(edge, height() - 14));
        }
        const QRectF inner = cell.adjusted(kCellPadding, 10, -kCellPadding, -8);
        painter.setFont(box.labelFont);
        painter.setPen(AppPalette::color(AppPalette::textSecondary));
        const QString label = QFontMetricsF(box.labelFont).elidedText(metric.label, Qt::ElideRight, box.label.width());
        painter.drawText(box.label, (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter, label);

        // Value and unit share one baseline and shrink together, never cut.
        const QString unitText = QStringLiteral(" ") + metric.unit;
        const qreal natural = QFontMetricsF(valueBase).horizontalAdvance(metric.value)
            + QFontMetricsF(unitBase).horizontalAdvance(unitText);
        const qreal scale = natural > inner.width() && natural > 0 ? inner.width() / natural : 1.0;
        QFont valueFont = valueBase;
        valueFont.setPixelSize(std::max(6, int(18 * scale)));
        QFont unitFont = unitBase;
        unitFont.setPixelSize(std::max(5, int(11 * scale)));
        const qreal baseline = inner.bottom() - 4;
        const qreal valueWidth = QFontMetricsF(valueFont).horizontalAdvance(metric.value);
        const qreal unitWidth = QFontMetricsF(unitFont).horizontalAdvance(unitText);
        // The figure reads left to right in every language; right to left it stands at the cell's right end.
        const qreal x = rtl ? inner.right() - valueWidth - unitWidth : inner.left();
        // So also the blank before the unit: a right-to-left painter would move it to the far end.
        painter.setLayoutDirection(Qt::LeftToRight);
        painter.setFont(valueFont);
        painter.setPen(metric.valueColor);
        painter.drawText(QPointF(x, baseline), metric.value);
        painter.setFont(unitFont);
        painter.setPen(AppPalette::color(AppPalette::textSecondary));
        painter.drawText(QPointF(x + valueWidth, baseline), unitText);
        painter.setLayoutDirection(layoutDirection());
    }
}

} // namespace vesk::dashboard
