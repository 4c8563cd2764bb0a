#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <vector>

namespace vesk {
class ProviderContainer;
}

namespace vesk::dashboard {

// One figure of the statistics strip.
struct StatMetric {
    QString label;
    QString value;
    QString unit;
    QColor valueColor;
};

// Where one figure is painted, in the strip's coordinates: its cell, the box and font of its label, and the
// room and fonts of its value and unit.
struct StatCellBox {
    QRectF cell;
    QRectF label;
    QFont labelFont;
    QRectF figure;
    QFont valueFont;
    QFont unitFont;
};

// The strip of four live figures laid over the map ("dashboard-stats"): latency, download and upload
// rate, and this month's traffic, from the dashboard view model; 64 px high, the width its parent gives.
// GUI thread only.
class Stats2x2 : public QWidget {
    Q_OBJECT
public:
    explicit Stats2x2(ProviderContainer &container, QWidget *parent = nullptr);

    const std::vector<StatMetric> &metrics() const { return m_metrics; }
    // The cells in the order of metrics(), at the strip's width. The cells share the width equally unless a
    // label or a figure needs more: then its cell takes what it needs and the others share the rest. When the
    // strip cannot hold every figure at its own size, all figures are set at one smaller size, the largest at
    // which they and the labels fit (a figure never shrinks alone beside larger ones).
    std::vector<StatCellBox> cellBoxes() const;

    static constexpr int kHeight = 64;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void rebuild();

    ProviderContainer *m_container;
    std::vector<StatMetric> m_metrics;
};

} // namespace vesk::dashboard
