/*
 * Shows the sharing service as one row, a title and a switch over a tinted background, and sends
 * the user's toggles back to it. Service state reaches the widgets through sync(), which runs on
 * the service's change signal, on language or parent changes and at the end of a toggle. While a
 * toggle is in flight, m_running keeps sync() away from the switch, so the chosen position stays
 * until the action has finished. The background is animated separately: the fade writes m_fill and
 * paintEvent() only draws it.
 */
#include "client/features/sharing/ui/network_sharing_footer.h"

#include "client/features/sharing/services/network_sharing_provider.h"
#include "client/features/sharing/ui/sharing_controls.h"
#include "client/ui/components/compact_switch.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QVariantAnimation>

namespace vesk::network_sharing {

namespace {

// sync() also compares these colours to decide whether a fade is needed, so one state has to give
// one colour.
QColor fillFor(bool on)
{
    return on ? AppPalette::withOpacity(AppPalette::success, 0.16) : AppPalette::color(AppPalette::fillSubtle);
}

} // namespace

// The label and the switch are created without a parent; adding them to the row layout installed
// on this widget makes them its children. The service may not exist yet, so every later use of
// m_sharing allows for null.
NetworkSharingFooter::NetworkSharingFooter(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_title(new QLabel)
    , m_switch(new CompactSwitch(false, {}))
    , m_fade(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("network-sharing-footer"));
    const TextStyle style = AppTheme::dark().textStyle(TextRole::itemText);
    m_title->setObjectName(QStringLiteral("network-sharing-footer-title"));
    m_title->setFont(style.font);
    m_title->setStyleSheet(QStringLiteral("color: %1;").arg(style.color.name()));
    m_title->setCursor(Qt::PointingHandCursor);
    // A QLabel has no click signal, so eventFilter() watches the label for mouse releases and for
    // its own size changes.
    m_title->installEventFilter(this);
    // Its width is what the row leaves it, whatever its font: the font follows the width (fitTitle).
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_title->setMinimumWidth(1);
    m_switch->setObjectName(QStringLiteral("network-sharing-quick-switch"));
    QPointer<NetworkSharingFooter> self(this);
    // The switch shows the chosen value at once and is locked until the action ends. The final
    // sync() then reads the real state: if the user cancels the guidance dialog after switching
    // on, the switch returns to off.
    m_switch->setOnChanged([self](bool value) {
        if (!self || self->m_running || !self->m_sharing) {
            return;
        }
        self->m_running = true;
        self->m_switch->setValue(value);
        self->m_switch->setEnabled(false);
        QCoro::connect(setSharingEnabledWithGuidance(self, self->m_sharing, value), self.data(), [self] {
            // m_running has to be cleared before sync(), which leaves the switch alone while it is
            // set; in the other order the switch would stay disabled.
            if (self) {
                self->m_running = false;
                self->sync();
            }
        });
    });
    m_fill = fillFor(false);
    m_fade->setDuration(180);
    connect(m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_fill = value.value<QColor>();
        update();
    });

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 10, 10);
    row->setSpacing(6);
    row->addWidget(m_title, 1);
    row->addWidget(m_switch, 0, Qt::AlignVCenter);
    // Uses the service when it is already there, otherwise waits for the container to announce it.
    // Providers are told apart by address, and the test for an empty m_sharing keeps a second
    // announcement from connecting sync() twice.
    if (const auto sharing = container.existing(networkSharingProvider)) {
        follow(sharing);
    } else {
        ProviderContainer *scope = &container;
        connect(scope, &ProviderContainer::created, this, [this, scope](const void *key) {
            if (key == &networkSharingProvider && !m_sharing) {
                follow(scope->existing(networkSharingProvider));
            }
        });
    }
    sync();
}

// A null service leaves the footer in its loading state, with the switch disabled.
void NetworkSharingFooter::follow(std::shared_ptr<NetworkSharingService> sharing)
{
    if (!sharing) {
        return;
    }
    m_sharing = std::move(sharing);
    connect(m_sharing.get(), &Notifier::changed, this, &NetworkSharingFooter::sync);
    sync();
}

