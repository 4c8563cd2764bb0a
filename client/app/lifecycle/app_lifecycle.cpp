/*
 * Starts the parts of the desktop app that run beside its window, answers tray clicks and takes
 * everything down in a fixed order. init() runs the start hooks and tasks and then the tray, whose
 * clicks come back through handleTrayClick to hooks, pages or the shutdown. Closing the window,
 * quitting, updating and termination requests lead to shutdown(), which runs the one
 * DesktopShutdown that exit() builds, though a close may only hide the window. The m_shuttingDown
 * flag turns away later clicks and closes. The container is held by a guarded pointer that is
 * checked again after waits, since it can go while a coroutine is suspended.
 */
#include "client/app/lifecycle/app_lifecycle.h"

#include "client/app/lifecycle/termination_signals.h"
#include "client/app/router/router_provider.h"
#include "client/app/startup/startup_task.h"
#include "client/core/async/background.h"
#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/local_store.h"
#include "client/features/ip_lookup/ip_lookup_providers.h"
#include "client/features/sharing/services/network_sharing_provider.h"
#include "client/features/tray/floating_window_controller.h"
#include "client/features/tray/tray_service.h"
#include "client/platform/system_proxy.h"
#include "client/ui/window/desktop_window_visibility.h"
#include "client/ui/window/window_manager.h"

