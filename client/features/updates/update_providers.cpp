/*
 * Builds the platform, the updater and the update manager for a provider container, and supplies
 * the hooks that tie an installation to the connection. Before the installer, the first hook notes
 * whether the core runs, records the update and stops the core; after a failure the second one
 * undoes this from the same shared flags. The closures hold the container through a QPointer,
 * since they may be called after it is gone.
 */
#include "client/features/updates/update_providers.h"

#include "client/core/api/api_host.h"
#include "client/core/api/api_providers.h"
#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/features/connect/controller/desktop_connection_controller.h"
#include "client/features/connect/resume/connection_resume_store.h"

#include <QPointer>

namespace vesk {

namespace {

MihomoStatus coreStatus(ProviderContainer &container)
{
    return container.read(mihomoBridgeProvider)->state().value().status();
}

// What the provider remembers between the two hooks of one installation.
struct InstallFlags {
    // The core's state before it was stopped; a failed installation reconnects only if this was
    // true.
    bool wasConnected = false;
    // Set by the first hook and cleared by the second, so a record is withdrawn only after its
    // writing was begun.
    bool updatePrepared = false;
};

QCoro::Task<> beforeInstall(QPointer<ProviderContainer> container, std::shared_ptr<InstallFlags> flags, UpdateInfo info)
{
    // Debian and RPM packages leave the app running: nothing to hand over.
    if (info.format == PackageFormat::linuxDeb || info.format == PackageFormat::linuxRpm || !container) {
        co_return;
    }
    // The services are read before the first wait and held by the coroutine, so the steps below do
    // not need the container any more.
    std::shared_ptr<MihomoBridge> bridge = container->read(mihomoBridgeProvider);
    std::shared_ptr<ConnectionResumeStore> resume = container->read(connectionResumeStoreProvider);
    // The core stops through the controller: after a start under way, never beside it.
    std::shared_ptr<DesktopConnectionController> controller = container->read(desktopConnectionControllerProvider);
    // Must be read before stopBeforeExit(), after which the status would no longer tell whether
    // there was a connection to restore.
    flags->wasConnected = mihomoRuns(bridge->state().value().status());
    // Set before the first wait, so a recording that fails partway is withdrawn too.
    flags->updatePrepared = true;
    auto recording = resume->prepareUpdate(flags->wasConnected, info.latestVersion);
    co_await std::move(recording);
    auto stopping = controller->stopBeforeExit();
    co_await std::move(stopping);
    // The hook ends only when the store's pending writes have, because a process ended through
    // exitProcess() gets no orderly shutdown in which to finish them.
    auto written = resume->pendingWrites();
    co_await std::move(written);
}

QCoro::Task<> afterFailedInstall(QPointer<ProviderContainer> container, std::shared_ptr<InstallFlags> flags)
{
    // For Debian and RPM packages the first hook returned before setting the flag, so there is
    // nothing to undo.
    if (!flags->updatePrepared || !container) {
        co_return;
    }
    flags->updatePrepared = false;
    std::shared_ptr<ConnectionResumeStore> resume = container->read(connectionResumeStoreProvider);
    auto withdrawing = resume->cancelUpdate();
    co_await std::move(withdrawing);
    // The container is tested again because it may have gone during the wait.
    if (!container || !flags->wasConnected) {
        co_return;
    }
    // The failure may have come before the core was stopped. With wasConnected true, a
    // disconnected or failed core is connected again, while one in another state is left as it is.
    const MihomoStatus status = coreStatus(*container);
    if (status == MihomoStatus::disconnected || status == MihomoStatus::error) {
        std::shared_ptr<DesktopConnectionController> controller = container->read(desktopConnectionControllerProvider);
        auto connecting = controller->connect();
        co_await std::move(connecting);
    }
}

} // namespace

const Provider<UpdatePlatform> updatePlatformProvider { "updatePlatform",
    [](ProviderContainer &) -> std::shared_ptr<UpdatePlatform> { return std::make_shared<SystemUpdatePlatform>(); } };

const Provider<AppUpdater> appUpdaterProvider { "appUpdater", [](ProviderContainer &container) {
                                                   std::shared_ptr<UpdatePlatform> platform
                                                       = container.read(updatePlatformProvider);
                                                   QPointer<ProviderContainer> scope(&container);
                                                   // Runs whenever a download client is wanted, not
                                                   // when the updater is built, so the choice of route
                                                   // follows the core's status and the stored port at
                                                   // that moment.
                                                   AppUpdater::DownloadClientFactory factory = [scope, platform] {
                                                       // Stays empty when the core does not run or the
                                                       // container is gone or disposed.
                                                       std::optional<int> port;
                                                       if (scope && !scope->isDisposed()
                                                           && mihomoRuns(coreStatus(*scope))) {
                                                           port = static_cast<int>(
                                                               scope->read(appStorageProvider)->mihomoMixedPort());
                                                       }
                                                       return std::make_unique<UpdateDownloadClient>(
                                                           port, platform->downloadTimeouts());
                                                   };
                                                   return std::make_shared<AppUpdater>(
                                                       container.read(apiClientProvider), platform, std::move(factory));
                                               } };

const Provider<UpdateManager> updateManagerProvider { "updateManager", [](ProviderContainer &container) {
                                                         QPointer<ProviderContainer> scope(&container);
                                                         // One set of flags per manager, owned by both
                                                         // closures, so what the first hook notes reaches the
                                                         // second.
                                                         auto flags = std::make_shared<InstallFlags>();
                                                         UpdateManager::Hooks hooks;
                                                         hooks.beforeInstall = [scope, flags](UpdateInfo info) {
                                                             return beforeInstall(scope, flags, std::move(info));
                                                         };
                                                         hooks.afterFailedInstall = [scope, flags] {
                                                             return afterFailedInstall(scope, flags);
                                                         };
                                                         // Held by the closure itself, so the question about
                                                         // the host needs no container; the address is looked
                                                         // up at each call, and a changed setting counts from
                                                         // the next one.
                                                         std::shared_ptr<AppStorage> settings
                                                             = container.read(appStorageProvider);
                                                         hooks.hasApiHost = [settings] {
                                                             return !makersApiBaseUrl(&settings->box()).isEmpty();
                                                         };
                                                         return std::make_shared<UpdateManager>(
                                                             container.read(appUpdaterProvider), std::move(hooks));
                                                     } };

} // namespace vesk
