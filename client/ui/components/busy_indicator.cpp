/*
 * Turns an arc by a timer that runs between the show and hide events. Each tick moves the angle
 * and asks for a repaint, and painting only reads the angle, so extra repaints don't change the
 * speed.
 */
#include "client/ui/components/busy_indicator.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>

namespace vesk {
namespace {

// One speed for every indicator: 15° every 40 ms (375° a second).
constexpr int kFrameMs = 40;
constexpr int kDegreesPerFrame = 15;

} // namespace

BusyIndicator::BusyIndicator(QWidget *parent)
    : BusyIndicator(36, 4, QColor(), parent)
{ }

BusyIndicator::BusyIndicator(int diameter, qreal stroke, QColor color, QWidget *parent)
    : QWidget(parent)
    , m_diameter(diameter)
    , m_stroke(stroke)
    , m_color(std::move(color))
{
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer.setInterval(kFrameMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Wraps from 345 to 0, so 24 frames of 40 ms make a full turn in 960 ms.
        m_angle = (m_angle + kDegreesPerFrame) % 360;
        update();
    });
}

void BusyIndicator::showEvent(QShowEvent *event)
{
    m_timer.start();
    QWidget::showEvent(event);
}

void BusyIndicator::hideEvent(QHideEvent *event)
{
    m_timer.stop();
    QWidget::hideEvent(event);
}

void BusyIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = m_color.isValid() ? m_color : palette().color(QPalette::Highlight);
    painter.setPen(QPen(color, m_stroke, Qt::SolidLine, Qt::RoundCap));
    // The pen is centred on the arc's outline; without the inset its outer half would be cut off
    // at the widget's edge.
    const QRectF area = QRectF(rect()).adjusted(m_stroke, m_stroke, -m_stroke, -m_stroke);
    // Qt angles are in 1/16 degree, counter-clockwise from three o'clock.
    painter.drawArc(area, -m_angle * 16, 270 * 16);
}

BusyIndicator *addButtonBusyIndicator(QAbstractButton *button, int diameter)
{
    auto *indicator = new BusyIndicator(diameter, 2, Qt::white, button);
    auto *line = new QHBoxLayout(button);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(indicator, 0, Qt::AlignCenter);
    // An explicit hide keeps the indicator hidden when the button is shown; the caller's show()
    // starts the timer.
    indicator->hide();
    return indicator;
}

} // namespace vesk
