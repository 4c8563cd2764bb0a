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

// A cell's text keeps this far from the strip's edge, and from the divider between two cells.
constexpr qreal kOuterPadding = 10;
constexpr qreal kInnerPadding = 6;
constexpr int kValueSize = 18;
constexpr int kSmallestValueSize = 10;

QFont valueFontAt(int size)
{
    QFont font = valueBaseFont();
    font.setPixelSize(size);
    return font;
}

// The unit keeps its proportion to the value: 11 beside 18.
QFont unitFontAt(int valueSize)
{
    QFont font = unitBaseFont();
    font.setPixelSize(std::max(5, 11 * valueSize / kValueSize));
    return font;
}

qreal figureWidth(const StatMetric &metric, int valueSize)
{
    return QFontMetricsF(valueFontAt(valueSize)).horizontalAdvance(metric.value)
        + QFontMetricsF(unitFontAt(valueSize)).horizontalAdvance(QStringLiteral(" ") + metric.unit);
}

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
    // A cell needs its label at its own size and its figure at the size all figures share: a longer figure
    // ("431.0 KB/s") takes room from the shorter ones, and when the strip cannot hold them all at full size,
    // every figure steps down together, to the largest size at which they all fit beside whole labels.
    // The padding of cell i at its start and end, in reading order.
    const auto padding = [count](int i) {
        return std::pair<qreal, qreal>(
            i == 0 ? kOuterPadding : kInnerPadding, i == count - 1 ? kOuterPadding : kInnerPadding);
    };
    const auto needsAt = [&](int valueSize) {
        std::vector<qreal> needs;
        for (int i = 0; i < count; ++i) {
            const StatMetric &metric = m_metrics[std::size_t(i)];
            const qreal label = QFontMetricsF(labelBase).horizontalAdvance(metric.label);
            const auto [start, end] = padding(i);
            needs.push_back(std::ceil(std::max(label, figureWidth(metric, valueSize))) + 1 + start + end);
        }
        return needs;
    };
    const auto total = [](const std::vector<qreal> &needs) {
        qreal sum = 0;
        for (const qreal need : needs) {
            sum += need;
        }
        return sum;
    };
    int valueSize = kValueSize;
    while (valueSize > kSmallestValueSize && total(needsAt(valueSize)) > width()) {
        --valueSize;
    }
    const std::vector<qreal> widths = shareWidths(needsAt(valueSize), width());
    std::vector<StatCellBox> boxes;
    qreal x = 0;
    for (int i = 0; i < count; ++i) {
        // Right to left the first figure sits at the right end.
        const qreal w = widths[std::size_t(i)];
        const QRectF cell(rtl ? width() - x - w : x, 0, w, height());
        x += w;
        const auto [start, end] = padding(i);
        const QRectF inner = rtl ? cell.adjusted(end, 10, -start, -8) : cell.adjusted(start, 10, -end, -8);
        // Only a label that its cell cannot hold even so (a very narrow strip) steps down to 9 pixels, and is cut
        // after that.
        QFont labelFont = labelBase;
        const StatMetric &metric = m_metrics[std::size_t(i)];
        while (labelFont.pixelSize() > 9 && QFontMetricsF(labelFont).horizontalAdvance(metric.label) > inner.width()) {
            labelFont.setPixelSize(labelFont.pixelSize() - 1);
        }
        // A figure is never cut: in a strip too narrow even for the smallest shared size it shrinks on its own.
        int size = valueSize;
        while (size > 6 && figureWidth(metric, size) > inner.width()) {
            --size;
        }
        boxes.push_back({ cell, QRectF(inner.left(), inner.top(), inner.width(), 16), labelFont, inner,
            valueFontAt(size), unitFontAt(size) });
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
        painter.setFont(box.labelFont);
        painter.setPen(AppPalette::color(AppPalette::textSecondary));
        const QString label = QFontMetricsF(box.labelFont).elidedText(metric.label, Qt::ElideRight, box.label.width());
        // The label starts at the reading side. The painter of a right-to-left widget would turn a plain
        // alignment around and put it at the far end.
        painter.drawText(
            box.label, Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter, label);

        // Value and unit share one baseline and shrink together, never cut.
        const QString unitText = QStringLiteral(" ") + metric.unit;
        const QFont &valueFont = box.valueFont;
        const QFont &unitFont = box.unitFont;
        const qreal baseline = box.figure.bottom() - 4;
        const qreal valueWidth = QFontMetricsF(valueFont).horizontalAdvance(metric.value);
        const qreal unitWidth = QFontMetricsF(unitFont).horizontalAdvance(unitText);
        // The figure reads left to right in every language; right to left it stands at the cell's right end.
        const qreal x = rtl ? box.figure.right() - valueWidth - unitWidth : box.figure.left();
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