// The cases are checked in order: loading comes before the on/off state, so an unread setting is
// not reported as off. With two nodes online in service mode the result is "System service ·
// Sharing on · 2 online".
QString NetworkSharingFooter::statusText() const
{
    QString status;
    if (!m_sharing || m_sharing->loading()) {
        status = vesk::tr(this, QStringLiteral("Loading sharing"), QStringLiteral("读取共享设置"));
    } else if (!m_sharing->enabled()) {
        status = vesk::tr(this, QStringLiteral("Sharing off"), QStringLiteral("共享已关闭"));
    } else if (const int online = m_sharing->onlineCount(); online > 0) {
        status
            = vesk::tr(this, QStringLiteral("Sharing on · {n} online"), QStringLiteral("共享已开启 · {n} 个节点在线"))
                  .replace(QStringLiteral("{n}"), QString::number(online));
    } else {
        status = vesk::tr(
            this, QStringLiteral("Sharing on · No online nodes"), QStringLiteral("共享已开启 · 暂无在线节点"));
    }
    if (m_sharing && m_sharing->serviceMode()) {
        status = vesk::tr(this, QStringLiteral("System service"), QStringLiteral("系统服务")) + QStringLiteral(" · ")
            + status;
    }
    return status;
}

void NetworkSharingFooter::sync()
{
    const QString title = vesk::tr(this, QStringLiteral("Local sharing"), QStringLiteral("本地网络共享"));
    m_titleText = title;
    // An error takes the place of the whole status line, including the service mode prefix.
    const QString detail = m_sharing && m_sharing->error() ? *m_sharing->error() : statusText();
    setToolTip(title + QLatin1Char('\n') + detail);
    m_title->setToolTip(toolTip());
    m_switch->setToolTip(vesk::tr(this, QStringLiteral("Share local network"), QStringLiteral("共享本机网络")));
    const bool enabled = m_sharing && m_sharing->enabled();
    if (!m_running) {
        m_switch->setValue(enabled);
        // A busy service blocks only switching on. Busy and off gives !(true && true), a disabled
        // switch; busy and on gives !(true && false), so sharing can still be switched off.
        m_switch->setEnabled(m_sharing && !m_sharing->loading() && !(m_sharing->busy() && !enabled));
    }
    const QColor target = fillFor(enabled);
    // The service can signal many changes without an on/off change. Comparing with the fade's end
    // value keeps such calls from restarting a fade that already heads for this colour. Before the
    // first fade the end value is unset and reads as an invalid colour, which differs from any
    // target.
    if (target != m_fill && m_fade->endValue().value<QColor>() != target) {
        m_fade->stop();
        m_fade->setStartValue(m_fill);
        m_fade->setEndValue(target);
        m_fade->start();
    }
    fitTitle();
}

// Each run starts again from the theme's font rather than the label's current one, so the title
// grows back when the row gets wider.
void NetworkSharingFooter::fitTitle()
{
    // The title stays on one line: its font shrinks (down to 8 points or pixels) until it fits; a title that
    // does not fit even then ends in an ellipsis, whole in the tool tip.
    QFont font = AppTheme::dark().textStyle(TextRole::itemText).font;
    const int room = std::max(1, m_title->width());
    // QFont reports a point size of -1 when it was set in pixels, so the unit in use decides which
    // size is read and reduced.
    const bool points = font.pointSizeF() > 0;
    const auto size = [&] { return points ? font.pointSizeF() : qreal(font.pixelSize()); };
    const qreal smallest = 8;
    // Points go down by 0.5 and pixels by 1. A title too wide at 9 points is tried at 8.5 and then
    // at 8, where the loop ends even if it still does not fit.
    while (size() > smallest && QFontMetrics(font).horizontalAdvance(m_titleText) > room) {
        if (points) {
            font.setPointSizeF(font.pointSizeF() - 0.5);
        } else {
            font.setPixelSize(font.pixelSize() - 1);
        }
    }
    m_title->setFont(font);
    // Cuts from m_titleText, not from the label's text, which may already have lost its end.
    m_title->setText(QFontMetrics(font).elidedText(m_titleText, Qt::ElideRight, room));
}

void NetworkSharingFooter::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitTitle();
}

bool NetworkSharingFooter::eventFilter(QObject *watched, QEvent *event)
{
    // The layout can change the label's width without this widget being resized, so the label's
    // own resize refits the title too. The event is not consumed and goes on to the label.
    if (watched == m_title && event->type() == QEvent::Resize) {
        fitTitle();
    }
    if (watched == m_title && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        Q_EMIT settingsRequested();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void NetworkSharingFooter::changeEvent(QEvent *event)
{
    // The texts are looked up with this widget as context, so a new parent can matter as much as a
    // new language.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        sync();
    }
    QWidget::changeEvent(event);
}

void NetworkSharingFooter::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_fill);
    // Drawn after the fill, which would otherwise cover this one-pixel line along the top edge.
    painter.fillRect(QRect(0, 0, width(), 1), AppPalette::color(AppPalette::hairline));
}

} // namespace vesk::network_sharing
