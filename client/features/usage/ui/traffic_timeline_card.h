#pragma once

#include "client/features/usage/traffic_providers.h"

#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QVariantAnimation;

namespace vesk {

class MotionPreference;
class ProviderContainer;

// The bar chart of the trend card ("traffic-timeline-chart"). Its bars grow from empty after the first frame
// and move from old to new heights on every new timeline, over 700 ms with an ease-out cubic curve (at once
// when the platform asks for reduced motion). Pointing
// at a bar shows its day, download and upload. GUI thread only.
class TrafficTimelineChart : public QWidget {
    Q_OBJECT
public:
    static constexpr int kAnimationMs = 700;

    explicit TrafficTimelineChart(QWidget *parent = nullptr);

    void setTimeline(const TrafficTimeline &timeline);
    const TrafficTimeline &timeline() const { return m_timeline; }
    // The bars as drawn now (moving while the animation runs).
    const std::vector<TrafficTimelinePoint> &shownPoints() const { return m_shown; }
    bool hasEntered() const { return m_entered; }
    bool isAnimating() const;
    // The bars stand at the timeline's heights: grown in after the first frame, and no change under way.
    bool isSettled() const { return m_entered && !isAnimating(); }
    // With reduced motion the bars stand at full height from the first frame and change at once.
    void setReduceMotion(bool reduceMotion);
    bool reducesMotion() const { return m_reduceMotion; }
    // The tooltip of the bar under `pos`, empty elsewhere.
    QString tooltipAt(const QPoint &pos) const;

Q_SIGNALS:
    // The bars have come to rest at the timeline's heights (isSettled turned true).
    void settled();

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    void animateTo(const std::vector<TrafficTimelinePoint> &target);

    TrafficTimeline m_timeline;
    std::vector<TrafficTimelinePoint> m_from;
    std::vector<TrafficTimelinePoint> m_shown;
    bool m_entered = false;
    bool m_entering = false; // the first frame is drawn, the growth is about to start
    bool m_reduceMotion = false;
    QVariantAnimation *m_animation;
};

// The proxy trend of the last seven days ("traffic-timeline-card"): peak, average and total over the bar
// chart and its legend, following trafficTimelineProvider. GUI thread only.
class TrafficTimelineCard : public QWidget {
    Q_OBJECT
public:
    explicit TrafficTimelineCard(ProviderContainer &container, QWidget *parent = nullptr);

    TrafficTimelineChart *chart() const { return m_chart; }
    // Texts in the language in force for the card.
    void retranslate();

protected:
    void changeEvent(QEvent *event) override;

private:
    void showTimeline();

    std::shared_ptr<TrafficTimelineNotifier> m_timeline;
    std::shared_ptr<MotionPreference> m_motion; // null when the platform's preference cannot be had
    QLabel *m_peakLabel;
    QLabel *m_peak;
    QLabel *m_averageLabel;
    QLabel *m_average;
    QLabel *m_totalLabel;
    QLabel *m_total;
    TrafficTimelineChart *m_chart;
    QLabel *m_downloadLegend;
    QLabel *m_uploadLegend;
};

} // namespace vesk
