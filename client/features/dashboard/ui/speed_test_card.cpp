/*
 * Runs an outlet speed test as a coroutine and shows its course on a dashboard card with a gauge,
 * two figures and a run button. SpeedTestCard::run() writes the state, refresh() turns it into
 * texts, glyph and action for the child widgets, and the needle moves through an animation whose
 * steps call refresh() again. The card places its children by hand in relayout() and draws its own
 * texts around them in paintEvent(), so both must compute the same boxes. Those boxes are worked
 * out left to right and mirrored by visual() for right-to-left pages.
 */
#include "client/features/dashboard/ui/speed_test_card.h"

#include "client/core/state/provider_container.h"
#include "client/features/connect/controller/connection_providers.h"
#include "client/features/dashboard/state/dashboard_providers.h"
#include "client/features/dashboard/ui/dashboard_format.h"
#include "client/features/dashboard/ui/failure_text.h"
#include "client/features/dashboard/ui/glyph.h"
#include "client/features/dashboard/ui/icon_button.h"
#include "client/features/dashboard/ui/panel_paint.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPointer>

#include <cmath>
#include <cstdio>

namespace vesk::dashboard {

namespace {

// Developer output outside the diagnostic log: why a speed test failed is no news for the user's log.
void printDebugLine(const QString &line)
{
    // The temporary byte array lives until fputs returns, so the pointer into it stays valid for
    // the call.
    std::fputs((line.toUtf8() + '\n').constData(), stderr);
}

// Shared by relayout(), paintEvent() and statusLineShown(); a different padding in one of them
// would move the painted texts away from the child widgets.
constexpr int kCardPadding = 8;

// `box` as it sits in `area` for `widget`'s direction: mirrored across `area` right to left.
QRectF visual(const QWidget *widget, const QRectF &area, const QRectF &box)
{
    if (widget->layoutDirection() != Qt::RightToLeft) {
        return box;
    }
    // The distance to the right edge becomes the distance to the left one. In an area from 8 to
    // 192, a box from 8 to 100 starts at 8 + 192 - 100 = 100 and ends at 192; the width is
    // unchanged.
    return QRectF(area.left() + area.right() - box.right(), box.top(), box.width(), box.height());
}

// The start side of a line of `widget`: the left, or the right right to left. Absolute: the painter of a
// right-to-left widget would turn a plain alignment around, to the far end.
Qt::Alignment lead(const QWidget *widget)
{
    return Qt::AlignAbsolute | (widget->layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
}

// Draws `text` in the painter's pen over a rim of the card's fill: the needle passes behind the letters instead of
// through them.
void drawOverNeedle(QPainter &painter, const QRectF &box, int flags, const QString &text)
{
    // The caller's pen is kept for the final pass, since the rim needs its own colour.
    const QPen pen = painter.pen();
    painter.setPen(QColor(0x0A, 0x10, 0x20));
    // Eight copies, shifted by up to 1.5 pixels to the sides and 1 pixel along the diagonals, make
    // the rim. They come before the real text, or they would cover its letters.
    for (const QPointF offset : { QPointF(-1.5, 0), QPointF(1.5, 0), QPointF(0, -1.5), QPointF(0, 1.5), QPointF(-1, -1),
             QPointF(1, -1), QPointF(-1, 1), QPointF(1, 1) }) {
        painter.drawText(box.translated(offset), flags, text);
    }
    painter.setPen(pen);
    painter.drawText(box, flags, text);
}

// Draws the figure `text` in `font`, shrunk so that it fits `width`. A figure reads left to right in every
// language ("94.2 Mbps", as the dashboard's other figures), also on a right-to-left page.
void drawFitted(QPainter &painter, const QRectF &box, QFont font, const QString &text, Qt::Alignment alignment,
    bool overNeedle = false)
{
    // The font must be sized in pixels: QFont::pixelSize() is -1 for a font sized in points, which
    // would end at the floor of 6. With 17 pixels and a text 100 wide in a box of 80, the new size
    // is int(13.6) = 13. Rounding down keeps the text from growing past the box, except where the
    // floor takes over.
    const qreal natural = QFontMetricsF(font).horizontalAdvance(text);
    if (natural > box.width() && natural > 0) {
        font.setPixelSize(std::max(6, int(font.pixelSize() * box.width() / natural)));
    }
    painter.setFont(font);
    const int flags = int(alignment | Qt::TextSingleLine | Qt::TextForceLeftToRight);
    if (overNeedle) {
        drawOverNeedle(painter, box, flags, text);
    } else {
        painter.drawText(box, flags, text);
    }
}

// The widest piece that a line break cannot split: words, a hyphenated word broken after its hyphen.
qreal widestPiece(const QFontMetricsF &metrics, const QString &text)
{
    // "Download-Geschwindigkeit" gives the pieces "Download-" and "Geschwindigkeit", and the wider
    // one counts. The hyphen is measured with the part before it, because it stays on that line.
    // An empty text gives 0.
    qreal widest = 0;
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList parts = word.split(QLatin1Char('-'));
        for (int i = 0; i < parts.size(); ++i) {
            widest = std::max(
                widest, metrics.horizontalAdvance(parts[i] + (i + 1 < parts.size() ? QStringLiteral("-") : QString())));
        }
    }
    return widest;
}

} // namespace

SpeedGauge::SpeedGauge(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("outlet-speed-gauge"));
    setAttribute(Qt::WA_TranslucentBackground);
}

