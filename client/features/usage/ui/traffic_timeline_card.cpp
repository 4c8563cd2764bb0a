/*
 * Draws a traffic timeline as an animated chart, with peak, average and total above it and a
 * legend below. The card listens to the timeline notifier, writes the three figures and hands the
 * points to the chart. The chart keeps the target in m_timeline, the values on screen in m_shown
 * and the start of a move in m_from. Its first paint sets off the growth from zero, and later
 * timelines move on from what is shown. With reduced motion it goes straight to the target.
 */
#include "client/features/usage/ui/traffic_timeline_card.h"

#include "client/core/state/provider_container.h"
#include "client/features/usage/ui/traffic_timeline_painter.h"
#include "client/platform/motion_preference.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QEasingCurve>
#include <QEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace vesk {

namespace {

QLabel *styledLabel(const QString &key, TextRole role, QRgb color)
{
    auto *label = new QLabel;
    label->setObjectName(key);
    label->setFont(AppTheme::dark().textStyle(role).font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, AppPalette::color(color));
    label->setPalette(palette);
    return label;
}

// A 10-pixel square of a legend colour.
class LegendSwatch : public QWidget {
public:
    explicit LegendSwatch(QRgb color)
        : m_color(color)
    {
        setFixedSize(10, 10);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(m_color));
        painter.drawRoundedRect(rect(), 2, 2);
    }

private:
    QRgb m_color;
};

// A failure to get the preference must not stop the card from being built, so any exception
// becomes null, and the card checks for that before use.
std::shared_ptr<MotionPreference> readMotionPreference(ProviderContainer &container)
{
    try {
        return container.read(motionPreferenceProvider);
    } catch (...) {
        return nullptr; // without the platform's answer the bars animate
    }
}

// Keeps the number of points and their days and clears only the amounts, so the growth starts from
// the same days with flat bars.
std::vector<TrafficTimelinePoint> zeroed(const std::vector<TrafficTimelinePoint> &points)
{
    std::vector<TrafficTimelinePoint> flat = points;
    for (TrafficTimelinePoint &point : flat) {
        point.upGb = 0;
        point.downGb = 0;
    }
    return flat;
}

} // namespace

TrafficTimelineChart::TrafficTimelineChart(QWidget *parent)
    : QWidget(parent)
    , m_animation(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("traffic-timeline-chart"));
    setMouseTracking(true);
    setMinimumHeight(120);
    m_animation->setDuration(kAnimationMs);
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        const double t = value.toDouble();
        const std::vector<TrafficTimelinePoint> &target = m_timeline.points;
        // Starting from a copy of the target gives the new days at once; only the amounts are
        // blended below.
        m_shown = target;
        for (std::size_t i = 0; i < m_shown.size(); ++i) {
            const TrafficTimelinePoint from = i < m_from.size() ? m_from[i] : TrafficTimelinePoint {};
            // Plain interpolation, with the easing already in t. Going from 2 to 6, half of the
            // time gives t = 0.875 with OutCubic, so 5.5 is shown.
            m_shown[i].upGb = from.upGb + (target[i].upGb - from.upGb) * t;
            m_shown[i].downGb = from.downGb + (target[i].downGb - from.downGb) * t;
        }
        update();
    });
    // Qt emits finished only when the animation reaches its end, not when stop() cuts it short.
    // Paths that stop it early therefore emit settled themselves where it is due.
    connect(m_animation, &QAbstractAnimation::finished, this, &TrafficTimelineChart::settled);
}

// Before the first frame has been handled, this only stores the target and shows flat bars, and
// the growth set off by paintEvent picks up the latest target. With reduced motion the points are
// shown at once, and settled is held back until the chart has entered, because the first paint
// sends it then.
void TrafficTimelineChart::setTimeline(const TrafficTimeline &timeline)
{
    m_timeline = timeline;
    if (m_reduceMotion) {
        m_animation->stop();
        m_shown = timeline.points;
        update();
        if (m_entered) {
            Q_EMIT settled();
        }
        return;
    }
    if (!m_entered) {
        m_shown = zeroed(timeline.points); // grows after the first frame
        update();
        return;
    }
    animateTo(timeline.points);
}

