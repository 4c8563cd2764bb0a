#pragma once

#include "client/features/usage/traffic_providers.h"

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QVariantAnimation;

namespace vesk {

class MotionPreference;
class ProviderContainer;

// One bar of the ranking: its fill grows from 0 to the share of the first item's bytes over 700 ms, or
// stands there at once with reduced motion.
class RankingBar : public QWidget {
    Q_OBJECT
public:
    RankingBar(double fill, QRgb color, bool reduceMotion, QWidget *parent = nullptr);
    double targetFill() const { return m_target; }
    double shownFill() const { return m_shown; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_target;
    double m_shown = 0;
    QRgb m_color;
    QVariantAnimation *m_animation;
};

// The nodes that carried the most proxy traffic this month ("node-ranking"): the first ten of
// trafficTopNodesProvider, each row "node-ranking-<name trimmed, lower-cased>" with rank, flag, name, bar and
// bytes, or the empty text ("node-ranking-empty"). "reset-node-ranking" asks first, then forgets the ranking
// through the usage store and has every figure read again. GUI thread only.
class NodeRankingView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kShownRows = 10;

    explicit NodeRankingView(ProviderContainer &container, QWidget *parent = nullptr);

    bool isResetting() const { return m_resetting; }
    // Texts in the language in force for the view.
    void retranslate();

protected:
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<> reset();
    void showItems();
    void updateResetButton();

    QPointer<ProviderContainer> m_container;
    std::shared_ptr<TrafficTopNodesNotifier> m_top;
    std::shared_ptr<MotionPreference> m_motion; // null when the platform's preference cannot be had
    bool m_resetting = false;
    QPushButton *m_reset;
    QLabel *m_empty;
    QScrollArea *m_scroll;
    QWidget *m_list;
    QVBoxLayout *m_rows;
};

} // namespace vesk
