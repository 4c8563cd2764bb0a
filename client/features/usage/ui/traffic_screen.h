#pragma once

#include "client/features/usage/traffic_providers.h"

#include <QString>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>

class QAbstractButton;
class QStackedWidget;

namespace vesk {

class DesktopToolbar;
class NodeRankingView;
class OverflowTooltipText;
class ProviderContainer;
class ToolbarButton;
class TrafficTimelineCard;

// A one-line value that shrinks its font to fit its width rather than being cut. GUI thread only.
class FitText : public QWidget {
    Q_OBJECT
public:
    explicit FitText(QWidget *parent = nullptr);
    QString text() const { return m_text; }
    void setText(const QString &text);
    void setColor(const QColor &color);
    // The font as drawn at the current width.
    QFont fittedFont() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    QColor m_color;
};

// The page at "/traffic" ("page-traffic"): this month's, all-time and today's usage in four cards, the note on
// what they count, the unclassified-history line when there is any ("traffic-legacy-usage"), and a panel
// with the seven-day proxy trend and the node ranking ("traffic-tab-trend", "traffic-tab-ranking"). Refresh
// ("traffic-refresh") has every figure read again. Writes nothing itself. GUI thread only.
class TrafficScreen : public QWidget {
    Q_OBJECT
public:
    explicit TrafficScreen(ProviderContainer &container, QWidget *parent = nullptr);

    TrafficTimelineCard *timelineCard() const { return m_timeline; }
    NodeRankingView *rankingView() const { return m_ranking; }

    int currentTab() const;

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void retranslate();
    void showSummary();
    void selectTab(int index);

    std::shared_ptr<ValueNotifier<qint64>> m_revision;
    std::shared_ptr<TrafficSummaryNotifier> m_summary;
    DesktopToolbar *m_toolbar;
    ToolbarButton *m_refresh;
    std::array<OverflowTooltipText *, 4> m_cardTitles {};
    std::array<QWidget *, 4> m_rowLabels {}; // local / proxy labels of the first two cards
    FitText *m_monthDirect;
    FitText *m_monthProxy;
    FitText *m_totalDirect;
    FitText *m_totalProxy;
    FitText *m_todayDown;
    FitText *m_todayUp;
    OverflowTooltipText *m_scope;
    OverflowTooltipText *m_legacy;
    std::array<QAbstractButton *, 2> m_tabs {};
    QStackedWidget *m_pages;
    std::optional<QPointF> m_swipeStart; // where a press on the tab content began
    TrafficTimelineCard *m_timeline;
    NodeRankingView *m_ranking;
};

} // namespace vesk
