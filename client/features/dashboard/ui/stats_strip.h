#pragma once

#include <QColor>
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

// The strip of four live figures laid over the map ("dashboard-stats"): latency, download and upload
// rate, and this month's traffic, from the dashboard view model; 64 px high, the width its parent gives.
// GUI thread only.
class Stats2x2 : public QWidget {
    Q_OBJECT
public:
    explicit Stats2x2(ProviderContainer &container, QWidget *parent = nullptr);

    const std::vector<StatMetric> &metrics() const { return m_metrics; }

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