bool TrafficTimelineChart::isAnimating() const
{
    return m_animation->state() == QAbstractAnimation::Running;
}

void TrafficTimelineChart::setReduceMotion(bool reduceMotion)
{
    if (reduceMotion == m_reduceMotion) {
        return;
    }
    m_reduceMotion = reduceMotion;
    if (m_reduceMotion) {
        // A growth or change under way ends where it was heading.
        const bool moving = isAnimating();
        m_animation->stop();
        m_shown = m_timeline.points;
        update();
        if (moving) {
            Q_EMIT settled();
        }
    }
}

// m_timeline must already hold the new points, because the start values and each animation step
// are taken from it.
void TrafficTimelineChart::animateTo(const std::vector<TrafficTimelinePoint> &)
{
    // With an equal number of points the move starts from what is on screen, even halfway through
    // another move, so nothing jumps. With a different number the bars grow from zero again.
    m_from = m_shown.size() == m_timeline.points.size() ? m_shown : zeroed(m_timeline.points);
    // start() does nothing on a running animation, so it has to be stopped first to begin again
    // from 0.
    m_animation->stop();
    m_animation->start();
}

// Reads the target points and not the shown ones, so the tooltip gives the real figures while the
// bars still move. The result is empty when pointAt finds no point at the position.
QString TrafficTimelineChart::tooltipAt(const QPoint &pos) const
{
    const auto &points = m_timeline.points;
    const int index = TrafficTimelinePainter::pointAt(QRectF(rect()), int(points.size()), pos, layoutDirection());
    if (index < 0) {
        return {};
    }
    const TrafficTimelinePoint &point = points[std::size_t(index)];
    // The text is rich text, so the day is escaped. Passing all five values in one arg call keeps
    // a percent sign in one of them from being taken for a placeholder.
    return QStringLiteral("<div align=\"center\">%1<br>%2 %3<br>%4 %5</div>")
        .arg(point.day.toHtmlEscaped(), vesk::tr(this, QStringLiteral("Download"), QStringLiteral("下行")),
            gbText(point.downGb), vesk::tr(this, QStringLiteral("Upload"), QStringLiteral("上行")), gbText(point.upGb));
}

void TrafficTimelineChart::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    TrafficTimelinePainter::State state;
    state.points = m_shown;
    // The scale comes from the target's peak. Taken from m_shown, it would change with every frame
    // and hide the growth.
    state.peakGb = m_timeline.peakGb();
    state.direction = layoutDirection();
    TrafficTimelinePainter::paint(painter, QRectF(rect()), state);
    if (!m_entered && !m_entering) {
        // Another paint may come before the timer fires; this flag keeps it from starting the
        // growth twice.
        m_entering = true;
        if (m_reduceMotion) {
            m_entered = true; // nothing to grow: the bars stand at full height already
            Q_EMIT settled();
            return;
        }
        // Right after the first frame the bars start growing.
        QTimer::singleShot(0, this, [this] {
            // Set only now, so a timeline that arrives between the first frame and this call just
            // replaces the target, which the growth then uses.
            m_entered = true;
            animateTo(m_timeline.points);
        });
    }
}

bool TrafficTimelineChart::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QString text = tooltipAt(help->pos());
        if (text.isEmpty()) {
            // Takes away a tooltip left from another point once the mouse rests where there is
            // none.
            QToolTip::hideText();
        } else {
            QToolTip::showText(help->globalPos(), text, this);
        }
        return true;
    }
    return QWidget::event(event);
}

