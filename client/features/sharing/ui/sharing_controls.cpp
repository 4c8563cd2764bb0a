/*
 * Carries a switch press from a sharing control to the service, with the questions and messages
 * that belong to it. The node routine goes through the global one when sharing is still off, and
 * both hand the actual change to sharingAction(), which turns a failure into a snack bar. Each
 * coroutine keeps the view in a QPointer, because the view can be deleted during any co_await.
 * Cancelling and failing both end normally, so callers learn the outcome by reading the service's
 * state again.
 */
#include "client/features/sharing/ui/sharing_controls.h"

#include "client/ui/components/confirm_dialog.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/snack_bar.h"

#include <QPointer>
#include <QWidget>

namespace vesk::network_sharing {

QString sharingStateLabel(const QWidget *context, SharingChannelState state)
{
    switch (state) {
    case SharingChannelState::off:
        return vesk::tr(context, QStringLiteral("Tunnel off"), QStringLiteral("通道已关闭"));
    case SharingChannelState::connecting:
        return vesk::tr(context, QStringLiteral("Connecting"), QStringLiteral("通道连接中"));
    case SharingChannelState::online:
        return vesk::tr(context, QStringLiteral("Tunnel online"), QStringLiteral("通道在线"));
    case SharingChannelState::offline:
        return vesk::tr(context, QStringLiteral("Offline · Retrying"), QStringLiteral("通道离线 · 自动重试"));
    }
    // Reached only by a value outside the four enumerators; it gives an empty label.
    return {};
}

// `action` is a by-value parameter, so the coroutine frame keeps the function and its captures
// alive until the task it returned has finished.
QCoro::Task<> sharingAction(QWidget *context, std::function<QCoro::Task<>()> action)
{
    QPointer<QWidget> view(context);
    std::exception_ptr failure;
    try {
        // Calling the action is inside the try as well, since it can throw before it returns a
        // task.
        auto running = action();
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    // `view` is null if the widget was deleted during the wait; the failure is then dropped
    // without a message.
    if (failure && view) {
        showSnackBar(view, sharingFailureMessage(failure));
    }
}

QCoro::Task<> setSharingEnabledWithGuidance(
    QWidget *context, std::shared_ptr<NetworkSharingService> sharing, bool value)
{
    QPointer<QWidget> view(context);
    // Only switching on can ask; switching off goes straight to the service. Until the first
    // co_await the view cannot have gone, so `context` is used directly, and after it only `view`.
    if (value && !sharing->hasUsableLocalSharingLink()) {
        ConfirmDialogTexts texts;
        texts.title = vesk::tr(context, QStringLiteral("Local network sharing"), QStringLiteral("本机网络共享"));
        texts.message = vesk::tr(context,
            QStringLiteral("No usable local-network sharing link exists yet. After enabling this switch, connect a "
                           "deployed server to this computer in Server deployment and generate a link using this "
                           "computer as its exit. Until then, remote devices cannot use this network."),
            QStringLiteral(
                "当前没有可用的本机网络共享链接。开启后，还需在“服务器部署”中连接服务器到这台电脑，并生成使用本机"
                "网络出口的链接；完成前远端设备无法通过本机上网。"));
        texts.cancelLabel = vesk::tr(context, QStringLiteral("Cancel"), QStringLiteral("取消"));
        texts.confirmLabel = vesk::tr(context, QStringLiteral("Continue"), QStringLiteral("继续"));
        texts.dialogKey = QStringLiteral("sharing-guidance-dialog");
        texts.cancelKey = QStringLiteral("sharing-guidance-cancel");
        texts.confirmKey = QStringLiteral("sharing-guidance-continue");
        auto asking = showConfirmDialog(context, texts);
        const bool proceed = co_await std::move(asking);
        // Nothing has been changed in the service at this point, so a refusal or a deleted view
        // needs no undoing.
        if (!view || !proceed) {
            co_return;
        }
    }
    // The lambda owns a reference to the service, which therefore outlives the widget that started
    // the action.
    std::function<QCoro::Task<>()> action = [sharing, value]() { return sharing->setEnabled(value); };
    auto acting = sharingAction(view, std::move(action));
    co_await std::move(acting);
}

QCoro::Task<> setNodeSharingWithGuidance(
    QWidget *context, std::shared_ptr<NetworkSharingService> sharing, deployment::DeploymentServer server, bool value)
{
    QPointer<QWidget> view(context);
    // Only connecting needs a ready server; disconnecting is allowed in any state.
    if (value && !server.isReady()) {
        showSnackBar(context,
            vesk::tr(context, QStringLiteral("Deploy and verify this server before connecting the local network."),
                QStringLiteral("请先部署并确认此服务器，再连接本机网络")));
        co_return;
    }
    if (value && !sharing->enabled()) {
        auto enabling = setSharingEnabledWithGuidance(context, sharing, true);
        co_await std::move(enabling);
        // The awaited call returns normally after a cancel or a failure too, so only the service
        // can tell whether sharing is really on. Without this check the node would be switched on
        // while sharing is off.
        if (!view || !sharing->enabled()) {
            co_return;
        }
    }
    const QString id = server.id;
    std::function<QCoro::Task<>()> action = [sharing, id, value]() { return sharing->setNodeEnabled(id, value); };
    auto acting = sharingAction(view, std::move(action));
    co_await std::move(acting);
}

} // namespace vesk::network_sharing
