#pragma once

#include "client/features/dashboard/ui/traffic_chart_painter.h"

#include <QString>
#include <QVariantAnimation>
#include <QWidget>

#include <vector>

namespace vesk::dashboard {

// The live traffic chart ("dashboard-traffic-chart"): in its full form a title (with the peak and the
// average in its tooltip), the two series and a legend; in its compact form one row with the last direct
// and proxied rates. A new set of samples slides in linearly over 150 ms. It keeps nothing but what it is
// given. GUI thread only.
class TrafficChart24h : public QWidget {
    Q_OBJECT
public:
    explicit TrafficChart24h(QWidget *parent = nullptr);

    void setData(std::vector<double> direct, std::vector<double> proxy, QString peakLabel, QString averageLabel,
        bool compact);

    bool isCompact() const { return m_compact; }
    // The title in the full form, or the left text of the compact row.
    QString titleText() const;
    // The right text of the compact row ("Direct 0.3  Proxy 1.2 MB/s").
    QString compactRates() const;
    // The tooltip the chart shows on hover.
    QString hoverText() const;
    // The samples as drawn now (between the old and the new ones while animating).
    const TrafficChartPainter::State &shownState() const { return m_shown; }
    const TrafficChartPainter::State &targetState() const { return m_target; }
    bool isAnimating() const { return m_animation.state() == QAbstractAnimation::Running; }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    QRectF titleRect() const;
    void step(double t);

    TrafficChartPainter::State m_from;
    TrafficChartPainter::State m_target;
    TrafficChartPainter::State m_shown;
    QString m_peak;
    QString m_average;
    bool m_compact = false;
    bool m_hasData = false;
    QVariantAnimation m_animation;
};

} // namespace vesk::dashboard
