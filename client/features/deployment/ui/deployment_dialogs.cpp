/*
 * Builds the dialogs that rename a link, show a server's log and show a link as a QR code. Each
 * one is a coroutine that fills a frame, opens it in an overlay layer and then waits in
 * layerClosed() until the layer goes away, so the caller resumes only after the dialog is
 * finished. A null context ends each of them before anything is built. Only the rename dialog
 * returns a value, which travels from its button handlers to the coroutine in a shared optional.
 */
#include "client/features/deployment/ui/deployment_dialogs.h"

#include "client/features/deployment/services/deployment_service.h"
#include "client/features/deployment/ui/deployment_ui_support.h"
#include "client/features/nodes/ui/page_feedback.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/theme/app_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace vesk::deployment {

QCoro::Task<std::optional<QString>> renameDialog(QWidget *context, QString current)
{
    if (!context) {
        co_return std::nullopt;
    }
    auto frame = deploymentDialogFrame(context, QStringLiteral("deployment-rename-dialog"),
        vesk::tr(context, QStringLiteral("Rename"), QStringLiteral("重命名")));
    auto *label = new QLabel(vesk::tr(context, QStringLiteral("Node name"), QStringLiteral("节点名称")));
    auto *edit = new QLineEdit(current);
    edit->setObjectName(QStringLiteral("deployment-rename-field"));
    // The limit also applies to the text already in the field, so a current name longer than 200
    // characters is cut as the dialog opens.
    edit->setMaxLength(200);
    frame.column->addWidget(label);
    frame.column->addWidget(edit);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = deploymentDialogButton(vesk::tr(context, QStringLiteral("Cancel"), QStringLiteral("取消")),
        QStringLiteral("deployment-rename-cancel"), false);
    auto *save = deploymentDialogButton(vesk::tr(context, QStringLiteral("Save"), QStringLiteral("保存")),
        QStringLiteral("deployment-rename-save"), true);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    frame.column->addLayout(buttons);
    QPointer<OverlayLayer> layer = openDialogLayer(context, frame.scope, QSize(420, 220));
    edit->setFocus();
    // Shared because the accept handler keeps its own copy of the pointer. It stays empty unless
    // accept fills it, so Cancel or any other way of closing the layer returns nothing.
    auto answer = std::make_shared<std::optional<QString>>();
    QObject::connect(cancel, &QPushButton::clicked, layer, &OverlayLayer::dismiss);
    // Serves both the Save button and the Return key. A name of spaces only trims to empty and
    // leaves the dialog open. The answer is written before dismiss() because the waiting coroutine
    // reads it once the layer has closed.
    auto accept = [=] {
        const QString text = edit->text().trimmed();
        if (text.isEmpty()) {
            return;
        }
        *answer = text;
        layer->dismiss();
    };
    QObject::connect(save, &QPushButton::clicked, layer, accept);
    QObject::connect(edit, &QLineEdit::returnPressed, layer, accept);
    co_await layerClosed(layer.data());
    co_return *answer;
}

QCoro::Task<> logDialog(QWidget *context, std::shared_ptr<DeploymentService> service, QString serverId)
{
    if (!context || !service) {
        co_return;
    }
    QString name;
    // The name is needed for the title, so when the lookup throws, the dialog does not open and
    // nothing is reported.
    try {
        name = service->server(serverId).name;
    } catch (const AppException &) {
        co_return;
    }
    auto frame = deploymentDialogFrame(context, QStringLiteral("deployment-log-dialog"),
        name + QStringLiteral(" · ") + vesk::tr(context, QStringLiteral("Deployment log"), QStringLiteral("部署日志")));
    auto *text = new QPlainTextEdit;
    text->setObjectName(QStringLiteral("deployment-log-text"));
    text->setReadOnly(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setFont(AppTheme::makeFont(AppTheme::monoFamilies(), 12, QFont::Normal));
    text->setFixedSize(700, 380);
    frame.column->addWidget(text);
    const QString empty = vesk::tr(context, QStringLiteral("No deployment log"), QStringLiteral("暂无部署日志"));
    // Follows the service: the log grows while an operation writes to it; the view stays at the end when
    // it was there.
    auto show = [text, service, serverId, empty] {
        QString log;
        try {
            // If the lookup throws while the dialog is open, the log stays empty and the view
            // shows the "no log" text instead.
            log = service->server(serverId).log;
        } catch (const AppException &) { }
        const QString shown = log.isEmpty() ? empty : log;
        // A change signal that leaves this log as it was must not reset the user's selection and
        // scroll position, which setPlainText() would do.
        if (shown == text->toPlainText()) {
            return;
        }
        QScrollBar *bar = text->verticalScrollBar();
        // Measured before the text is replaced, because setPlainText() changes both the range and
        // the position. A log too short to scroll has value 0 and maximum 0, so it counts as being
        // at the end.
        const bool atEnd = bar->value() == bar->maximum();
        text->setPlainText(shown);
        if (atEnd) {
            bar->setValue(bar->maximum());
        }
    };
    show();
    // The text view is the context object, so the connection ends with it. Until then the
    // handler's copy of the pointer keeps the service alive.
    QObject::connect(service.get(), &DeploymentService::changed, text, show);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *close = deploymentDialogButton(vesk::tr(context, QStringLiteral("Close"), QStringLiteral("关闭")),
        QStringLiteral("deployment-log-close"), true);
    buttons->addWidget(close);
    frame.column->addLayout(buttons);
    // 748 pixels: the text view's fixed 700 plus 48 around it.
    QPointer<OverlayLayer> layer = openDialogLayer(context, frame.scope, QSize(700 + 48, 540));
    QObject::connect(close, &QPushButton::clicked, layer, &OverlayLayer::dismiss);
    co_await layerClosed(layer.data());
}

// Uses the same error correction level as DeploymentQrView, so the modules returned here are those
// of the code that the view is given. Change the level in both places.
std::optional<std::vector<std::vector<bool>>> deploymentQrModules(const QString &text)
{
    return qrModules(text, QrErrorLevel::medium);
}

DeploymentQrView::DeploymentQrView(const QString &text, QWidget *parent)
    : QrCodeView(text, QrErrorLevel::medium, 16, parent)
{
    setObjectName(QStringLiteral("deployment-qr-code"));
    setAccessibleName(vesk::tr(this, QStringLiteral("Node QR code"), QStringLiteral("节点二维码")));
}

QCoro::Task<> qrDialog(QWidget *context, QString title, QString link)
{
    if (!context) {
        co_return;
    }
    auto frame = deploymentDialogFrame(context, QStringLiteral("deployment-qr-dialog"), title);
    auto *code = new DeploymentQrView(link);
    frame.column->addWidget(code, 0, Qt::AlignHCenter);
    auto *caption = deploymentNote(vesk::tr(context, QStringLiteral("Scan from Add node in Vesk for iOS / Android."),
        QStringLiteral("在 Vesk iOS / Android 的「添加节点」页面扫码添加。")));
    caption->setAlignment(Qt::AlignHCenter);
    frame.column->addWidget(caption);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *close = deploymentDialogButton(vesk::tr(context, QStringLiteral("Close"), QStringLiteral("关闭")),
        QStringLiteral("deployment-qr-close"), true);
    buttons->addWidget(close);
    frame.column->addLayout(buttons);
    QPointer<OverlayLayer> layer = openDialogLayer(context, frame.scope, QSize(368, 520));
    QObject::connect(close, &QPushButton::clicked, layer, &OverlayLayer::dismiss);
    co_await layerClosed(layer.data());
}

} // namespace vesk::deployment