// Takes over what the gauge shows. The card calls this on each animation step and on other
// refreshes too, so equal input returns early and costs no repaint.
void SpeedGauge::setState(const SpeedGaugePainter::State &state, const QString &valueText, const QString &phaseText)
{
    if (state == m_state && valueText == m_valueText && phaseText == m_phaseText) {
        return;
    }
    m_state = state;
    m_valueText = valueText;
    m_phaseText = phaseText;
    update();
}

// The smaller of the two ratios wins and the box is centred in the other direction: a widget of
// 260 × 92 has scale 1 and a box of 130 × 92 that starts at x = 65.
QRectF SpeedGauge::gaugeBox() const
{
    // The gauge keeps the 130 × 92 proportions of its design box, scaled to fit.
    const qreal scale = std::min(width() / 130.0, height() / 92.0);
    const QSizeF size(130 * scale, 92 * scale);
    return QRectF((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
}

SpeedGauge::PhaseLayout SpeedGauge::phaseLayout() const
{
    // The phase text sits on the needle's hub (7 pixels round the centre) with a little air, at the height its
    // font takes, and the value stands on it: measured, so no size and no language puts text under the hub. It
    // may use the whole chord inside the arc's stroke at its height; a text too long for one line even at 7
    // pixels (a long German word) takes two.
    const QRectF box = gaugeBox();
    const qreal scale = box.width() / 130.0;
    const QPointF c = SpeedGaugePainter::centre(box);
    // At scale 1 the radius is min(52, 53.36) = 52, so inner is 62.4 and hollow is 45. The arc's
    // stroke is 11 wide and reaches 5.5 inwards, so taking 7 off the radius leaves 1.5 pixels of
    // air.
    const qreal r = SpeedGaugePainter::radius(box);
    const qreal inner = std::max<qreal>(1.2 * r, 1);
    const qreal hollow = std::max<qreal>(r - 7, 1);
    // The width of the hollow at a height above the centre, by Pythagoras: with a hollow of 45 and
    // a rise of 27 it is 2 × √(2025 - 729) = 72. The check on rise keeps the root's argument
    // positive.
    const auto chordAt = [&](qreal rise) { return rise < hollow ? 2 * std::sqrt(hollow * hollow - rise * rise) : 0.0; };
    PhaseLayout layout;
    // The full-size font is used to find the line width, as the height of the line decides how
    // high its top edge reaches into the narrowing arc.
    const QFont base = AppTheme::makeFont(AppTheme::fontFamilies(), std::max(6, int(9 * scale)), QFont::Medium);
    const qreal oneLineWidth
        = std::max(inner, chordAt(SpeedGaugePainter::kHubRadius + 2 + QFontMetricsF(base).height()));
    layout.font = base;
    const qreal natural = QFontMetricsF(base).horizontalAdvance(m_phaseText);
    // Wrapping helps only if the widest unbreakable piece fits on a line; otherwise the branch
    // below shrinks the font first.
    const qreal piece = widestPiece(QFontMetricsF(base), m_phaseText);
    if (natural > oneLineWidth && piece <= oneLineWidth) {
        // Two lines at the full size read better than one in tiny type ("Download-Geschwindigkeit").
        layout.twoLines = true;
    } else {
        if (natural > oneLineWidth && natural > 0) {
            layout.font.setPixelSize(std::max(7, int(base.pixelSize() * oneLineWidth / natural)));
        }
        // Measured again with the final font, because the floor of 7 pixels can leave the text
        // wider than the line.
        layout.twoLines = QFontMetricsF(layout.font).horizontalAdvance(m_phaseText) > oneLineWidth;
    }
    const qreal height = QFontMetricsF(layout.font).height() * (layout.twoLines ? 2 : 1);
    // Built upwards from the hub: the radius of 7, 2 pixels of air, then one or two lines of text.
    const qreal top = c.y() - SpeedGaugePainter::kHubRadius - 2 - height;
    // The chord is taken at the top edge of the box, where the arc is narrowest, so that the lower
    // part of the text has at least that much room.
    const qreal width = std::max(inner, chordAt(c.y() - top));
    layout.box = QRectF(c.x() - width / 2, top, width, height);
    return layout;
}

// The gauge is painted first and the texts after it, since drawOverNeedle() has to cover the
// needle with its rim.
void SpeedGauge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRectF box = gaugeBox();
    const qreal scale = box.width() / 130.0;
    SpeedGaugePainter::paint(painter, box, m_state);
    const QPointF c = SpeedGaugePainter::centre(box);
    // Both lines stay inside the arc: the value shrinks to the arc's chord at its height.
    const qreal r = SpeedGaugePainter::radius(box);
    const qreal inner = std::max<qreal>(1.2 * r, 1);
    const PhaseLayout phase = phaseLayout();
    // The value's box stands on the phase box, so a second phase line lifts the value by one line
    // height. At a radius of 52 the box is 18.72 high.
    const qreal valueHeight = std::max<qreal>(0.36 * r, 1);
    painter.setPen(AppPalette::color(AppPalette::textPrimary));
    QFont value = AppTheme::makeFont(AppTheme::monoFamilies(), std::max(8, int(17 * scale)), QFont::ExtraBold);
    drawFitted(painter, QRectF(c.x() - inner / 2, phase.box.top() - valueHeight, inner, valueHeight), value,
        m_valueText, Qt::AlignHCenter | Qt::AlignVCenter, true);
    painter.setPen(AppPalette::color(AppPalette::textMuted));
    painter.setFont(phase.font);
    drawOverNeedle(painter, phase.box,
        int(Qt::AlignHCenter | Qt::AlignVCenter | (phase.twoLines ? Qt::TextWordWrap : Qt::TextSingleLine)),
        m_phaseText);
}

CompactMetric::CompactMetric(QString symbol, QColor color, QWidget *parent)
    : QWidget(parent)
    , m_symbol(std::move(symbol))
    , m_color(std::move(color))
{ }

// Repaints only on a real change, because the card passes both texts again on each refresh.
void CompactMetric::setTexts(const QString &label, const QString &value)
{
    if (label != m_label || value != m_value) {
        m_label = label;
        m_value = value;
        update();
    }
}

void CompactMetric::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF box(rect());
    if (isTwoLines()) {
        const QFont labelFont = AppTheme::makeFont(AppTheme::fontFamilies(), 10, QFont::Medium);
        painter.setFont(labelFont);
        painter.setPen(AppPalette::color(AppPalette::textMuted));
        // The label gets 42 % of the height and the value the rest: at the smallest two-line
        // height of 32 that is 13.44 and 18.56 pixels.
        const qreal half = box.height() * 0.42;
        // A label that is too long is elided, whereas the value is shrunk by drawFitted(): a
        // figure with digits cut off would read as another number.
        painter.drawText(QRectF(0, 0, box.width(), half), lead(this) | Qt::AlignVCenter,
            QFontMetricsF(labelFont).elidedText(m_label, Qt::ElideRight, box.width()));
        painter.setPen(m_color);
        drawFitted(painter, QRectF(0, half, box.width(), box.height() - half),
            AppTheme::makeFont(AppTheme::monoFamilies(), 15, QFont::Bold), m_value, lead(this) | Qt::AlignVCenter);
        return;
    }
    painter.setPen(m_color);
    drawFitted(painter, box, AppTheme::makeFont(AppTheme::monoFamilies(), 13, QFont::Bold),
        m_symbol + QLatin1Char(' ') + m_value, lead(this) | Qt::AlignVCenter);
}

