/*
 * Shows one subscription's connect button, with its look derived from the connect progress that
 * all such buttons read. Changes of progress, subscription, owner permission, language or parent
 * lead to rebuild(), which works out the busy state, label, tooltip, enabled state and cursor,
 * then starts or stops the spinner timer. Painting only reads those results. Show and hide events
 * also steer the timer, so a hidden button does not keep waking the event loop.
 */
#include "client/features/connect/ui/subscription_connect_button.h"

#include "client/core/i18n/app_i18n.h"
#include "client/core/state/provider_container.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"
#include "client/ui/toolbar/app_glyphs.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimerEvent>

namespace vesk {

namespace {

constexpr int kMaxWidth = 156;
constexpr int kGlyph = 13;
constexpr int kSpinner = 12;
constexpr int kGap = 4;
constexpr int kPadding = 7;
constexpr int kHeight = 26;

QFont labelFont()
{
    return AppTheme::makeFont(AppTheme::fontFamilies(), 11, QFont::DemiBold);
}

} // namespace

bool subscriptionConnectRunning(const SubscriptionConnectionProgress &progress)
{
    return !progress.isSettled();
}

QString subscriptionConnectionLabel(const QString &language, const SubscriptionConnectionProgress &progress)
{
    const auto counted = [&](const QString &en, const QString &zh) {
        // The numbers go into the literal before it is joined to the word, so a percent sign in a
        // translation could not be taken for a placeholder.
        return AppI18n::pick(en, language, zh) + QStringLiteral(" %1/%2").arg(progress.completed).arg(progress.total);
    };
    switch (progress.phase) {
    case SubscriptionConnectionPhase::waiting:
        return AppI18n::pick(QStringLiteral("Waiting"), language, QStringLiteral("等待检测"));
    case SubscriptionConnectionPhase::updating:
        return AppI18n::pick(QStringLiteral("Updating"), language, QStringLiteral("更新中"));
    case SubscriptionConnectionPhase::testing:
        return counted(QStringLiteral("Testing"), QStringLiteral("检测"));
    case SubscriptionConnectionPhase::connecting:
        return counted(QStringLiteral("Connecting"), QStringLiteral("连接"));
    case SubscriptionConnectionPhase::idle:
    case SubscriptionConnectionPhase::failed:
        break;
    }
    return AppI18n::pick(QStringLiteral("Connect"), language, QStringLiteral("连接订阅"));
}

SubscriptionConnectButton::SubscriptionConnectButton(
    ProviderContainer &container, qint64 subscriptionId, std::function<void()> onPressed, bool enabled, QWidget *parent)
    : QAbstractButton(parent)
    , m_container(&container)
    , m_subscriptionId(subscriptionId)
    , m_onPressed(std::move(onPressed))
    , m_enabled(enabled)
{
    setObjectName(QStringLiteral("subscription-connect-%1").arg(subscriptionId));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setMaximumWidth(kMaxWidth);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_onPressed) {
            // Called through a copy, because the callback may replace m_onPressed or delete the
            // button, which would destroy the function while it runs.
            const auto run = m_onPressed;
            run();
        }
    });
    // With the button as context object, the connection ends with the button and the lambda cannot
    // run on a destroyed one.
    connect(
        container.read(subscriptionConnectionProgressProvider).get(), &Notifier::changed, this, [this] { rebuild(); });
    rebuild();
}

void SubscriptionConnectButton::setSubscriptionId(qint64 id)
{
    if (id == m_subscriptionId) {
        return;
    }
    m_subscriptionId = id;
    // The object name contains the id and the busy state depends on it, so both must follow when
    // the button is given another subscription.
    setObjectName(QStringLiteral("subscription-connect-%1").arg(id));
    rebuild();
}

void SubscriptionConnectButton::setEnabledByOwner(bool enabled)
{
    if (enabled == m_enabled) {
        return;
    }
    m_enabled = enabled;
    rebuild();
}

void SubscriptionConnectButton::rebuild()
{
    // A change event can still arrive after the container was disposed; the button then keeps its
    // last look. The pointer does not own the container, so the container object must outlive the
    // button.
    if (m_container->isDisposed()) {
        return;
    }
    const SubscriptionConnectionProgress progress = m_container->read(subscriptionConnectionProgressProvider)->value();
    const bool running = subscriptionConnectRunning(progress);
    // Progress without a subscription id equals no id here. While subscription 3 connects, button
    // 3 is busy and button 4 is not, yet both are disabled below.
    m_busy = running && progress.subscriptionId == m_subscriptionId;
    const QString label = m_busy ? subscriptionConnectionLabel(DesktopLocaleScope::of(this), progress)
                                 : vesk::tr(this, QStringLiteral("Connect subscription"), QStringLiteral("连接订阅"));
    // A new label changes the size hint, so the layout is asked to measure again, but only when
    // the text really differs.
    if (label != text()) {
        setText(label);
        updateGeometry();
    }
    // A disabled button still tells what it would do, or how far the connect is.
    setToolTip(label);
    // m_enabled keeps the owner's wish apart from the widget's state, so the button can be enabled
    // again when the run ends.
    setEnabled(m_enabled && !running);
    setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    followSpinner(isVisible());
    update();
}

