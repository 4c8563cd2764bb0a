/*
 * Builds the core's objects out of the container and joins them to storage, log, system proxy and
 * runner. The random secret and the stored port go into the controller API, that API goes into the
 * bridge, and the state and traffic mirrors are built on the bridge's feeds. Ports are read once,
 * when an object is made, while the kill switch setting is wrapped in a callback and asked for
 * anew on each call. The callbacks hold shared pointers, which keep their targets alive.
 */
#include "client/core/mihomo/mihomo_providers.h"

#include "client/core/diagnostics/connection_log.h"
#include "client/core/mihomo/core_process_record.h"
#include "client/core/mihomo/geo_data_files.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/platform/runner_link.h"
#include "client/platform/system_proxy.h"

#include <QByteArray>
#include <QRandomGenerator>

namespace vesk {

namespace {

// QObjects handed out by providers go on the event loop, after any of their own signals have returned.
template<typename T> std::shared_ptr<T> shareObject(T *object)
{
    return std::shared_ptr<T>(object, [](T *gone) { gone->deleteLater(); });
}

} // namespace

QString generateControllerSecret()
{
    QByteArray bytes(32, '\0');
    QRandomGenerator *secure = QRandomGenerator::system();
    for (char &byte : bytes) {
        // bounded(256) gives 0 to 255; where char is signed, 200 becomes -56, but the bits, and so
        // the encoded text, are the same.
        byte = static_cast<char>(secure->bounded(256));
    }
    // 32 bytes become 44 characters, the last a padding "="; this alphabet has "-" and "_" where
    // plain Base64 has "+" and "/".
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding));
}

const Provider<QString> mihomoControllerSecretProvider { "mihomoControllerSecret",
    [](ProviderContainer &) { return std::make_shared<QString>(generateControllerSecret()); } };

const Provider<MihomoControllerApi> mihomoControllerApiProvider { "mihomoControllerApi",
    [](ProviderContainer &container) {
        const qint64 port = container.read(appStorageProvider)->mihomoApiPort();
        const QString secret = *container.read(mihomoControllerSecretProvider);
        return shareObject(new MihomoControllerApi(static_cast<int>(port), secret));
    } };

const Provider<MihomoBridge> mihomoBridgeProvider { "mihomoBridge",
    [](ProviderContainer &container) {
        std::shared_ptr<AppStorage> storage = container.read(appStorageProvider);
        std::shared_ptr<SystemProxy> systemProxy = container.read(systemProxyProvider);
        std::shared_ptr<ProcessConnectionLog> log = container.read(connectionLogProvider);
        MihomoBridge::Options options;
        options.api = container.read(mihomoControllerApiProvider);
        // A bare pointer: the options do not keep the messenger alive, so it has to outlive the
        // bridge.
        options.messenger = container.read(runnerMessengerProvider).get();
        options.log = [log](const QString &level, const QString &category, const QString &message) {
            log->record(level, category, message);
        };
        options.disableSystemProxy = [systemProxy] { return systemProxy->disable(); };
        // The check is reached through the Windows type; with another kind of proxy the cast gives
        // null and the option stays unset.
        if (auto windows = std::dynamic_pointer_cast<WindowsSystemProxy>(systemProxy)) {
            options.verifySystemProxy = [windows](bool repair) { return windows->verifyApplied(repair); };
        }
        options.killSwitchEnabled = [storage] { return storage->killSwitch(); };
        return shareObject(new MihomoBridge(std::move(options)));
    } };

const Provider<FeedMirror<MihomoState>> mihomoStateProvider { "mihomoState",
    [](ProviderContainer &container) {
        std::shared_ptr<MihomoBridge> bridge = container.read(mihomoBridgeProvider);
        return std::make_shared<FeedMirror<MihomoState>>(bridge->state());
    } };

const Provider<FeedMirror<TrafficStats>> mihomoTrafficProvider { "mihomoTraffic",
    [](ProviderContainer &container) {
        std::shared_ptr<MihomoBridge> bridge = container.read(mihomoBridgeProvider);
        return std::make_shared<FeedMirror<TrafficStats>>(bridge->traffic());
    } };

const Provider<StartupCoreRecovery> startupCoreRecoveryProvider { "startupCoreRecovery",
    [](ProviderContainer &container) {
        std::shared_ptr<ProcessConnectionLog> log = container.read(connectionLogProvider);
        return std::make_shared<StartupCoreRecovery>([log]() -> QCoro::Task<> {
            // The captures of a coroutine lambda live in the lambda object, not in the coroutine
            // frame. Here log is copied into the options before the wait, and no capture is read
            // after it.
            LeftoverCoreOptions options;
            options.log = [log](const QString &level, const QString &category, const QString &message) {
                log->record(level, category, message);
            };
            // The same folder that the process runtime works in by default, and where it records a
            // running core.
            co_await stopLeftoverCore(mihomoDataFolder(), std::move(options));
        });
    } };

const Provider<GeoDataUpdateService> geoDataUpdateServiceProvider { "geoDataUpdateService",
    [](ProviderContainer &container) {
        GeoDataUpdateService::Options options;
        options.mixedPort = static_cast<int>(container.read(appStorageProvider)->mihomoMixedPort());
        return shareObject(new GeoDataUpdateService(std::move(options)));
    } };

} // namespace vesk