// Builds the child widgets without placing them; relayout() does that from the first resize event.
// m_run is created in the body, and refresh() uses it, so the call to refresh() has to stay behind
// it.
SpeedTestCard::SpeedTestCard(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(&container)
    , m_gauge(new SpeedGauge(this))
    , m_download(new CompactMetric(QStringLiteral("↓"), AppPalette::color(AppPalette::success), this))
    , m_upload(new CompactMetric(QStringLiteral("↑"), AppPalette::color(AppPalette::accentLight), this))
{
    setObjectName(QStringLiteral("outlet-speed-card"));
    setAttribute(Qt::WA_TranslucentBackground);
    m_download->setObjectName(QStringLiteral("outlet-speed-download"));
    m_upload->setObjectName(QStringLiteral("outlet-speed-upload"));
    IconTextButton::Look look;
    look.border = AppPalette::color(AppPalette::accent);
    look.content = AppPalette::color(AppPalette::accentLight);
    look.glyphSize = 12;
    look.padding = QMargins(7, 7, 7, 7);
    m_run = new IconTextButton(look, this);
    m_run->setObjectName(QStringLiteral("outlet-speed-run"));
    m_animation.setDuration(480);
    m_animation.setEasingCurve(QEasingCurve::OutCubic);
    // Each step stores the moving value and runs a whole refresh(), which hands it to the gauge as
    // needle position and as text.
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_animatedValue = value.toDouble();
        refresh();
    });
    // With the card as context object, the connection ends when the card is destroyed.
    connect(container.read(dashboardVmProvider).get(), &Notifier::changed, this, [this] { refresh(); });
    refresh();
}

