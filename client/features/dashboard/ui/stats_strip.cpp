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
    const QFont labelBase = AppTheme::makeFont(AppTheme::fontFamilies(), 11, QFont::Medium);
    const QFont valueBase = AppTheme::makeFont(AppTheme::monoFamilies(), 18, QFont::Bold);
    const QFont unitBase = AppTheme::makeFont(AppTheme::fontFamilies(), 11, QFont::Medium);
    const qreal cellWidth = width() / qreal(count);
    for (int i = 0; i < count; ++i) {
        const StatMetric &metric = m_metrics[std::size_t(i)];
        // Right to left the first figure sits at the right end.
        const int slot = rtl ? count - 1 - i : i;
        const QRectF cell(slot * cellWidth, 0, cellWidth, height());
        if (slot > 0) {
            painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
            painter.drawLine(QPointF(cell.left(), 14), QPointF(cell.left(), height() - 14));
        }
        const QRectF inner = cell.adjusted(10, 10, -10, -8);
        // A long label (German, Arabic) steps down to 9 pixels before it is cut.
        QFont labelFont = labelBase;
        while (labelFont.pixelSize() > 9 && QFontMetricsF(labelFont).horizontalAdvance(metric.label) > inner.width()) {
            labelFont.setPixelSize(labelFont.pixelSize() - 1);
        }
        painter.setFont(labelFont);
        painter.setPen(AppPalette::color(AppPalette::textSecondary));
        const QString label = QFontMetricsF(labelFont).elidedText(metric.label, Qt::ElideRight, inner.width());
        painter.drawText(QRectF(inner.left(), inner.top(), inner.width(), 16),
            (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter, label);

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
        painter.setFont(valueFont);
        painter.setPen(metric.valueColor);
        painter.drawText(QPointF(x, baseline), metric.value);
        painter.setFont(unitFont);
        painter.setPen(AppPalette::color(AppPalette::textSecondary));
        painter.drawText(QPointF(x + valueWidth, baseline), unitText);
    }
}

} // namespace vesk::dashboard