void SubscriptionConnectButton::followSpinner(bool shown)
{
    // The spinner turns only while it can be seen.
    const bool spin = m_busy && shown;
    // A timer id of 0 means that no timer runs, so repeated calls neither start a second timer nor
    // kill one twice.
    if (spin && !m_spinTimer) {
        m_spinTimer = startTimer(80);
    } else if (!spin && m_spinTimer) {
        killTimer(m_spinTimer);
        m_spinTimer = 0;
    }
}

QSize SubscriptionConnectButton::sizeHint() const
{
    const int textWidth = QFontMetrics(labelFont()).horizontalAdvance(text());
    // Everything but the text takes 33 px: a 60 px text gives 93, and from 123 px on the limit of
    // 156 applies. The extra 2 px keep rounding from eliding a label that fits.
    return { std::min(kMaxWidth, kPadding + kGlyph + kGap + textWidth + kPadding + 2), kHeight };
}

QSize SubscriptionConnectButton::minimumSizeHint() const
{
    return { kPadding + kGlyph + kPadding, kHeight };
}

void SubscriptionConnectButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1.0 : 0.5);
    // The half-pixel inset puts the centre of a 1 px pen on pixel centres, which keeps the
    // straight edges sharp and inside the widget.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath outline;
    outline.addRoundedRect(frame, 8, 8);
    if (underMouse() && isEnabled()) {
        painter.fillPath(outline, AppPalette::withOpacity(AppPalette::accent, 0.12));
    }
    painter.setPen(QPen(AppPalette::color(AppPalette::accent), hasFocus() ? 2 : 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(outline);

    const QColor content = AppPalette::color(AppPalette::accentLight);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const QFont font = labelFont();
    const QFontMetrics metrics(font);
    // At the minimum width of 27 this is 27 - 14 - 13 - 4 = -4, hence the limit to 0 in the next
    // step.
    const int room = width() - 2 * kPadding - kGlyph - kGap;
    const QString shown = metrics.elidedText(text(), Qt::ElideRight, std::max(0, room));
    const int textWidth = metrics.horizontalAdvance(shown);
    const int total = kGlyph + kGap + textWidth;
    // The glyph leads the label in the reading direction; the pair is centred.
    const int start = std::max(kPadding, (width() - total) / 2);
    // With a width of 100 and a 40 px text, total is 57 and start 21. Left to right the glyph is
    // at 21 and the text at 38; right to left they are at 66 and 22.
    const int glyphX = rtl ? width() - start - kGlyph : start;
    const int textX = rtl ? glyphX - kGap - textWidth : glyphX + kGlyph + kGap;
    if (m_busy) {
        const qreal side = kSpinner;
        const QRectF box(glyphX + (kGlyph - side) / 2.0, (height() - side) / 2.0, side, side);
        painter.setPen(QPen(content, 2, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise, so the negated angle
        // turns the three-quarter arc clockwise. The box shrinks by 1 px because half of the 2 px
        // pen lies outside the path.
        painter.drawArc(box.adjusted(1, 1, -1, -1), -m_angle * 16, 270 * 16);
    } else {
        paintAppGlyph(painter, AppGlyph::home, QRectF(glyphX, (height() - kGlyph) / 2.0, kGlyph, kGlyph), content);
    }
    painter.setFont(font);
    painter.setPen(content);
    painter.drawText(QRect(textX, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
}

void SubscriptionConnectButton::changeEvent(QEvent *event)
{
    // A new parent can bring another locale scope, so the label is worked out again. An enabled
    // change must only repaint: rebuild() itself calls setEnabled, and calling it from here would
    // re-enter it.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        rebuild();
    } else if (event->type() == QEvent::EnabledChange || event->type() == QEvent::LayoutDirectionChange) {
        update();
    }
    QAbstractButton::changeEvent(event);
}

void SubscriptionConnectButton::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_spinTimer) {
        // 30 degrees every 80 ms make a full turn in 12 ticks, just under one second.
        m_angle = (m_angle + 30) % 360;
        update();
        return;
    }
    // Other timer ids belong to the base class, which uses timers of its own, for example for
    // auto-repeat.
    QAbstractButton::timerEvent(event);
}

void SubscriptionConnectButton::showEvent(QShowEvent *event)
{
    QAbstractButton::showEvent(event);
    followSpinner(true);
}

void SubscriptionConnectButton::hideEvent(QHideEvent *event)
{
    QAbstractButton::hideEvent(event);
    followSpinner(false);
}

} // namespace vesk
