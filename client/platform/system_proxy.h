#pragma once

#include "client/core/state/provider.h"
#include "client/platform/registry.h"
#include "client/shared/json.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace vesk {

// The operating system's per-user proxy setting as the app drives it. Event-loop thread; callers order the
// calls (the connection's serial queue, the bridge's stop, start-up and shutdown).
class SystemProxy {
public:
    virtual ~SystemProxy() = default;
    // Points the system proxy at host:port; completes when the settings are written.
    virtual QCoro::Task<> enable(QString host, int port) = 0;
    // Restores the proxy setting the app replaced, when the app's own setting is still in place.
    virtual QCoro::Task<> disable() = 0;
    // At start: undoes a system proxy that a crashed run left pointing at the app.
    virtual QCoro::Task<> recoverStaleProxy() = 0;
};

// The per-user Internet Settings values in the registry, plus the change notice to WinINet. Stateless: every
// call reads or writes the registry at once. Values are JSON: an integer (REG_DWORD), a text (REG_SZ), or
// null (absent, or of another registry kind). Registry failures arrive as platform::RegistryError.
class RegistryProxySettings {
public:
    static constexpr const char *kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

    RegistryProxySettings(std::shared_ptr<platform::Registry> registry, std::function<void()> notice);

    Json read(const char *name) const;
    // Null deletes the value (no error when it is missing); an integer is written as REG_DWORD (TypeError
    // outside 0..4294967295); a text as REG_SZ; anything else is a TypeError.
    void write(const char *name, const Json &value) const;
    void notify() const;

private:
    std::shared_ptr<platform::Registry> m_registry;
    std::function<void()> m_notice;
};

// The system proxy over the Internet Settings values: ProxyEnable, ProxyServer, ProxyOverride, and the
// app's own session record "VeskProxySession" (what it replaced, so that a later run can restore it after a
// crash). What this object applied is also kept in memory for the health checks.
class WindowsSystemProxy final : public SystemProxy {
public:
    // Whether anything accepts TCP connections on a local port.
    using ListenerProbe = std::function<QCoro::Task<bool>(int port)>;

    // The bypass list written while the app's proxy is in force.
    static QString bypassList();

    // `mixedPort` is the stored local mixed port (used only to recognise a stale proxy at start-up).
    WindowsSystemProxy(qint64 mixedPort, RegistryProxySettings settings, ListenerProbe listenerProbe = hasListener);

    QCoro::Task<> enable(QString host, int port) override;
    QCoro::Task<> disable() override;
    QCoro::Task<> recoverStaleProxy() override;

    // Completes when the values this object applied are still in force (or it applied none). Otherwise
    // raises ConnectionHealthException: not recoverable when another program put its own server in place;
    // recoverable "系统代理设置已失效" when ours lapsed, unless `repair` writes them again first.
    QCoro::Task<> verifyApplied(bool repair = false);

    // The decoded session record, or none when absent or not a valid record.
    std::optional<Json> session() const;
    // Whether a value is a loopback server text on the mixed port ("127.0.0.1:", "localhost:" or "[::1]:").
    bool isLegacyEndpoint(const Json &value) const;
    // Tries a TCP connection to 127.0.0.1 and then ::1 on `port`, 300 ms each.
    static QCoro::Task<bool> hasListener(int port);

    const std::optional<QString> &appliedServer() const { return m_appliedServer; }

private:
    void applyValues(const QString &server);

    qint64 m_mixedPort;
    RegistryProxySettings m_settings;
    ListenerProbe m_listenerProbe;
    std::optional<QString> m_appliedServer;
    std::optional<QString> m_appliedOverride;
};

// The registry of this system: the real one on Windows; elsewhere the file emulation in the "registry"
// folder of the application-support folder.
std::shared_ptr<platform::Registry> createPlatformRegistry();
// The change notice of this system: WinINet on Windows; elsewhere it only counts (tests read the count).
std::function<void()> platformProxySettingsNotice();
int emulatedProxySettingsNotices();

// The app's system proxy: a WindowsSystemProxy over this system's registry, with the mixed port read once
// from the settings store (a later port change does not rebuild it).
extern const Provider<SystemProxy> systemProxyProvider;

} // namespace vesk
