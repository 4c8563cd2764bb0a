#include "client/ui/components/confirm_dialog.h"
#include "client/ui/components/dialog_card.h"

#include "client/ui/components/overlay_layer.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

#include <memory>

namespace vesk {

namespace {

// Tells the waiting dialog task that the dialog is gone; it lives in the task, so it outlasts the layer.
class DialogClosed : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void closed();
};

} // namespace

QCoro::Task<bool> showConfirmDialog(QWidget *context, ConfirmDialogTexts texts)
{
    if (!context) {
        co_return false;
    }
    const AppTheme theme = AppTheme::dark();
    QPointer<OverlayLayer> layer = new OverlayLayer(context, AppPalette::color(AppPalette::barrier));
    layer->setDismissOnEscape(true);

    auto *dialog = new DialogCard;
    dialog->setObjectName(texts.dialogKey.isEmpty() ? QStringLiteral("confirm-dialog") : texts.dialogKey);
    auto *title = new QLabel(texts.title);
    title->setObjectName(QStringLiteral("confirm-dialog-title"));
    title->setFont(theme.textStyle(TextRole::titleMedium).font);
    title->setWordWrap(true);
    auto *message = new QLabel(texts.message);
    message->setObjectName(QStringLiteral("confirm-dialog-message"));
    const TextStyle body = theme.textStyle(TextRole::bodyLarge);
    message->setFont(body.font);
    message->setWordWrap(true);
    QPalette messagePalette = message->palette();
    messagePalette.setColor(QPalette::WindowText, AppPalette::color(AppPalette::textSecondary));
    message->setPalette(messagePalette);

    auto *cancel = new QPushButton(texts.cancelLabel);
    cancel->setObjectName(texts.cancelKey.isEmpty() ? QStringLiteral("confirm-dialog-cancel") : texts.cancelKey);
    cancel->setProperty("variant", QStringLiteral("text"));
    cancel->setCursor(Qt::PointingHandCursor);
    auto *confirm = new QPushButton(texts.confirmLabel);
    confirm->setObjectName(texts.confirmKey.isEmpty() ? QStringLiteral("confirm-dialog-confirm") : texts.confirmKey);
    confirm->setCursor(Qt::PointingHandCursor);
    if (texts.danger) {
        confirm->setStyleSheet(QStringLiteral("QPushButton { background-color: #EF4444; color: #ffffff; }"));
    }

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    auto *column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);
    column->addWidget(title);
    column->addWidget(message);
    column->addStretch(1);
    column->addLayout(buttons);
    layer->centerContent(dialog, QSize(420, 200), 24);
    if (texts.focusCancel) {
        cancel->setFocus(Qt::OtherFocusReason);
    }

    // Lives in this task, so the answer outlasts the layer whatever ends it.
    auto answer = std::make_shared<bool>(false);
    QObject::connect(cancel, &QPushButton::clicked, layer, &OverlayLayer::dismiss);
    QObject::connect(confirm, &QPushButton::clicked, layer, [answer, layer] {
        *answer = true;
        if (layer) {
            layer->dismiss();
        }
    });
    // A dismissed layer says so (and deletes itself later); a layer that goes with its window is only
    // destroyed. The task resumes from the event loop, never inside the layer's own calls.
    DialogClosed gone;
    QObject::connect(layer.data(), &OverlayLayer::dismissed, &gone, &DialogClosed::closed, Qt::QueuedConnection);
    QObject::connect(layer.data(), &QObject::destroyed, &gone, &DialogClosed::closed, Qt::QueuedConnection);
    co_await qCoro(&gone, &DialogClosed::closed);
    co_return *answer;
}

} // namespace vesk

#include "confirm_dialog.moc"