// The compact form changes both the places of the children and the title text, hence a relayout()
// and a refresh().
void SpeedTestCard::setCompact(bool compact)
{
    if (compact != m_compact) {
        m_compact = compact;
        relayout();
        refresh();
    }
}

double SpeedTestCard::shownValue() const
{
    if (m_progress) {
        // Only the upload phase shows the upload figure. The done phase reads the download figure
        // again, so after a run with 94.2 down and 20.1 up the needle goes from 20.1 to 94.2.
        return m_progress->phase == SpeedTestPhase::upload ? m_progress->uploadMbps : m_progress->downloadMbps;
    }
    return m_result ? m_result->downloadMbps : 0.0;
}

QString SpeedTestCard::phaseLabel() const
{
    if (m_progress && m_progress->phase == SpeedTestPhase::latency) {
        return vesk::tr(this, QStringLiteral("Preparing"), QStringLiteral("准备测速"));
    }
    if (m_progress && m_progress->phase == SpeedTestPhase::upload) {
        return vesk::tr(this, QStringLiteral("Upload speed"), QStringLiteral("上传速度"));
    }
    return vesk::tr(this, QStringLiteral("Download speed"), QStringLiteral("下载速度"));
}

// Also serves as the run button's tooltip. In compact form the result's figures stand in the
// title, and run() clears the result, so the plain name returns during a run.
QString SpeedTestCard::titleText() const
{
    if (!m_compact) {
        return vesk::tr(this, QStringLiteral("Outlet test"), QStringLiteral("出口测速"));
    }
    if (!m_result) {
        return vesk::tr(this, QStringLiteral("Outlet speed test"), QStringLiteral("当前出口测速"));
    }
    return QStringLiteral("↓ ") + formatMbps(m_result->downloadMbps) + QStringLiteral(" · ↑ ")
        + formatMbps(m_result->uploadMbps);
}

