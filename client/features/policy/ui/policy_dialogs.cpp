/*
 * Asks for a policy's name and description on an overlay layer and waits for the layer to close.
 * Save stores the texts in a shared answer and dismisses the layer; a close by other means leaves
 * the answer at its default, with saved false. The waiting is done by overlayClosed(), which joins
 * the layer's two ways of ending into one signal that a coroutine can await.
 */
#include "client/features/policy/ui/policy_dialogs.h"
#include "client/ui/components/dialog_card.h"

#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

#include <memory>

namespace vesk {

namespace {

// Joins several signals into one, since qCoro() waits for a single signal. A Q_OBJECT class in a
// .cpp file needs the .moc include at the end.
class ClosedSignal : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void closed();
};

} // namespace

QCoro::Task<> overlayClosed(OverlayLayer *layer)
{
    if (!layer || layer->isDismissed()) {
        co_return;
    }
    ClosedSignal gone;
    // Queued, so the coroutine resumes after the layer's own dismiss code or destructor has
    // returned, not in the middle of it.
    QObject::connect(layer, &OverlayLayer::dismissed, &gone, &ClosedSignal::closed, Qt::QueuedConnection);
    QObject::connect(layer, &QObject::destroyed, &gone, &ClosedSignal::closed, Qt::QueuedConnection);
    co_await qCoro(&gone, &ClosedSignal::closed);
}

QCoro::Task<EditPolicyAnswer> showEditPolicyDialog(
    QWidget *context, QString name, QString description)
{
    if (!context) {
        co_return EditPolicyAnswer {};
    }
    const AppTheme theme = AppTheme::dark();
    QPointer<OverlayLayer> layer = new OverlayLayer(context, AppPalette::color(AppPalette::barrier));
    layer->setDismissOnEscape(true);
    auto *frame = new DialogCard;
    frame->setObjectName(QStringLiteral("policy-edit-dialog"));
    auto *title = new QLabel(tr(context, QStringLiteral("Edit policy details"), QStringLiteral("编辑策略信息")));
    title->setFont(theme.textStyle(TextRole::titleMedium).font);
    auto *nameLabel = new QLabel(tr(context, QStringLiteral("Name"), QStringLiteral("名称")));
    auto *nameField = new QLineEdit(name);
    nameField->setObjectName(QStringLiteral("policy-edit-name"));
    auto *descriptionLabel
        = new QLabel(tr(context, QStringLiteral("Description (optional)"), QStringLiteral("描述（可选）")));
    auto *descriptionField = new QLineEdit(description);
    descriptionField->setObjectName(QStringLiteral("policy-edit-description"));
    auto *cancel = new QPushButton(tr(context, QStringLiteral("Cancel"), QStringLiteral("取消")));
    cancel->setObjectName(QStringLiteral("policy-edit-cancel"));
    cancel->setProperty("variant", QStringLiteral("text"));
    auto *save = new QPushButton(tr(context, QStringLiteral("Save"), QStringLiteral("保存")));
    save->setObjectName(QStringLiteral("policy-edit-save"));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    // The widgets made without a parent become children of frame through this layout and are
    // deleted with it.
    auto *column = new QVBoxLayout(frame);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(8);
    column->addWidget(title);
    column->addWidget(nameLabel);
    column->addWidget(nameField);
    column->addWidget(descriptionLabel);
    column->addWidget(descriptionField);
    column->addSpacing(8);
    column->addLayout(buttons);
    layer->centerContent(frame, QSize(420, 300), 24);
    nameField->setFocus();

    // Shared because the Save handler belongs to the layer, which can live longer than this
    // coroutine.
    auto answer = std::make_shared<EditPolicyAnswer>();
    QObject::connect(cancel, &QPushButton::clicked, layer, &OverlayLayer::dismiss);
    // The answer is filled before the layer is dismissed. "  Home " comes back as "Home"; an empty
    // name is passed on as it is.
    QObject::connect(save, &QPushButton::clicked, layer, [answer, layer, nameField, descriptionField] {
        *answer = EditPolicyAnswer { true, nameField->text().trimmed(), descriptionField->text().trimmed() };
        if (layer) {
            layer->dismiss();
        }
    });
    // overlayClosed() runs up to its wait at this call, so it is connected before the event loop
    // can deliver a click.
    auto closed = overlayClosed(layer.data());
    co_await std::move(closed);
    co_return *answer;
}

} // namespace vesk

#include "policy_dialogs.moc"