// The shared pointers keep both notifiers alive for as long as the card. The motion setting
// reaches the chart before showTimeline hands it the first points, so with reduced motion they
// stand at full height from the start.
TrafficTimelineCard::TrafficTimelineCard(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_timeline(container.read(trafficTimelineProvider))
    , m_motion(readMotionPreference(container))
    , m_peakLabel(styledLabel(QString(), TextRole::smallLabel, AppPalette::textMuted))
    , m_peak(styledLabel(QStringLiteral("traffic-peak"), TextRole::titleMedium, AppPalette::textPrimary))
    , m_averageLabel(styledLabel(QString(), TextRole::smallLabel, AppPalette::textMuted))
    , m_average(styledLabel(QStringLiteral("traffic-average"), TextRole::titleMedium, AppPalette::textPrimary))
    , m_totalLabel(styledLabel(QString(), TextRole::smallLabel, AppPalette::textMuted))
    , m_total(styledLabel(QStringLiteral("traffic-total"), TextRole::titleMedium, AppPalette::textPrimary))
    , m_chart(new TrafficTimelineChart)
    , m_downloadLegend(styledLabel(QString(), TextRole::smallLabel, AppPalette::textSecondary))
    , m_uploadLegend(styledLabel(QString(), TextRole::smallLabel, AppPalette::textSecondary))
{
    setObjectName(QStringLiteral("traffic-timeline-card"));
    auto *stats = new QHBoxLayout;
    stats->setSpacing(32);
    for (auto [label, value] : { std::pair { m_peakLabel, m_peak }, std::pair { m_averageLabel, m_average },
             std::pair { m_totalLabel, m_total } }) {
        auto *stat = new QVBoxLayout;
        stat->setSpacing(2);
        stat->addWidget(label);
        stat->addWidget(value);
        stats->addLayout(stat);
    }
    stats->addStretch(1);

    auto *legend = new QHBoxLayout;
    legend->setSpacing(6);
    legend->addStretch(1);
    legend->addWidget(new LegendSwatch(0xFF3B82F6));
    legend->addWidget(m_downloadLegend);
    legend->addSpacing(12);
    legend->addWidget(new LegendSwatch(0xFF22C55E));
    legend->addWidget(m_uploadLegend);
    legend->addStretch(1);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addLayout(stats);
    column->addWidget(m_chart, 1);
    column->addLayout(legend);

    connect(m_timeline.get(), &Notifier::changed, this, [this] { showTimeline(); });
    if (m_motion) {
        m_chart->setReduceMotion(m_motion->reduceMotion());
        connect(
            m_motion.get(), &Notifier::changed, this, [this] { m_chart->setReduceMotion(m_motion->reduceMotion()); });
    }
    showTimeline();
    retranslate();
}

void TrafficTimelineCard::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

// Sets only the fixed words. The figures belong to showTimeline, and the chart translates its
// tooltip each time it is asked for one.
void TrafficTimelineCard::retranslate()
{
    m_peakLabel->setText(vesk::tr(this, QStringLiteral("Peak"), QStringLiteral("峰值")));
    m_averageLabel->setText(vesk::tr(this, QStringLiteral("Average"), QStringLiteral("平均")));
    m_totalLabel->setText(vesk::tr(this, QStringLiteral("Total"), QStringLiteral("总流量")));
    m_downloadLegend->setText(vesk::tr(this, QStringLiteral("Download"), QStringLiteral("下行")));
    m_uploadLegend->setText(vesk::tr(this, QStringLiteral("Upload"), QStringLiteral("上行")));
}

// The three figures change at once, while the chart may take an animation to get there.
void TrafficTimelineCard::showTimeline()
{
    const TrafficTimeline &timeline = m_timeline->value();
    m_peak->setText(gbText(timeline.peakGb()));
    m_average->setText(gbText(timeline.averageGb()));
    m_total->setText(gbText(timeline.totalGb()));
    m_chart->setTimeline(timeline);
}

} // namespace vesk