// An error comes first, then the phase of a running test, then the latency of the last result or a
// dash when there is none.
QString SpeedTestCard::statusText() const
{
    if (m_error) {
        return *m_error;
    }
    if (m_running) {
        return phaseLabel();
    }
    return vesk::tr(this, QStringLiteral("Latency"), QStringLiteral("延迟")) + QStringLiteral("  ")
        + (m_result ? QString::number(m_result->latencyMs) + QStringLiteral(" ms") : QStringLiteral("—"));
}

bool SpeedTestCard::statusLineShown() const
{
    // The limit leaves the metrics enough height for two lines: 108 less 28 for the header and its
    // gap and 14 for the status line is 66, so 33 each, just above the 32 that CompactMetric asks
    // for.
    return !m_compact && height() - 2 * kCardPadding >= 108;
}

// Brings the children in line with the card's state. It can be called at any time, also from the
// animation's own steps, and does nothing once the container is disposed, because it reads a
// provider further down.
void SpeedTestCard::refresh()
{
    if (m_container->isDisposed()) {
        return;
    }
    const double target = shownValue();
    // Only a new target restarts the animation. The target is stored before the start, so the
    // refreshes caused by the steps find it unchanged; otherwise each step would start the
    // movement anew.
    if (target != m_animationTarget) {
        m_animationTarget = target;
        m_animation.stop();
        // Starts from the value now on screen, so a report that arrives in mid-movement turns the
        // needle without a jump.
        m_animation.setStartValue(m_animatedValue);
        m_animation.setEndValue(target);
        m_animation.start();
    }
    // The scale belongs to the target, not to the moving value. Should a falling value still lie
    // above that scale, SpeedGaugePainter::fraction() holds the needle at the right end.
    const double scale = speedScale(target);
    m_gauge->setState({ m_animatedValue, scale, m_running }, formatMbps(m_animatedValue), phaseLabel());
    // Progress goes before the result, so the metrics follow the run live, and they jump to each
    // report while the gauge glides. Before the first run both sources are empty.
    const std::optional<double> download = m_progress ? std::optional(m_progress->downloadMbps)
        : m_result                                    ? std::optional(m_result->downloadMbps)
                                                      : std::nullopt;
    const std::optional<double> upload = m_progress ? std::optional(m_progress->uploadMbps)
        : m_result                                  ? std::optional(m_result->uploadMbps)
                                                    : std::nullopt;
    m_download->setTexts(vesk::tr(this, QStringLiteral("Download"), QStringLiteral("下载")), formatMbps(download));
    m_upload->setTexts(vesk::tr(this, QStringLiteral("Upload"), QStringLiteral("上传")), formatMbps(upload));
    m_run->setGlyph(m_running ? QStringLiteral("loader") : QStringLiteral("play"));
    const bool connected = m_container->read(dashboardVmProvider)->value().status == MihomoStatus::connected;
    // The button carries run() only while connected and idle. A change of the connection status
    // arrives here through the view model's changed signal.
    if (connected && !m_running) {
        m_run->setAction([this] { run(); });
    } else {
        m_run->setAction({});
    }
    m_run->setToolTip(titleText());
    update();
}

