/*
 * Shows the connect card as a stack of two buttons, of which one is visible at a time.
 * HeroCard::rebuild() runs after each watched change, picks the cancel button while a subscription
 * connect is running and otherwise turns the core status into a HeroAction for the main button.
 * HeroActionButton paints itself and fits its label to the width, and both buttons call back into
 * the functions given to the card.
 */
#include "client/features/dashboard/ui/hero_card.h"

#include "client/core/state/provider_container.h"
#include "client/features/connect/controller/connection_providers.h"
#include "client/features/connect/subscription/subscription_connection_progress.h"
#include "client/features/dashboard/state/dashboard_providers.h"
#include "client/features/dashboard/ui/glyph.h"
#include "client/features/dashboard/ui/icon_button.h"
#include "client/ui/components/busy_indicator.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace vesk::dashboard {

namespace {

constexpr int kGlyph = 20;
constexpr int kGap = 8;
constexpr int kSidePadding = 16;

// Sets the size in whole pixels, cutting off the fraction, and never below 1 because Qt rejects a
// pixel size of 0.
QFont heroFont(qreal pixelSize)
{
    QFont font = AppTheme::makeFont(AppTheme::fontFamilies(), 20, QFont::Bold);
    font.setPixelSize(std::max(1, int(pixelSize)));
    return font;
}

} // namespace

HeroActionButton::HeroActionButton(QWidget *parent)
    : QAbstractButton(parent)
    , m_spinner(new BusyIndicator(20, 2, Qt::white, this))
{
    setObjectName(QStringLiteral("dashboard-connect-action"));
    setCursor(Qt::PointingHandCursor);
    m_spinner->hide();
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_run) {
            // Runs a copy: the operation may change the state, which leads through rebuild() to
            // setAction() replacing m_run while it is still executing.
            const auto run = m_run;
            run();
        }
    });
}

// The text is set before placeSpinner(), which measures it. An empty `run` leaves the button
// disabled, and fillColor() then halves the opacity.
void HeroActionButton::setAction(const HeroAction &action, const QString &label, std::function<void()> run)
{
    m_action = action;
    m_run = std::move(run);
    setText(label);
    setEnabled(bool(m_run));
    m_spinner->setVisible(action.busy);
    placeSpinner();
    update();
}

QColor HeroActionButton::fillColor() const
{
    return AppPalette::withOpacity(m_action.color, isEnabled() ? 1.0 : 0.5);
}

// Scales the 20 px size by room / natural width, rounded down, with 8 as the floor. At width 160
// the room is 160 - 32 - 20 - 8 = 100, so a label 125 px wide gets 20 * 100 / 125 = 16. An empty
// label keeps 20, which also avoids dividing by zero.
qreal HeroActionButton::labelPixelSize() const
{
    const qreal room = width() - 2 * kSidePadding - kGlyph - kGap;
    const qreal natural = QFontMetricsF(heroFont(20)).horizontalAdvance(text());
    if (natural <= room || natural <= 0) {
        return 20;
    }
    return std::max<qreal>(8, std::floor(20 * room / natural));
}

// Centres glyph slot, gap and label as one block and puts the spinner in the slot. The sums match
// those in paintEvent(), so the label doesn't jump when busy starts or ends; change both together.
void HeroActionButton::placeSpinner()
{
    const qreal size = labelPixelSize();
    const qreal textWidth = QFontMetricsF(heroFont(size)).horizontalAdvance(text());
    const qreal total = kGlyph + kGap + textWidth;
    const int x = int((width() - total) / 2);
    m_spinner->move(x, (height() - kGlyph) / 2);
}

void HeroActionButton::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    placeSpinner();
}

void HeroActionButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    painter.fillPath(path, fillColor());
    if (underMouse() && isEnabled()) {
        painter.fillPath(path, QColor(255, 255, 255, 18));
    }
    const qreal size = labelPixelSize();
    const QFont font = heroFont(size);
    const QFontMetricsF metrics(font);
    const qreal textWidth = metrics.horizontalAdvance(text());
    const qreal total = kGlyph + kGap + textWidth;
    const qreal x = (width() - total) / 2;
    // While busy the child spinner covers this slot, so the icon is left out.
    if (!m_action.busy) {
        paintGlyph(painter, m_action.icon, QRectF(x, (height() - kGlyph) / 2.0, kGlyph, kGlyph), Qt::white);
    }
    painter.setFont(font);
    painter.setPen(Qt::white);
    // The extra pixel of width keeps rounding from clipping the last character.
    painter.drawText(QRectF(x + kGlyph + kGap, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

HeroCard::HeroCard(ProviderContainer &container, std::function<void()> onConnect, std::function<void()> onReconnect,
    std::function<void()> onDisconnect, QWidget *parent)
    : QWidget(parent)
    , m_container(&container)
    , m_onConnect(std::move(onConnect))
    , m_onReconnect(std::move(onReconnect))
    , m_onDisconnect(std::move(onDisconnect))
    , m_action(new HeroActionButton)
    , m_cancel(nullptr)
{
    setObjectName(QStringLiteral("dashboard-hero-card"));
    IconTextButton::Look look;
    look.border = AppPalette::color(AppPalette::accent);
    look.content = AppPalette::color(AppPalette::textPrimary);
    look.radius = 12;
    look.glyphSize = 16;
    look.labelPixelSize = 13;
    look.maxLines = 2;
    look.padding = QMargins(12, 6, 12, 6);
    m_cancel = new IconTextButton(look);
    m_cancel->setObjectName(QStringLiteral("subscription-connection-cancel"));
    m_cancel->setGlyph(QStringLiteral("x"));
    // The cancel button gets its action once, here, because it runs the same callback for each
    // subscription; rebuild() changes just its label and tool tip.
    m_cancel->setAction([this] {
        if (m_onDisconnect) {
            m_onDisconnect();
        }
    });
    m_cancel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_action->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    auto *stack = new QStackedLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(m_action);
    stack->addWidget(m_cancel);

    for (Notifier *source : std::initializer_list<Notifier *> { container.read(dashboardVmProvider).get(),
             container.read(nodeGroupPreflightProvider).get(),
             container.read(subscriptionConnectionProgressProvider).get() }) {
        connect(source, &Notifier::changed, this, [this] { rebuild(); });
    }
    rebuild();
}

void HeroCard::changeEvent(QEvent *event)
{
    // The labels depend on the language looked up from this widget, so they are worked out again
    // when the language or the parent changes.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        rebuild();
    }
    QWidget::changeEvent(event);
}

void HeroCard::rebuild()
{
    if (m_container->isDisposed()) {
        return;
    }
    const SubscriptionConnectionProgress progress = m_container->read(subscriptionConnectionProgressProvider)->value();
    auto *stack = static_cast<QStackedLayout *>(layout());
    const QString language = DesktopLocaleScope::of(this);
    // A running subscription connect takes precedence over the core status, and the early return
    // leaves the hidden action button as it was until the progress ends.
    if (subscriptionConnectRunning(progress)) {
        const QString text = subscriptionConnectionLabel(language, progress);
        m_cancel->setLabel(
            text + QStringLiteral(" · ") + vesk::tr(this, QStringLiteral("Cancel"), QStringLiteral("取消")));
        m_cancel->setToolTip(text);
        stack->setCurrentWidget(m_cancel);
        return;
    }
    const DashboardVm &vm = m_container->read(dashboardVmProvider)->value();
    const bool preflight = m_container->read(nodeGroupPreflightProvider)->value();
    const HeroAction action = heroAction(vm.status, preflight, vm.protectionActive);
    // Stays empty for Run::none, which makes setAction() disable the button.
    std::function<void()> run;
    switch (action.run) {
    case HeroAction::Run::connect:
        run = m_onConnect;
        break;
    case HeroAction::Run::reconnect:
        run = m_onReconnect;
        break;
    case HeroAction::Run::disconnect:
        run = m_onDisconnect;
        break;
    case HeroAction::Run::none:
        break;
    }
    m_action->setAction(action, vesk::tr(this, action.label), std::move(run));
    stack->setCurrentWidget(m_action);
}

} // namespace vesk::dashboard
