#pragma once

#include "client/core/mihomo/listener/proxy_listener_settings.h"
#include "client/core/state/provider.h"
#include "client/core/storage/box.h"
#include "client/core/storage/local_store.h"
#include "client/shared/json.h"

#include <QLatin1String>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace vesk {

// Keys of the typed settings in the box "settings" (for watchers of Box::changed).
namespace settings_keys {
inline constexpr QLatin1String kAutoCheckUpdate { "auto_check_update" };
inline constexpr QLatin1String kAutoDownloadUpdate { "auto_download_update" };
inline constexpr QLatin1String kSystemProxyEnabled { "system_proxy_enabled" };
inline constexpr QLatin1String kProxyListeners { "proxy_listeners_v1" };
inline constexpr QLatin1String kMihomoApiPort { "mihomo_api_port" };
inline constexpr QLatin1String kMihomoMixedPort { "mihomo_mixed_port" };
inline constexpr QLatin1String kKillSwitch { "kill_switch" };
inline constexpr QLatin1String kTunEnabled { "tun_enabled" };
inline constexpr QLatin1String kFrontProxyByOutbound { "front_proxy_by_outbound" };
inline constexpr QLatin1String kLastNodeId { "last_node_id" };
inline constexpr QLatin1String kLastPolicyId { "last_policy_id" };
inline constexpr QLatin1String kLastNodeGroupId { "last_node_group_id" };
inline constexpr QLatin1String kProcessRulesEnabled { "process_rules_enabled" };
inline constexpr QLatin1String kStartMinimized { "start_minimized" };
inline constexpr QLatin1String kAutoConnectOnStart { "auto_connect_on_start" };
inline constexpr QLatin1String kLaunchAtStartup { "launch_at_startup" };
inline constexpr QLatin1String kLocale { "locale" };
inline constexpr QLatin1String kFloatingWindowEnabled { "floating_window_enabled" };
inline constexpr QLatin1String kCloseToTray { "close_to_tray" };
} // namespace settings_keys

// The app's user settings over the open box "settings": typed getters with fixed defaults, setters,
// and untyped access for features that keep their own records in the box. Holds no copy of any value.
// Event-loop thread only.
//
// Getters read the box at each call (a setter's value is visible at once, before its task completes)
// and throw TypeError when the key holds a value of another type; the stored value is left as it is.
// Setters complete when the value is on disk; callers may leave them unawaited.
class AppStorage {
public:
    // The JSON types that get() can ask for.
    enum class ValueKind { Boolean, Integer, Real, Text, List, Map };

    explicit AppStorage(Box &box)
        : m_box(&box)
    { }

    Box &box() const { return *m_box; }

    // The value of `key` if it is of `wanted` type; none when absent (or null); TypeError otherwise.
    std::optional<Json> get(const QString &key, ValueKind wanted) const;
    // Typed form: T is bool, qint64, double, QString, or Json (any type).
    template<typename T> std::optional<T> get(const QString &key) const;
    QCoro::Task<> remove(const QString &key);

    bool autoCheckUpdate() const;
    QCoro::Task<> setAutoCheckUpdate(bool value);
    bool autoDownloadUpdate() const;
    QCoro::Task<> setAutoDownloadUpdate(bool value);
    bool systemProxyEnabled() const;
    QCoro::Task<> setSystemProxyEnabled(bool value);
    ProxyListenerSettings proxyListeners() const;
    QCoro::Task<> setProxyListeners(const ProxyListenerSettings &value);
    // No setter: nothing in the app writes this key.
    qint64 mihomoApiPort() const;
    qint64 mihomoMixedPort() const;
    QCoro::Task<> setMihomoMixedPort(qint64 value);
    bool killSwitch() const;
    QCoro::Task<> setKillSwitch(bool value);
    bool tunEnabled() const;
    QCoro::Task<> setTunEnabled(bool value);
    // The node id stored for an outbound key; a real is truncated toward zero, other values are read
    // as decimal text. None when absent or unreadable.
    std::optional<qint64> frontProxyNodeId(const QString &outboundKey) const;
    // Rewrites the whole map (dropping unreadable entries) with `outboundKey` set, or removed for none.
    QCoro::Task<> setFrontProxyNodeId(const QString &outboundKey, std::optional<qint64> nodeId);
    std::optional<qint64> lastNodeId() const;
    QCoro::Task<> setLastNodeId(std::optional<qint64> value);
    std::optional<qint64> lastPolicyId() const;
    QCoro::Task<> setLastPolicyId(std::optional<qint64> value);
    std::optional<qint64> lastNodeGroupId() const;
    QCoro::Task<> setLastNodeGroupId(std::optional<qint64> value);
    bool processRulesEnabled() const;
    QCoro::Task<> setProcessRulesEnabled(bool value);
    bool startMinimized() const;
    QCoro::Task<> setStartMinimized(bool value);
    bool autoConnectOnStart() const;
    QCoro::Task<> setAutoConnectOnStart(bool value);
    bool launchAtStartup() const;
    QCoro::Task<> setLaunchAtStartup(bool value);
    // "system" or a language code.
    QString locale() const;
    QCoro::Task<> setLocale(const QString &value);
    bool floatingWindowEnabled() const;
    QCoro::Task<> setFloatingWindowEnabled(bool value);
    bool closeToTray() const;
    QCoro::Task<> setCloseToTray(bool value);

private:
    bool readBool(QLatin1String key, bool fallback) const;
    qint64 readInteger(QLatin1String key, qint64 fallback) const;
    std::optional<qint64> readOptionalInteger(QLatin1String key) const;
    QCoro::Task<> writeOptionalInteger(QLatin1String key, std::optional<qint64> value);

    Box *m_box;
};

template<> std::optional<bool> AppStorage::get<bool>(const QString &key) const;
template<> std::optional<qint64> AppStorage::get<qint64>(const QString &key) const;
template<> std::optional<double> AppStorage::get<double>(const QString &key) const;
template<> std::optional<QString> AppStorage::get<QString>(const QString &key) const;
template<> std::optional<Json> AppStorage::get<Json>(const QString &key) const;

// The one AppStorage of the scope, over the box "settings" that start-up opened (StateError when the
// store or the box is not open).
inline const Provider<AppStorage> appStorageProvider { "appStorage",
    [](ProviderContainer &) { return std::make_shared<AppStorage>(*localStore().box(QStringLiteral("settings"))); } };

} // namespace vesk
