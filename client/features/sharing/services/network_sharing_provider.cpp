/*
 * Assembles the application's network-sharing service from the container's other providers. The
 * environment supplies program paths, device name and refresh interval; storage, deployment
 * service and runner messenger supply the rest. The factory attaches the new service to the
 * sharing activity and starts its loading, then returns without waiting. Code that must not create
 * the service itself uses whenNetworkSharingMade, which looks for an existing one and otherwise
 * listens for the container's report.
 */
#include "client/features/sharing/services/network_sharing_provider.h"

#include "client/core/storage/secure_storage.h"
#include "client/features/deployment/services/deployment_provider.h"
#include "client/platform/runner_link.h"

#include <QCoreApplication>
#include <QDir>
#include <QSysInfo>

namespace vesk {

namespace {

// Uses the program's own directory and not the working directory, so the result does not depend on
// where the program was started. On Windows "vesk-share" becomes "vesk-share.exe" in that
// directory.
QString besideProgram(const char *name)
{
    QString file = QString::fromLatin1(name);
#ifdef _WIN32
    file += QStringLiteral(".exe");
#endif
    return QDir(QCoreApplication::applicationDirPath()).filePath(file);
}

} // namespace

SharingEnvironment SharingEnvironment::current()
{
    // refreshInterval is not set here and keeps the default from its declaration.
    SharingEnvironment environment;
    environment.tunnelExecutable = besideProgram("vesk-share");
    environment.serviceExecutable = besideProgram("vesk-sharing-service");
    environment.deviceName = QSysInfo::machineHostName();
    return environment;
}

const Provider<SharingEnvironment> sharingEnvironmentProvider { "sharingEnvironment",
    [](ProviderContainer &) { return std::make_shared<SharingEnvironment>(SharingEnvironment::current()); } };

const Provider<network_sharing::NetworkSharingService> networkSharingProvider { "networkSharing",
    [](ProviderContainer &container) {
        using network_sharing::NetworkSharingService;
        const std::shared_ptr<SharingEnvironment> environment = container.read(sharingEnvironmentProvider);
        const std::shared_ptr<SecureStorage> storage = container.read(secureStorageProvider);
        const std::shared_ptr<BinaryMessenger> messenger = container.read(runnerMessengerProvider);
        NetworkSharingService::Dependencies dependencies;
        dependencies.deployment = container.read(deployment::deploymentProvider);
        dependencies.runtime
            = std::make_shared<network_sharing::SharingRuntime>(environment->tunnelExecutable, messenger);
        dependencies.background
            = std::make_shared<network_sharing::SharingBackgroundService>(environment->serviceExecutable, messenger);
        // The three callbacks own the storage through their captured pointer, so it lives as long
        // as the service can call them.
        dependencies.readSettings = [storage]() { return storage->readNetworkSharing(); };
        dependencies.writeSettings = [storage](QString text) { return storage->writeNetworkSharing(std::move(text)); };
        dependencies.readDeviceId = [storage]() { return storage->readOrCreateDeviceId(); };
        dependencies.deviceName = environment->deviceName;
        dependencies.refreshInterval = environment->refreshInterval;
        auto service = std::make_shared<NetworkSharingService>(std::move(dependencies));
        // The power keeper keeps the machine awake while sharing is on; it follows the relay, made before or
        // after this.
        container.read(networkSharingActivityProvider)->attach(service.get());
        // load() calls shared_from_this, so the service must already be owned by the shared
        // pointer made above. It runs up to its first wait here, and readers may get a service
        // that is still loading.
        auto loading = service->load();
        QCoro::connect(std::move(loading), service.get(), [] {});
        return service;
    } };

void whenNetworkSharingMade(ProviderContainer &container, QObject *context,
    std::function<void(std::shared_ptr<network_sharing::NetworkSharingService>)> ready)
{
    // existing() is used in place of read(), because reading would create the service.
    if (const auto sharing = container.existing(networkSharingProvider)) {
        ready(sharing);
        return;
    }
    // One call at most: the connection goes with the first report of the state's making.
    auto connection = std::make_shared<QMetaObject::Connection>();
    ProviderContainer *scope = &container;
    *connection = QObject::connect(
        scope, &ProviderContainer::created, context, [scope, connection, ready = std::move(ready)](const void *key) {
            // Providers are told apart by address, so every other provider's report is passed
            // over.
            if (key != &networkSharingProvider) {
                return;
            }
            // Disconnected before the callback runs, so a further report cannot call it twice. The
            // handle sits behind a shared pointer because the lambda has to be made before connect
            // returns it.
            QObject::disconnect(*connection);
            if (const auto sharing = scope->existing(networkSharingProvider)) {
                ready(sharing);
            }
        });
}

const Provider<bool> networkSharingSupportedProvider { "networkSharingSupported",
    [](ProviderContainer &) { return std::make_shared<bool>(true); } };

} // namespace vesk
