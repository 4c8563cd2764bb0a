/*
 * Builds the plain set of desktop hooks that the two startup phases call: one window set-up, one
 * minimize, one activation channel and a simple root view. The hooks share a guarded pointer to
 * the host's window, and bringing it to the front goes through one helper. The activation hook
 * comes after the window set-up in phase two, so by then the window has its size. Hooks not set
 * here stay empty, and the startup code skips them.
 */
#include "client/app/startup/basic_desktop_hooks.h"

#include "engine/channel_invoke.h"
#include "engine/channel_names.h"
#include "engine/engine_host.h"
#include "engine/method_channel.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

namespace vesk {

namespace {

// Qt counts a minimized window as visible, so the visibility test alone would not restore it; a
// null window is ignored.
void showWindow(QWidget *window)
{
    if (!window) {
        return;
    }
    if (window->isMinimized()) {
        window->showNormal();
    }
    if (!window->isVisible()) {
        window->show();
    }
    window->raise();
    window->activateWindow();
}

} // namespace

DesktopHooks basicDesktopHooks(EngineHost &host)
{
    // Turns null when the window is destroyed, so a hook run later does nothing to it.
    QPointer<QWidget> window = host.hostWindow();
    // One channel end for the process; its handler is replaced by each later set-up.
    auto activation = std::make_shared<MethodChannel>(channels::kWindowActivation, host.messenger());

    DesktopHooks hooks;
    hooks.initWindow = [window](bool showOnStart, bool startupFailure) -> QCoro::Task<> {
        if (window) {
            window->setWindowTitle(QStringLiteral("Vesk"));
            window->setMinimumSize(1, 1);
            // Phase two passes false for startupFailure, which gives a fixed 1280 by 720 window.
            const QSize size = startupFailure ? QSize(440, 260) : QSize(1280, 720);
            window->resize(size);
            window->setFixedSize(size);
            if (showOnStart) {
                showWindow(window);
            }
        }
        co_return;
    };
    hooks.minimizeMainWindow = [window]() -> QCoro::Task<> {
        if (window) {
            window->showMinimized();
        }
        co_return;
    };
    hooks.initializeWindowActivation = [window, activation](std::function<QCoro::Task<>()> onUpdateShutdown)
        -> QCoro::Task<> {
        // Set before "ready" is sent, so a call that follows it finds the handler.
        activation->setMethodCallHandler([window, onUpdateShutdown](const MethodCall &call, MethodReply reply) {
            // Captures nothing and takes its values as parameters: they live in the coroutine
            // frame and outlast the handler's return while the update is awaited.
            auto work = [](QPointer<QWidget> target, std::string method, std::function<QCoro::Task<>()> update,
                           MethodReply answer) -> QCoro::Task<> {
                try {
                    if (method == "activate") {
                        showWindow(target);
                    } else if (method == "shutdownForUpdate" && update) {
                        co_await update();
                    }
                    answer.success();
                } catch (const std::exception &e) {
                    answer.error("window_activation_failed", e.what());
                }
            };
            work(window, call.method, onUpdateShutdown, reply);
        });
        std::string method = "ready";
        const ChannelValue ready = co_await invoke(*activation, std::move(method), ChannelValue());
        if (ready.isBool() && ready.toBool()) {
            showWindow(window);
        }
    };
    hooks.createRootView = [](std::shared_ptr<ProviderContainer>) -> QWidget * {
        auto *root = new QWidget;
        root->setObjectName(QStringLiteral("vesk-root"));
        auto *layout = new QVBoxLayout(root);
        auto *title = new QLabel(QStringLiteral("Vesk"));
        title->setAlignment(Qt::AlignCenter);
        layout->addWidget(title);
        return root;
    };
    return hooks;
}

} // namespace vesk
