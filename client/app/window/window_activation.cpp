/*
 * Links the runner's channel to the main window: it serves incoming calls, then announces that it
 * is ready.
 */
#include "client/app/window/window_activation.h"

#include "client/core/errors/app_exception.h"
#include "client/shared/json.h"
#include "client/ui/window/desktop_window_visibility.h"
#include "engine/channel_invoke.h"
#include "engine/method_channel.h"

namespace vesk {

namespace {

// Runs the work of one call and answers it; nothing escapes this detached task.
QCoro::Task<> answer(std::string method, std::function<QCoro::Task<>()> onUpdateShutdown, MethodReply reply)
{
    try {
        if (method == "activate") {
            co_await showMainWindowFromTray();
        } else if (method == "shutdownForUpdate" && onUpdateShutdown) {
            co_await onUpdateShutdown();
        }
        // Reached also for an unknown method, or for a shutdown without a callback; both count as
        // success with nothing done.
        reply.success();
    } catch (...) {
        reply.error("window_activation_failed", toUtf8(errorText(std::current_exception())));
    }
}

} // namespace

QCoro::Task<> initializeWindowActivation(MethodChannel &channel, std::function<QCoro::Task<>()> onUpdateShutdown)
{
    // Installed before "ready" is sent, so a call made in response already finds it. The method
    // name is copied into the task, which can outlast `call`.
    channel.setMethodCallHandler([onUpdateShutdown](const MethodCall &call, MethodReply reply) {
        answer(call.method, onUpdateShutdown, std::move(reply));
    });
    std::string method = "ready";
    ChannelValue arguments;
    const ChannelValue ready = co_await invoke(channel, std::move(method), std::move(arguments));
    // Only a reply of true shows the window; other values leave it as it is.
    if (ready.isBool() && ready.toBool()) {
        co_await showMainWindowFromTray();
    }
}

} // namespace vesk
