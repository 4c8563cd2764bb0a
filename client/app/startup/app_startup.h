#pragma once

#include "client/app/startup/desktop_hooks.h"
#include "client/app/startup/startup_flags.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace vesk {

class ProviderContainer;
class BoxStore;

// What phase one needs from outside: where the boxes live and how diagnostics start.
struct StartupEnvironment {
    QString storeFolder;                                 // the user's Documents folder in the app
    std::function<QCoro::Task<>()> installDiagnostics;   // shared per process by the caller
    std::function<void(ProviderContainer &)> configureContainer; // optional: tests override providers
};

// The outcome of a successful phase one: the root view (a scope holding the new container) and the action
// that runs phase two with that container.
struct DesktopStartupResult {
    QWidget *root = nullptr;
    std::function<QCoro::Task<>()> startServices;
};

// Phase one: diagnostics, the local store and its boxes, the first-use state, the container, the stop of a core
// an earlier run left running, the recovery of a stale system proxy and the UI language. Fails when an unwrapped
// step fails (the container is disposed then).
QCoro::Task<DesktopStartupResult> initializeApplication(QStringList arguments, StartupEnvironment environment,
                                                        DesktopHooks hooks);

// Phase two, in its fixed order: lifecycle, automatic connection (not awaited), window set-up, tray, start
// minimized, window activation, device report.
QCoro::Task<> initializeDesktopServices(std::shared_ptr<ProviderContainer> container, QStringList arguments,
                                        DesktopHooks hooks);

// The first-launch flag: none of the boxes "settings", "nodes_cache" and "subscriptions" existed before they
// were first opened. Worked out once per process; later calls give the first answer.
bool firstLaunchFlag(const BoxStore &store);
void resetFirstLaunchFlagForTesting();

} // namespace vesk