QCoro::Task<> SpeedTestCard::run()
{
    if (m_running) {
        co_return;
    }
    // The card may be destroyed while the coroutine is suspended. After the co_await, members may
    // be used only behind a check of this pointer.
    QPointer<SpeedTestCard> self(this);
    m_running = true;
    // The old outcome is cleared and a zero progress set before the first refresh, so the needle
    // falls to 0 and the label says that the test is being prepared.
    m_progress = SpeedTestProgress { SpeedTestPhase::latency, 0, 0 };
    m_error.reset();
    m_result.reset();
    refresh();
    try {
        const std::optional<qint64> port = m_container->read(speedTestProxyPortProvider)->value();
        if (!port) {
            // Thrown before anything is awaited, and handled by the same catch block as a failure
            // during the run.
            throw SpeedTestProxyUnavailableException();
        }
        const std::optional<ListenerCredentials> credentials
            = m_container->read(speedTestProxyCredentialsProvider)->value();
        // The local shared pointer sits in the coroutine's frame and keeps the runner alive across
        // the suspension.
        const std::shared_ptr<SpeedTestRunner> runner = m_container->read(speedTestRunnerProvider);
        // Every argument is a named value: temporaries inside a co_await expression are not safe here.
        SpeedTestRunner::Progress onProgress = [self](SpeedTestProgress progress) {
            if (self) {
                self->m_progress = progress;
                self->refresh();
            }
        };
        std::vector<SpeedTestEndpoint> endpoints = dashboardSpeedTestEndpoints();
        const qint64 listenerPort = *port;
        const SpeedTestResult result = co_await runner->run(listenerPort, credentials, endpoints, onProgress);
        if (self) {
            m_result = result;
            // Puts the final figures in place of the last report, since progress takes precedence
            // over the result in shownValue() and refresh().
            m_progress = SpeedTestProgress { SpeedTestPhase::done, result.downloadMbps, result.uploadMbps };
        }
    } catch (...) {
        // Needs no check of self, as it uses no member of the card; the cause is written out even
        // when the card no longer exists.
        printDebugLine(QStringLiteral("Speed test failed: ") + failureDescription(std::current_exception()));
        // Every failure ends in the same text: the connection itself may still work.
        if (self) {
            m_error = vesk::tr(this,
                QStringLiteral("Speed test servers are unavailable. Try again later; your connection may still work."),
                QStringLiteral("测速服务暂不可用，请稍后重试；这不代表当前连接不可用。"));
        }
    }
    // Reached after success and after failure alike, so the button gets its action back in both
    // cases if the connection is still up.
    if (self) {
        m_running = false;
        refresh();
    }
}

void SpeedTestCard::changeEvent(QEvent *event)
{
    // The children are mirrored by hand in relayout(), so a change of direction has to place them
    // again.
    if (event->type() == QEvent::LayoutDirectionChange) {
        relayout();
    }
    // The translated texts are looked up with this widget as argument and handed to the children
    // as finished strings, so they have to be built again.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        refresh();
    }
    QWidget::changeEvent(event);
}

void SpeedTestCard::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayout();
}

// Places the children for the current form, size and direction; the title and the status line are
// left to paintEvent().
void SpeedTestCard::relayout()
{
    const QRectF inner = QRectF(rect()).adjusted(kCardPadding, kCardPadding, -kCardPadding, -kCardPadding);
    if (m_compact) {
        m_gauge->hide();
        m_download->hide();
        m_upload->hide();
        m_run->setFixedSize(28, 26);
        m_run->move(
            visual(this, inner, QRectF(inner.right() - 28, inner.center().y() - 13, 28, 26)).topLeft().toPoint());
        return;
    }
    m_gauge->show();
    m_download->show();
    m_upload->show();
    // Gauge and column share the width 11 to 12, with 4 pixels between them: an inner width of 234
    // gives (234 - 4) × 11 / 23 = 110 for the gauge and 120 for the column. paintEvent() repeats
    // this sum and has to change with it.
    const qreal gaugeWidth = (inner.width() - 4) * 11.0 / 23.0;
    m_gauge->setGeometry(visual(this, inner, QRectF(inner.left(), inner.top(), gaugeWidth, inner.height())).toRect());
    const QRectF column(inner.left() + gaugeWidth + 4, inner.top(), inner.width() - gaugeWidth - 4, inner.height());
    m_run->setFixedSize(26, 26);
    m_run->move(visual(this, inner, QRectF(column.right() - 26, column.top(), 26, 26)).topLeft().toPoint());
    const qreal statusHeight = statusLineShown() ? 14 : 0;
    const qreal metricsTop = column.top() + 26 + 2;
    // The two metrics share what the button row and the status line leave. A card 140 high has its
    // column from 8 to 132, so each gets (132 - 14 - 36) / 2 = 41. On a very low card the limit of
    // 0 prevents a negative height.
    const qreal metricHeight = std::max<qreal>(0, (column.bottom() - statusHeight - metricsTop) / 2);
    m_download->setGeometry(
        visual(this, inner, QRectF(column.left(), metricsTop, column.width(), metricHeight)).toRect());
    m_upload->setGeometry(
        visual(this, inner, QRectF(column.left(), metricsTop + metricHeight, column.width(), metricHeight)).toRect());
}

void SpeedTestCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintOverlayPanel(painter, QRectF(rect()));
    const QRectF inner = QRectF(rect()).adjusted(kCardPadding, kCardPadding, -kCardPadding, -kCardPadding);
    // A failed run colours the title too. Where the status line is not shown, as in compact form,
    // this colour is what the card itself paints of the error.
    const QColor titleColor = AppPalette::color(m_error ? AppPalette::error : AppPalette::textPrimary);
    if (m_compact) {
        paintGlyph(painter, QStringLiteral("gauge"),
            visual(this, inner, QRectF(inner.left(), inner.center().y() - 6.5, 13, 13)),
            AppPalette::color(AppPalette::success));
        const QFont font = AppTheme::makeFont(AppTheme::fontFamilies(), 11, QFont::Medium);
        painter.setFont(font);
        painter.setPen(titleColor);
        // Leaves out the glyph with its gap (13 + 6) on one side and the button with its gap (28 +
        // 6) on the other: an inner width of 184 keeps 131 for the text.
        const QRectF text
            = visual(this, inner, QRectF(inner.left() + 19, inner.top(), inner.width() - 19 - 28 - 6, inner.height()));
        painter.drawText(text, lead(this) | Qt::AlignVCenter,
            QFontMetricsF(font).elidedText(titleText(), Qt::ElideRight, text.width()));
        return;
    }
    const qreal gaugeWidth = (inner.width() - 4) * 11.0 / 23.0;
    const QRectF column(inner.left() + gaugeWidth + 4, inner.top(), inner.width() - gaugeWidth - 4, inner.height());
    const QFont titleFont = AppTheme::makeFont(AppTheme::fontFamilies(), 10, QFont::DemiBold);
    painter.setFont(titleFont);
    painter.setPen(titleColor);
    // The title ends 4 pixels before the 26 pixel button that relayout() puts at the column's far
    // end.
    const QRectF header = visual(this, inner, QRectF(column.left(), column.top(), column.width() - 26 - 4, 26));
    painter.drawText(header, lead(this) | Qt::AlignVCenter,
        QFontMetricsF(titleFont).elidedText(titleText(), Qt::ElideRight, header.width()));
    if (statusLineShown()) {
        const QFont statusFont = AppTheme::makeFont(AppTheme::fontFamilies(), 10, QFont::Normal);
        painter.setFont(statusFont);
        painter.setPen(AppPalette::color(m_error ? AppPalette::error : AppPalette::textMuted));
        // Takes the 14 pixels that relayout() kept free below the metrics; both ask
        // statusLineShown(), so the line does not run into them.
        const QRectF status = visual(this, inner, QRectF(column.left(), column.bottom() - 14, column.width(), 14));
        painter.drawText(status, lead(this) | Qt::AlignVCenter,
            QFontMetricsF(statusFont).elidedText(statusText(), Qt::ElideRight, status.width()));
    }
}

} // namespace vesk::dashboard
