#pragma once

#include "client/features/dashboard/ui/speed_gauge_painter.h"
#include "client/features/dashboard/ui/speed_test_runner.h"

#include <QColor>
#include <QFont>
#include <QVariantAnimation>
#include <QWidget>

#include <optional>

namespace vesk {
class ProviderContainer;
}

namespace vesk::dashboard {

class IconTextButton;

// The half-circle gauge ("outlet-speed-gauge") with the moving value and the phase below the needle.
class SpeedGauge : public QWidget {
    Q_OBJECT
public:
    explicit SpeedGauge(QWidget *parent = nullptr);
    void setState(const SpeedGaugePainter::State &state, const QString &valueText, const QString &phaseText);
    const SpeedGaugePainter::State &state() const { return m_state; }
    QString valueText() const { return m_valueText; }
    QString phaseText() const { return m_phaseText; }

    // Where the phase text goes at the gauge's size: its box, its font and whether it takes two lines.
    struct PhaseLayout {
        QRectF box;
        QFont font;
        bool twoLines = false;
    };
    PhaseLayout phaseLayout() const;
    // The gauge's drawing box in the widget (the design box scaled to fit).
    QRectF gaugeBox() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    SpeedGaugePainter::State m_state;
    QString m_valueText;
    QString m_phaseText;
};

// One metric of the card: two lines (label, value) when at least 32 px high, else one (symbol and value).
class CompactMetric : public QWidget {
    Q_OBJECT
public:
    CompactMetric(QString symbol, QColor color, QWidget *parent = nullptr);
    void setTexts(const QString &label, const QString &value);
    QString label() const { return m_label; }
    QString value() const { return m_value; }
    bool isTwoLines() const { return height() >= 32; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    QColor m_color;
    QString m_label;
    QString m_value;
};

// The outlet speed test ("outlet-speed-card"): runs the speed-test service through the core's speed-test
// listener, follows it on the gauge and the two metrics, and shows the result or one error text. Its
// result and error live only as long as the card. GUI thread only.
class SpeedTestCard : public QWidget {
    Q_OBJECT
public:
    explicit SpeedTestCard(ProviderContainer &container, QWidget *parent = nullptr);

    void setCompact(bool compact);
    bool isCompact() const { return m_compact; }

    bool isRunning() const { return m_running; }
    const std::optional<SpeedTestProgress> &progress() const { return m_progress; }
    const std::optional<SpeedTestResult> &result() const { return m_result; }
    const std::optional<QString> &error() const { return m_error; }

    // The value the gauge heads for, and its scale.
    double shownValue() const;
    QString titleText() const;
    QString statusText() const;
    bool statusLineShown() const;

    IconTextButton *runButton() const { return m_run; }
    SpeedGauge *gauge() const { return m_gauge; }

    // Starts a run (the run button's action); does nothing while one runs.
    QCoro::Task<> run();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QString phaseLabel() const;
    void refresh();
    void relayout();

    ProviderContainer *m_container;
    bool m_compact = false;
    bool m_running = false;
    std::optional<SpeedTestProgress> m_progress;
    std::optional<SpeedTestResult> m_result;
    std::optional<QString> m_error;
    double m_animatedValue = 0;
    double m_animationTarget = 0;
    QVariantAnimation m_animation;
    SpeedGauge *m_gauge;
    CompactMetric *m_download;
    CompactMetric *m_upload;
    IconTextButton *m_run;
};

} // namespace vesk::dashboard