namespace vesk {

namespace {

using ContainerAction = std::function<QCoro::Task<>(ProviderContainer &)>;

// Runs `action` on the container while it is still usable; StateError once it is gone or disposed.
QCoro::Task<> onContainer(QPointer<ProviderContainer> container, ContainerAction action)
{
    // This is a coroutine, so the error is kept in the task and reaches whoever awaits it, not the
    // code that merely creates it.
    if (!container || container->isDisposed()) {
        throw StateError(QStringLiteral("The app's providers are no longer available"));
    }
    // An empty action counts as done, which lets callers pass optional hooks straight through.
    // `action` is a by-value parameter, so its captures live in the coroutine frame until the
    // awaited task ends.
    if (action) {
        co_await action(*container);
    }
}

QCoro::Task<> disposeContainer(QPointer<ProviderContainer> container)
{
    // Only a container that is gone is an error here. One that is already disposed skips dispose()
    // below but still waits for the pools, unlike in onContainer, which throws for both.
    if (!container) {
        throw StateError(QStringLiteral("The app's providers are no longer available"));
    }
    // IP lookups under way hold a probe core's secrets and a browser profile in the temporary folder: they are
    // cut short and cleaned up before their services go.
    if (container->contains(&nodeIPBrowserProvider)) {
        // The shared pointer keeps the service alive while its shutdown is awaited, whatever
        // happens to the container meanwhile.
        const std::shared_ptr<NodeIPBrowserService> lookups = container->read(nodeIPBrowserProvider);
        co_await lookups->lookups().shutDown();
        if (!container) {
            throw StateError(QStringLiteral("The app's providers are no longer available"));
        }
    }
    if (!container->isDisposed()) {
        container->dispose();
    }
    // What the disposed state handed to the pools ends before the local store closes and the process ends, also
    // when the state was disposed while the lookups shut down.
    co_await appPoolsDrained();
}

QCoro::Task<> closeLocalStore()
{
    BoxStore &store = localStore();
    co_await store.close();
}

// Switches prevent-close off and destroys the window; a failure to switch is reported after the window is
// destroyed all the same.
QCoro::Task<> destroyMainWindow()
{
    const auto manager = mainWindowManager();
    // Without a main window there is nothing to destroy, and the task completes normally.
    if (!manager) {
        co_return;
    }
    std::exception_ptr error;
    try {
        co_await manager->setPreventClose(false);
    } catch (...) {
        // Kept for later because C++ allows no co_await inside a handler, and destroy() has to be
        // awaited whether or not the switch worked.
        error = std::current_exception();
    }
    co_await manager->destroy();
    if (error) {
        std::rethrow_exception(error);
    }
}

// For work started from a click: its failure has nowhere to go.
QCoro::Task<> runQuietly(std::function<QCoro::Task<>()> work)
{
    // Callers drop the returned task at once; `work` is held by value in the coroutine frame, so
    // it outlives them.
    try {
        co_await work();
    } catch (...) { }
}

} // namespace

AppLifecycle::AppLifecycle(
    ProviderContainer &container, LifecycleHooks hooks, std::chrono::milliseconds shutdownStepLimit)
    : m_container(&container)
    , m_hooks(std::move(hooks))
    , m_stepLimit(shutdownStepLimit)
{
    setObjectName(QStringLiteral("app-lifecycle"));
}

void AppLifecycle::attachToWindow(WindowManager *manager)
{
    if (manager) {
        connect(manager, &WindowManager::closeRequested, this, &AppLifecycle::onWindowClose);
    }
}

QCoro::Task<> AppLifecycle::init()
{
    // Keeps the lifecycle alive across every suspension below. The object must already be owned by
    // a shared_ptr, or shared_from_this throws.
    const auto self = shared_from_this();
    if (!m_container) {
        throw StateError(QStringLiteral("The app's providers are no longer available"));
    }
    if (m_hooks.startNetworkPower) {
        m_hooks.startNetworkPower(*m_container);
    }

    // N.B. GCC 12 destroys temporaries of a co_await expression twice: names and actions are made first.
    const QPointer<ProviderContainer> container = m_container;
    // The hook is copied out so that the task depends on the container alone and not on this
    // object.
    const auto startRecorder = m_hooks.startTrafficRecorder;
    std::function<QCoro::Task<>()> recorder = [container, startRecorder]() {
        return onContainer(container, [startRecorder](ProviderContainer &c) -> QCoro::Task<> {
            if (startRecorder) {
                startRecorder(c);
            }
            co_return;
        });
    };
    QString recorderName = QStringLiteral("traffic recorder");
    co_await runDesktopStartupTask<void>(std::move(recorderName), std::move(recorder));

    // The one place that makes the network-sharing state; not once the shutdown has begun (its exit step has
    // found nothing to stop, or will).
    const std::weak_ptr<AppLifecycle> sharingOwner = self;
    // The weak pointer lets the task run without keeping the lifecycle alive; if the lifecycle has
    // gone by then, no sharing state is made.
    std::function<QCoro::Task<>()> sharing = [container, sharingOwner]() {
        return onContainer(container, [sharingOwner](ProviderContainer &c) -> QCoro::Task<> {
            const std::shared_ptr<AppLifecycle> owner = sharingOwner.lock();
            if (owner && !owner->isShuttingDown()) {
                c.read(networkSharingProvider);
            }
            co_return;
        });
    };
    QString sharingName = QStringLiteral("network sharing");
    co_await runDesktopStartupTask<void>(std::move(sharingName), std::move(sharing));

    try {
        // Thrown inside the try block, so a missing container is logged as a tray failure and
        // init() still completes.
        if (!m_container || m_container->isDisposed()) {
            throw StateError(QStringLiteral("The app's providers are no longer available"));
        }
        const auto tray = m_container->read(trayServiceProvider);
        // The tray stores the handler, so a shared pointer in it would keep the lifecycle alive
        // for as long as the tray. The handler is set before the tray's init(), so it is in place
        // for the first click.
        std::weak_ptr<AppLifecycle> weak = self;
        tray->setClickHandler([weak](const QString &key) {
            if (const auto lifecycle = weak.lock()) {
                lifecycle->handleTrayClick(key);
            }
        });
        co_await tray->init();
        if (!m_container || m_container->isDisposed()) {
            throw StateError(QStringLiteral("The app's providers are no longer available"));
        }
        // Read for its effect alone; the result is not used.
        m_container->read(trayAutoRefreshProvider);
    } catch (...) {
        ConnectionLog::instance().record(QStringLiteral("WARNING"), QStringLiteral("startup"),
            QStringLiteral("Tray initialization failed: ") + errorText(std::current_exception()) + QLatin1Char('\n'));
    }
}

void AppLifecycle::onWindowClose()
{
    if (m_shuttingDown) {
        return;
    }
    // The task is not awaited: checkAndShutdown goes on by itself and holds the lifecycle through
    // its own `self`.
    checkAndShutdown();
}

QCoro::Task<> AppLifecycle::checkAndShutdown()
{
    const auto self = shared_from_this();
    // These defaults decide what a failed read means. If the setting cannot be read, the window
    // still hides as long as the menu is ready; if the tray cannot be read, menuReady stays false
    // and the app shuts down, so the window is not hidden without a menu to bring it back.
    bool closeToTray = true;
    bool menuReady = false;
    if (m_container && !m_container->isDisposed()) {
        try {
            closeToTray = m_container->read(appStorageProvider)->closeToTray();
        } catch (...) { }
        try {
            menuReady = m_container->read(trayServiceProvider)->menuReady();
        } catch (...) { }
    }
    if (closeToTray && menuReady) {
        try {
            co_await hideMainWindowToTray();
        } catch (...) { }
        co_return;
    }
    co_await shutdown();
}

QCoro::Task<> AppLifecycle::shutdown()
{
    const auto self = shared_from_this();
    // Set before the first suspension, so close requests and clicks that arrive while the steps
    // run are turned away. The flag does not stop a second call of shutdown(), which reaches the
    // same DesktopShutdown through exit().
    m_shuttingDown = true;
    if (m_container && !m_container->isDisposed()) {
        try {
            m_container->read(floatingWindowEnabledProvider)->shutdown();
        } catch (...) {
            // The shutdown goes on without the floating window.
        }
    }
    co_await exit().run();
}

QCoro::Task<> AppLifecycle::shutdownForUpdate()
{
    const auto self = shared_from_this();
    // With a shutdown already begun, the connection is not recorded, since the step that stops the
    // core may have run; the call only waits on the same DesktopShutdown.
    if (m_shuttingDown) {
        co_await exit().run();
        co_return;
    }
    // Set before the recording, which can suspend, so that no new tray click changes the
    // connection between the record and the shutdown.
    m_shuttingDown = true;
    std::exception_ptr error;
    try {
        if (!m_container || m_container->isDisposed()) {
            throw StateError(QStringLiteral("The app's providers are no longer available"));
        }
        // Without this hook the core counts as not connected. It has to be asked before
        // shutdown(), whose first step stops the core.
        const bool connected = m_hooks.coreConnected ? m_hooks.coreConnected(*m_container) : false;
        if (m_hooks.preserveConnectionForUpdate) {
            co_await m_hooks.preserveConnectionForUpdate(*m_container, connected);
        }
    } catch (...) {
        error = std::current_exception();
    }
    co_await shutdown();
    if (error) {
        std::rethrow_exception(error);
    }
}

void AppLifecycle::listenForTermination(TerminationSignals *listener)
{
    // Only one listener is taken on; while it exists, a further call changes nothing, and a
    // listener passed to it is not adopted.
    if (m_terminationSignals) {
        return;
    }
    if (listener) {
        listener->setParent(this);
    } else {
        listener = new TerminationSignals(this);
    }
    // Only a warning: the listener is still connected and kept, and startup goes on.
    if (!listener->isListening()) {
        ConnectionLog::instance().record(QStringLiteral("WARNING"), QStringLiteral("startup"),
            QStringLiteral("Cannot listen for the end of the session; a logout ends the app without its shutdown"));
    }
    connect(listener, &TerminationSignals::requested, this, &AppLifecycle::onTerminationRequested);
    connect(this, &AppLifecycle::coreStoppedAndProxyRestored, listener, &TerminationSignals::release);
    m_terminationSignals = listener;
}

void AppLifecycle::onTerminationRequested(const QString &reason)
{
    auto &log = ConnectionLog::instance();
    if (m_shuttingDown) {
        log.record(QStringLiteral("INFO"), QStringLiteral("shutdown"),
            reason + QStringLiteral(" received during the shutdown"));
        return;
    }
    log.record(QStringLiteral("INFO"), QStringLiteral("shutdown"), reason + QStringLiteral(" received: shutting down"));
    // Stored before shutdown(), because the closing action built in exit() reads it to decide
    // whether to log the finish. Other ways out leave it empty and get no such line.
    m_terminationReason = reason;
    shutdown();
}

DesktopShutdown &AppLifecycle::exit()
{
    // Built on first use and then kept, so every way out runs the same object and the steps are
    // set up once.
    if (!m_exit) {
        const QPointer<ProviderContainer> container = m_container;
        // The steps capture copies of the hooks and a guarded container pointer instead of `this`,
        // so they can run without the lifecycle.
        const LifecycleHooks hooks = m_hooks;
        std::vector<DesktopShutdown::Step> steps;
        steps.emplace_back(QStringLiteral("proxy core"),
            [container, stop = hooks.stopProxyCore]() { return onContainer(container, stop); });
        steps.emplace_back(QStringLiteral("network sharing"), [container]() {
            return onContainer(container, [](ProviderContainer &c) -> QCoro::Task<> {
                // Only what the start-up task made: a state made here would first start loading and sharing.
                if (const auto sharing = c.existing(networkSharingProvider)) {
                    co_await sharing->shutdown();
                }
            });
        });
        steps.emplace_back(QStringLiteral("system proxy"), [container]() {
            return onContainer(container, [](ProviderContainer &c) { return c.read(systemProxyProvider)->disable(); });
        });
        steps.emplace_back(QStringLiteral("tray"), [container]() {
            return onContainer(container, [](ProviderContainer &c) -> QCoro::Task<> {
                c.read(trayServiceProvider)->dispose();
                co_return;
            });
        });
        steps.emplace_back(QStringLiteral("connection state"),
            [container, pending = hooks.pendingConnectionWrite]() { return onContainer(container, pending); });
        // Comes after the steps that go through onContainer, which throws once the container is
        // disposed, and before the local store closes, because work still draining from the pools
        // may need it.
        steps.emplace_back(QStringLiteral("providers"), [container]() { return disposeContainer(container); });
        steps.emplace_back(QStringLiteral("local storage"), [] { return closeLocalStore(); });
        // A guarded pointer, so the callbacks do not keep the lifecycle alive. If it has gone, the
        // log line and the signal are left out, but the window is still destroyed.
        const QPointer<AppLifecycle> self = this;
        m_exit = std::make_unique<DesktopShutdown>([] { return beginMainWindowShutdown(); }, std::move(steps),
            [self] {
                if (self && self->m_terminationReason) {
                    // Destroying the window ends the process: this line and every one before it must be on disk.
                    ConnectionLog::instance().recordAndWriteNow(QStringLiteral("INFO"), QStringLiteral("shutdown"),
                        QStringLiteral("Shutdown after %1 finished").arg(*self->m_terminationReason));
                }
                return destroyMainWindow();
            },
            m_stepLimit);
        m_exit->onStepEnded([self](const QString &step) {
            // Matched by the text given to the step above. If only one of the two strings changed,
            // the signal would no longer be sent and the termination listener would not be
            // released by it.
            if (self && step == QStringLiteral("system proxy")) {
                Q_EMIT self->coreStoppedAndProxyRestored();
            }
        });
    }
    return *m_exit;
}

void AppLifecycle::handleTrayClick(const QString &key)
{
    if (m_shuttingDown) {
        return;
    }
    const auto self = shared_from_this();
    const QPointer<ProviderContainer> container = m_container;
    using IdHook = std::function<QCoro::Task<>(ProviderContainer &, qint64)>;
    // `this` is used only while handleTrayClick runs. The action handed on holds its own copies of
    // the container pointer, the hook and the id, and an empty hook does nothing.
    const auto select = [this, container](const IdHook &hook, qint64 id) {
        guardTrayAction([container, hook, id]() {
            return onContainer(container, [hook, id](ProviderContainer &c) -> QCoro::Task<> {
                if (hook) {
                    co_await hook(c, id);
                }
            });
        });
    };

    // Keys that carry an id are tried first, and each parser that finds none passes the key on to
    // the next test. A key that matches nothing is ignored.
    if (const auto id = TrayMenuKey::selectedNodeId(key)) {
        select(m_hooks.selectNode, *id);
    } else if (const auto id = TrayMenuKey::selectedNodeGroupId(key)) {
        select(m_hooks.selectNodeGroup, *id);
    } else if (const auto id = TrayMenuKey::selectedPolicyId(key)) {
        select(m_hooks.selectPolicy, *id);
    } else if (key == TrayMenuKey::kShowWindow) {
        // A failure to show the window is dropped here; guardTrayAction would answer it by trying
        // to show the window again.
        runQuietly([] { return showMainWindowFromTray(); });
    } else if (key == TrayMenuKey::kOpenNodes) {
        showThenGo(QStringLiteral("/nodes"));
    } else if (key == TrayMenuKey::kOpenPolicy) {
        showThenGo(QStringLiteral("/policy"));
    } else if (key == TrayMenuKey::kOpenProcessRules) {
        showThenGo(QStringLiteral("/process-rules"));
    } else if (key == TrayMenuKey::kConnect) {
        guardTrayAction([self] { return self->setConnectionFromTray(true); });
    } else if (key == TrayMenuKey::kDisconnect) {
        guardTrayAction([self] { return self->setConnectionFromTray(false); });
    } else if (key == TrayMenuKey::kSystemProxy) {
        guardTrayAction([self] { return self->toggleSystemProxy(); });
    } else if (key == TrayMenuKey::kQuit) {
        shutdown();
    }
}

void AppLifecycle::showThenGo(const QString &location)
{
    // Shown without waiting; the page changes at once.
    runQuietly([] { return showMainWindowFromTray(); });
    goTo(location);
}

void AppLifecycle::goTo(const QString &location)
{
    try {
        if (m_container && !m_container->isDisposed()) {
            m_container->read(routerProvider)->navigate(location);
        }
    } catch (...) {
        // Without a router there is no page to show.
    }
}

QCoro::Task<> AppLifecycle::guardTrayAction(std::function<QCoro::Task<>()> action)
{
    const auto self = shared_from_this();
    // A flag, because the window is shown with co_await, which is not allowed inside the handler.
    bool failed = false;
    try {
        co_await action();
    } catch (...) {
        // Not logged and not shown otherwise: the dashboard tells what happened.
        failed = true;
    }
    // The flag is read after the action, since a shutdown may have begun while it ran; the window
    // is then not brought back.
    if (failed && !m_shuttingDown) {
        try {
            co_await showMainWindowFromTray();
        } catch (...) { }
        goTo(QStringLiteral("/home"));
    }
}

QCoro::Task<> AppLifecycle::setConnectionFromTray(bool connect)
{
    const auto self = shared_from_this();
    // If this throws, the connection hook is not called and the failure goes to guardTrayAction.
    co_await showMainWindowFromTray();
    goTo(QStringLiteral("/home"));
    ContainerAction hook = connect ? m_hooks.connect : m_hooks.disconnect;
    QPointer<ProviderContainer> container = m_container;
    co_await onContainer(std::move(container), std::move(hook));
}

QCoro::Task<> AppLifecycle::toggleSystemProxy()
{
    const auto self = shared_from_this();
    if (!m_container || m_container->isDisposed()) {
        throw StateError(QStringLiteral("The app's providers are no longer available"));
    }
    // The switch turns on the stored setting, not on what the system reports: a stored true passes
    // false to the hook, and the other way round.
    const bool enabled = m_container->read(appStorageProvider)->systemProxyEnabled();
    if (m_hooks.setSystemProxyEnabled) {
        co_await m_hooks.setSystemProxyEnabled(*m_container, !enabled);
    }
    // Checked again because the hook can suspend. A container lost by now only skips the refresh,
    // while at the start it is an error.
    if (m_container && !m_container->isDisposed()) {
        const auto tray = m_container->read(trayServiceProvider);
        co_await tray->refresh();
    }
}

} // namespace vesk
