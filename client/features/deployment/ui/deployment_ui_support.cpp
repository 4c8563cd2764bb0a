/*
 * Supplies the widgets that deployment dialogs are put together from, and the default objects
 * behind two providers: a file picker and a view of this device's network sharing. A dialog starts
 * from a frame, puts its fields into a scrolling body whose size hint follows the wrapped text,
 * and is refitted when its content changes height. The sharing view starts empty, takes in the
 * sharing service once that exists, and from then on repeats its change signal. The helper widgets
 * are created without a parent, so the caller has to place them in a layout.
 */
#include "client/features/deployment/ui/deployment_ui_support.h"

#include "client/core/errors/app_exception.h"
#include "client/features/nodes/ui/page_feedback.h"
#include "client/features/sharing/services/network_sharing_provider.h"
#include "client/features/sharing/services/network_sharing_service.h"
#include "client/features/sharing/ui/sharing_controls.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/feature_help_button.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/components/side_margins.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHostInfo>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

namespace vesk::deployment {

QString deploymentErrorText(const std::exception_ptr &error)
{
    // An exception_ptr can only be inspected by throwing it again, and it must not be null here.
    // The app's own type is tried first so that its message wins over the plain text of what().
    try {
        std::rethrow_exception(error);
    } catch (const AppException &failure) {
        return failure.message();
    } catch (const std::exception &failure) {
        return QString::fromUtf8(failure.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

DeploymentDialogFrame deploymentDialogFrame(
    QWidget *context, const QString &key, const QString &title, const FeatureHelpTopic *help)
{
    auto *scope = new DesktopLocaleScope(DesktopLocaleScope::of(context));
    auto *card = new DialogCard;
    scope->setContent(card);
    scope->setObjectName(key);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);
    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    auto *heading = new QLabel(title);
    heading->setObjectName(key + QStringLiteral("-title"));
    heading->setFont(AppTheme::dark().textStyle(TextRole::titleMedium).font);
    heading->setWordWrap(true);
    // The stretch of 1 gives the heading the spare width, which pushes the help button and a close
    // button added later to the end of the row.
    row->addWidget(heading, 1);
    if (help) {
        row->addWidget(new FeatureHelpButton(*help));
    }
    column->addLayout(row);
    return { scope, card, column, heading, row };
}

QPushButton *addDeploymentDialogClose(const DeploymentDialogFrame &frame, QWidget *context, const QString &key)
{
    auto *close = new QPushButton;
    close->setObjectName(key);
    close->setFlat(true);
    close->setProperty("variant", QStringLiteral("text"));
    close->setCursor(Qt::PointingHandCursor);
    close->setFixedSize(28, 28);
    close->setIcon(AppIcons::icon(QStringLiteral("x"), AppPalette::color(AppPalette::textSecondary)));
    close->setToolTip(vesk::tr(context, QStringLiteral("Close"), QStringLiteral("关闭")));
    close->setAccessibleName(close->toolTip());
    // Appended to the row, so it lands last only if the caller has added everything else to the
    // header before. Top alignment keeps it beside the first line when a long title wraps.
    frame.header->addWidget(close, 0, Qt::AlignTop);
    return close;
}

QPushButton *deploymentDialogButton(const QString &text, const QString &key, bool primary)
{
    auto *result = new QPushButton(text);
    result->setObjectName(key);
    // Only the secondary look needs a property; a primary button keeps the default style.
    if (!primary) {
        result->setProperty("variant", QStringLiteral("text"));
    }
    return result;
}

QLabel *deploymentNote(const QString &text, const QColor &color)
{
    auto *label = new QLabel(text);
    label->setWordWrap(true);
    const QColor shown = color.isValid() ? color : AppPalette::color(AppPalette::textSecondary);
    // HexArgb keeps the alpha channel, so a half-transparent red goes into the style sheet as
    // #80ff0000 rather than turning opaque.
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(shown.name(QColor::HexArgb)));
    return label;
}

QToolButton *deploymentAction(
    const QString &icon, const QString &key, const QString &tooltip, std::function<void()> handler, const QColor &color)
{
    auto *result = new QToolButton;
    result->setObjectName(QStringLiteral("deployment-") + key);
    const QColor grey = AppPalette::color(AppPalette::textSecondary);
    const QColor shown = color.isValid() ? color : grey;
    // The third colour is for the disabled state. It is derived from the grey and not from
    // `shown`, so a coloured action loses its colour when it has no handler.
    result->setIcon(AppIcons::icon(icon, shown, AppPalette::withOpacity(grey.rgba(), 0.35)));
    result->setIconSize(QSize(16, 16));
    result->setFixedSize(32, 32);
    result->setToolTip(tooltip);
    result->setAccessibleName(tooltip);
    result->setAutoRaise(true);
    result->setCursor(handler ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // An empty std::function converts to false. The cursor and the enabled state must be set from
    // `handler` before it is moved into the connection below.
    result->setEnabled(static_cast<bool>(handler));
    if (handler) {
        // The button is also the context object of the connection, so the handler and what it
        // captures are released with the button.
        QObject::connect(result, &QToolButton::clicked, result, std::move(handler));
    }
    return result;
}

DeploymentDialogScroll::DeploymentDialogScroll(QWidget *content)
{
    // The content follows the viewport's width, which lets wrapped notes break their lines instead
    // of running past the edge; there is no horizontal bar to reach them with.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Room between the fields and the bar, on the bar's side (the left right to left).
    if (QLayout *column = content->layout()) {
        constexpr int gap = 10;
        const QMargins margins = column->contentsMargins();
        // Works on the layout the content already has, so the caller must install it before
        // constructing the scroll area. A body with zero margins, like the link dialog's, ends up
        // with 10 on the bar's side and 0 elsewhere.
        setSideMargins(column, this, margins.left(), margins.top(), margins.right() + gap, margins.bottom());
    }
    content->setObjectName(QStringLiteral("deployment-dialog-body"));
    // The rule is bound to the object name so that child widgets don't inherit the transparent
    // background.
    content->setStyleSheet(QStringLiteral("#deployment-dialog-body { background: transparent; }"));
    setWidget(content);
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    viewport()->setAutoFillBackground(false);
    // Has to come after setWidget(), which turns the content's background filling on.
    content->setAutoFillBackground(false);
}

// Replaces QScrollArea's own hint, which is capped at a multiple of the font height and would make
// a long dialog scroll although the window has room.
QSize DeploymentDialogScroll::sizeHint() const
{
    QWidget *content = widget();
    if (!content) {
        return QScrollArea::sizeHint();
    }
    // Wrapped text needs more lines in a narrower space, so the height is asked for the real
    // viewport width where there is one. The returned width is still the content's own hint, so
    // the current size doesn't feed back into it.
    const int width = viewport()->width() > 0 ? viewport()->width() : content->sizeHint().width();
    const int height = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
    return { content->sizeHint().width(), height };
}

QLabel *deploymentCaption(const QString &text)
{
    auto *label = new QLabel(text);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(AppPalette::color(AppPalette::textSecondary).name()));
    return label;
}

namespace {

// The toolkit's open-file dialog, window-modal without a nested event loop; no type filter.
class SystemFilePicker final : public DeploymentFilePicker {
public:
    QCoro::Task<QString> pickFile(QWidget *context, QString title) override
    {
        // The dialog is a child of the context's window and can be destroyed with it while the
        // coroutine waits, hence the QPointer and the check after the await.
        QPointer<QFileDialog> dialog = new QFileDialog(context ? context->window() : nullptr, title);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->open();
        // finished is emitted for accepting and for cancelling alike, so one await covers both;
        // `result` tells them apart.
        const int result = co_await qCoro(dialog.data(), &QDialog::finished);
        if (!dialog) {
            co_return QString();
        }
        // value(0) yields an empty string for an empty list, the same answer as a cancelled
        // dialog.
        QString chosen = result == QDialog::Accepted ? dialog->selectedFiles().value(0) : QString();
        // Deferred deletion, because the coroutine may be resumed from inside the dialog's own
        // signal.
        dialog->deleteLater();
        co_return chosen;
    }
};

} // namespace

const Provider<DeploymentFilePicker> deploymentFilePickerProvider { "deploymentFilePicker",
    [](ProviderContainer &) -> std::shared_ptr<DeploymentFilePicker> { return std::make_shared<SystemFilePicker>(); } };

// The machine's host name, which also stands in for the sharing service's device name until that
// service arrives.
QString DeploymentSharingView::deviceName() const
{
    return QHostInfo::localHostName();
}

namespace {

// The view over the app's network-sharing state, once the start-up task "network sharing" has made it; until
// then it answers as a view without sharing and never makes the state itself.
class NetworkSharingView final : public DeploymentSharingView {
public:
    NetworkSharingView(ProviderContainer &container, bool supported)
        : m_supported(supported)
    {
        // The callback may run long after construction. A QPointer lets it notice that the view is
        // gone without keeping the view alive.
        QPointer<NetworkSharingView> self(this);
        whenNetworkSharingMade(
            container, this, [self](std::shared_ptr<network_sharing::NetworkSharingService> sharing) {
                if (!self) {
                    return;
                }
                // Stored before the signal goes out, so a listener that reads the view again
                // already gets the real device id instead of an empty one.
                self->m_sharing = std::move(sharing);
                QObject::connect(
                    self->m_sharing.get(), &Notifier::changed, self.data(), &DeploymentSharingView::changed);
                // The arrival of the service is a change in itself: an open link dialog refreshes
                // on it and can enable its local exit.
                Q_EMIT self->changed();
            });
    }
    bool supported() const override { return m_supported; }
    QString deviceId() const override { return m_sharing ? m_sharing->deviceId() : QString(); }
    QString deviceName() const override
    {
        return m_sharing ? m_sharing->deviceName() : DeploymentSharingView::deviceName();
    }
    bool canUse(const QString &serverId) const override
    {
        // False until the service has arrived, even on a supported platform; afterwards the
        // service decides for this device's own id.
        return m_supported && m_sharing && m_sharing->canUse(serverId, m_sharing->deviceId());
    }
    QString stateLabel(const QString &serverId, const QWidget *context) const override
    {
        return m_sharing ? network_sharing::sharingStateLabel(context, m_sharing->stateFor(serverId))
                         : DeploymentSharingView::stateLabel(serverId, context);
    }

private:
    std::shared_ptr<network_sharing::NetworkSharingService> m_sharing;
    bool m_supported;
};

} // namespace

QString DeploymentSharingView::stateLabel(const QString &serverId, const QWidget *context) const
{
    Q_UNUSED(serverId);
    return vesk::tr(context, QStringLiteral("Off"), QStringLiteral("未开启"));
}

const Provider<DeploymentSharingView> deploymentSharingViewProvider { "deploymentSharingView",
    [](ProviderContainer &container) -> std::shared_ptr<DeploymentSharingView> {
        // Read once, so whether sharing is supported stays fixed for the life of the view.
        const bool supported = *container.read(networkSharingSupportedProvider);
        return std::make_shared<NetworkSharingView>(container, supported);
    } };

void refitDeploymentDialog(OverlayLayer *layer, const DeploymentDialogFrame &frame, QScrollArea *scroll, QSize maxSize)
{
    if (!layer) {
        return;
    }
    // Works from the inside out: the body's layout is recomputed first, because the scroll area's
    // hint, then the card's and the scope's, build on it. Centring first would use the old height.
    // The scroll area must hold a widget and the card a layout.
    if (QLayout *content = scroll->widget()->layout()) {
        content->invalidate();
        content->activate();
    }
    scroll->updateGeometry();
    frame.card->layout()->invalidate();
    frame.card->updateGeometry();
    if (QLayout *outer = frame.scope->layout()) {
        outer->invalidate();
    }
    layer->centerContent(frame.scope, maxSize, 24);
}

} // namespace vesk::deployment
