#pragma once

#include "client/app/lifecycle/desktop_shutdown.h"
#include "client/app/lifecycle/lifecycle_hooks.h"
#include "client/app/startup/desktop_hooks.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace vesk {

class TerminationSignals;
class WindowManager;

// The running app's window-event listener and tray-click dispatcher, and the owner of the one ordered
// shutdown that every way out goes through: closing the window, the tray's quit and the runner's update
// shutdown. Once a shutdown has begun, close requests and tray clicks do nothing. Lives from start-up phase
// two to the end of the process (the container holds it). Event-loop thread only; nothing it starts lets an
// exception escape.
class AppLifecycle : public QObject, public DesktopLifecycle, public std::enable_shared_from_this<AppLifecycle> {
    Q_OBJECT
public:
    AppLifecycle(ProviderContainer &container, LifecycleHooks hooks,
        std::chrono::milliseconds shutdownStepLimit = DesktopShutdown::kDefaultStepLimit);

    // Listens to `manager`'s close requests (the main window has prevent-close on).
    void attachToWindow(WindowManager *manager);

    // The task "tray initialization": the power keeper, the tasks "traffic recorder" and "network sharing",
    // then the tray with this lifecycle as its click handler and its automatic refresh. A tray failure is
    // logged as WARNING/"startup" "Tray initialization failed: <error>" and init completes all the same.
    QCoro::Task<> init() override;
    // Records whether the core was connected or recovering, then shuts down; a second call joins the first.
    // A failure to record is passed on after the shutdown has run.
    QCoro::Task<> shutdownForUpdate() override;

    // The window's close request: hides to the tray when "close to tray" is on and the tray's menu is up,
    // else shuts down. Returns at once.
    void onWindowClose();
    // The tray's click handler; returns at once.
    void handleTrayClick(const QString &key);
    // Tells the floating window to shut down, then runs the ordered shutdown; completes when it is done.
    QCoro::Task<> shutdown();

    bool isShuttingDown() const { return m_shuttingDown; }

    // From now on SIGTERM, SIGINT and SIGHUP (Linux) and the end of the session (Windows) run the ordered
    // shutdown too, logged as INFO/"shutdown" "<reason> received: shutting down" and, just before the window
    // goes, "Shutdown after <reason> finished" (written to the file at once: the process ends right after).
    // `listener`: one that already listens (the app's first), which the lifecycle takes over; else it makes its own.
    void listenForTermination(TerminationSignals *listener = nullptr);
    // What such a request does; returns at once. During a shutdown it is only logged.
    void onTerminationRequested(const QString &reason);

Q_SIGNALS:
    // The shutdown's "system proxy" step has ended: the core is stopped and the user's system proxy is back.
    // What holds the end of the session (and a closing console) lets it go from here.
    void coreStoppedAndProxyRestored();

private:
    DesktopShutdown &exit();
    QCoro::Task<> checkAndShutdown();
    QCoro::Task<> runUpdateShutdown();
    QCoro::Task<> guardTrayAction(std::function<QCoro::Task<>()> action);
    QCoro::Task<> setConnectionFromTray(bool connect);
    QCoro::Task<> toggleSystemProxy();
    void goTo(const QString &location);
    void showThenGo(const QString &location);

    QPointer<ProviderContainer> m_container;
    LifecycleHooks m_hooks;
    std::chrono::milliseconds m_stepLimit;
    bool m_shuttingDown = false;
    std::unique_ptr<DesktopShutdown> m_exit;
    std::optional<QString> m_terminationReason;
    QPointer<QObject> m_terminationSignals;
};

} // namespace vesk
