/*
 * Points the per-user proxy settings at the app and puts the earlier ones back. enable() stores a
 * session record of what it replaces before it changes a setting; disable() restores from that
 * record and deletes it. At start-up recoverStaleProxy() runs the same restore when a record is
 * left over, and otherwise judges by the server text and a connection attempt. verifyApplied()
 * instead compares the registry with the values kept in memory since the last successful apply.
 * The registry and change notice are passed in, chosen per platform at the end.
 */
#include "client/platform/system_proxy.h"

#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/state/mihomo_errors.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"

#include <QStandardPaths>
#include <QStringList>
#include <QTcpSocket>

#include <QCoro/QCoroAbstractSocket>

#include "client/shared/json_text.h"

#include <atomic>

#ifdef _WIN32
#include "client/platform/windows/internet_settings_notice.h"
#include "client/platform/windows/win32_registry.h"
#else
#include "client/platform/json_file_registry.h"
#endif

namespace vesk {

namespace {

constexpr const char *kProxyEnable = "ProxyEnable";
constexpr const char *kProxyServer = "ProxyServer";
constexpr const char *kProxyOverride = "ProxyOverride";
// Lies under the same key as the real settings and holds the session record as JSON text.
constexpr const char *kSession = "VeskProxySession";

std::atomic<int> g_emulatedNotices { 0 };

// The type is tested first because a missing setting arrives as null, which then simply does not
// match.
bool isInteger(const Json &value, qint64 expected)
{
    return value.is_number_integer() && value.get<qint64>() == expected;
}

// What the start-up recovery found and did; the server texts are the app's own loopback endpoints.
void recordRecovery(const QString &message)
{
    ConnectionLog::instance().record(
        QStringLiteral("INFO"), QStringLiteral("startup"), QStringLiteral("Start-up recovery: ") + message);
}

} // namespace

RegistryProxySettings::RegistryProxySettings(std::shared_ptr<platform::Registry> registry, std::function<void()> notice)
    : m_registry(std::move(registry))
    , m_notice(std::move(notice))
{ }

// Absence becomes null, and write() takes null as a deletion, so a setting that was missing can be
// saved and later restored as missing.
Json RegistryProxySettings::read(const char *name) const
{
    const std::optional<platform::RegistryValue> value
        = m_registry->read(platform::RegistryHive::currentUser, kKey, name);
    if (!value) {
        return nullptr;
    }
    if (const auto *number = std::get_if<std::uint32_t>(&*value)) {
        // Widened to 64 bits so that 0xFFFFFFFF stays 4294967295 and does not turn negative.
        return Json(static_cast<qint64>(*number));
    }
    if (const auto *text = std::get_if<std::string>(&*value)) {
        return Json(*text);
    }
    return nullptr; // a binary value is not one of the proxy settings' kinds
}

void RegistryProxySettings::write(const char *name, const Json &value) const
{
    if (value.is_null()) {
        m_registry->remove(platform::RegistryHive::currentUser, kKey, name);
    } else if (value.is_number_integer()) {
        const qint64 number = value.get<qint64>();
        // Checked before the cast, which would wrap: -1 would be stored as 4294967295, and
        // 4294967296 as 0.
        if (number < 0 || number > 0xFFFFFFFFLL) {
            throw TypeError(QStringLiteral("Registry number out of range: %1").arg(number));
        }
        m_registry->write(platform::RegistryHive::currentUser, kKey, name, static_cast<std::uint32_t>(number));
    } else if (value.is_string()) {
        m_registry->write(platform::RegistryHive::currentUser, kKey, name, value.get<std::string>());
    } else {
        throw TypeError(
            QStringLiteral("Registry value must be an integer or a text, not %1").arg(jsonTypeWithArticle(value)));
    }
}

void RegistryProxySettings::notify() const
{
    // The notice may be empty, and calling an empty std::function throws.
    if (m_notice) {
        m_notice();
    }
}

QString WindowsSystemProxy::bypassList()
{
    return QStringList { QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), QStringLiteral("::1"),
        QStringLiteral("10.0.0.0/8"), QStringLiteral("172.16.0.0/12"), QStringLiteral("192.168.0.0/16"),
        QStringLiteral("169.254.0.0/16"), QStringLiteral("<local>") }
        .join(QLatin1Char(';'));
}

WindowsSystemProxy::WindowsSystemProxy(qint64 mixedPort, RegistryProxySettings settings, ListenerProbe listenerProbe)
    : m_mixedPort(mixedPort)
    , m_settings(std::move(settings))
    , m_listenerProbe(std::move(listenerProbe))
{ }

std::optional<Json> WindowsSystemProxy::session() const
{
    const Json stored = m_settings.read(kSession);
    if (!stored.is_string()) {
        return std::nullopt;
    }
    // Text that does not parse becomes null and fails the object test below. The record is not
    // const because operator[] then yields null for a missing member, which the type tests reject.
    Json record = tryParseJsonText(stored.get_ref<const std::string &>()).value_or(Json(nullptr));
    if (!record.is_object() || !record["server"].is_string() || !record["previous"].is_object()) {
        return std::nullopt;
    }
    return record;
}

bool WindowsSystemProxy::isLegacyEndpoint(const Json &value) const
{
    if (!value.is_string()) {
        return false;
    }
    // Surrounding spaces and letter case are ignored, the rest must match exactly: with mixed port
    // 7890, " LocalHost:7890 " matches, but "http=localhost:7890" does not.
    const QString text = QString::fromStdString(value.get<std::string>()).trimmed().toLower();
    const QString port = QString::number(m_mixedPort);
    return text == QStringLiteral("127.0.0.1:") + port || text == QStringLiteral("localhost:") + port
        || text == QStringLiteral("[::1]:") + port;
}

void WindowsSystemProxy::applyValues(const QString &server)
{
    const QString bypass = bypassList();
    // The server and bypass list go in before the switch, so the proxy is not turned on with old
    // values. The notice follows once all three are written.
    m_settings.write(kProxyServer, toJson(server));
    m_settings.write(kProxyOverride, toJson(bypass));
    m_settings.write(kProxyEnable, Json(1));
    m_settings.notify();
    // Reached only when every write succeeded, so verifyApplied() never expects values from a
    // failed apply.
    m_appliedServer = server;
    m_appliedOverride = bypass;
}

QCoro::Task<> WindowsSystemProxy::enable(QString host, int port)
{
    const std::optional<Json> stored = session();
    const QString server = host + QLatin1Char(':') + QString::number(port);
    const Json serverJson = toJson(server);

    Json previous;
    // Example: the user had server A, and the app enables port 7890, then 7891. The registry still
    // holds the 7890 server from the record, so A is carried over as the value to restore. If
    // another server is found, the current settings are saved afresh.
    if (stored && m_settings.read(kProxyServer) == (*stored)["server"]) {
        // Consecutive enables keep the user's settings from before the first one.
        previous = (*stored)["previous"];
    } else {
        previous = Json::object();
        previous[kProxyEnable] = m_settings.read(kProxyEnable);
        previous[kProxyServer] = m_settings.read(kProxyServer);
        previous[kProxyOverride] = m_settings.read(kProxyOverride);
    }
    if (previous[kProxyServer] == serverJson) {
        // Our own server was in place without a session (a crash): restoring must leave the proxy off.
        previous[kProxyEnable] = 0;
    }
    Json record = Json::object();
    record["server"] = serverJson;
    record["previous"] = previous;
    // Written before the settings change, so a crash in between leaves a record for the next start
    // to find.
    m_settings.write(kSession, Json(record.dump()));

    // co_await is not allowed inside a catch handler, so the exception is kept and the rollback
    // runs after it. An exception from disable() would replace the kept one.
    std::exception_ptr failure;
    try {
        applyValues(server);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await disable();
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> WindowsSystemProxy::disable()
{
    // Cleared even when there is no session, so a later verifyApplied() has nothing to check.
    m_appliedServer.reset();
    m_appliedOverride.reset();
    const std::optional<Json> stored = session();
    if (!stored) {
        co_return;
    }
    // Restores only while the server is still the recorded one. Otherwise another program or the
    // user has changed it, and only the record is removed.
    if (m_settings.read(kProxyServer) == (*stored)["server"]) {
        const Json &previous = (*stored)["previous"];
        // Must be read before the next line writes 0. If the user had switched the proxy off
        // meanwhile, it stays off even when the saved value was 1.
        const bool switchedOff = isInteger(m_settings.read(kProxyEnable), 0);
        // Switched off first so that no half-restored mix of server and bypass list is in force;
        // the final state is written last.
        m_settings.write(kProxyEnable, Json(0));
        m_settings.write(kProxyServer, previous.value(kProxyServer, Json()));
        m_settings.write(kProxyOverride, previous.value(kProxyOverride, Json()));
        m_settings.write(kProxyEnable, switchedOff ? Json(0) : previous.value(kProxyEnable, Json()));
        m_settings.notify();
    }
    // Deleted last: an exception during the restore leaves the record in place.
    m_settings.write(kSession, nullptr);
}

QCoro::Task<> WindowsSystemProxy::recoverStaleProxy()
{
    if (const std::optional<Json> stored = session()) {
        const Json server = (*stored)["server"];
        // Determined before disable(), which changes the server and deletes the record the message
        // depends on.
        const bool stillOurs = m_settings.read(kProxyServer) == server;
        co_await disable();
        recordRecovery(stillOurs
                ? QStringLiteral("restored the system proxy settings an earlier run left pointing at %1")
                      .arg(jsonText(server))
                : QStringLiteral("the system proxy no longer points at %1, where an earlier run set it; left "
                                 "the current settings in place and removed the session record")
                      .arg(jsonText(server)));
        co_return;
    }
    const Json server = m_settings.read(kProxyServer);
    if (!isInteger(m_settings.read(kProxyEnable), 1) || !isLegacyEndpoint(server)) {
        recordRecovery(QStringLiteral("no system proxy left by an earlier run"));
        co_return;
    }
    // Without a record, a loopback server text does not prove the proxy is stale. If something
    // accepts connections there, the proxy may be in use and stays on.
    if (co_await m_listenerProbe(static_cast<int>(m_mixedPort))) {
        recordRecovery(QStringLiteral("the system proxy points at %1 and something answers there; left it on")
                           .arg(jsonText(server).trimmed()));
        co_return;
    }
    // The probe suspended this coroutine, so the setting is read again and left alone if it
    // changed. Only the switch is cleared; the server text stays.
    if (m_settings.read(kProxyServer) == server) {
        m_settings.write(kProxyEnable, Json(0));
        m_settings.notify();
        recordRecovery(QStringLiteral("switched off a system proxy left pointing at %1, where nothing answers")
                           .arg(jsonText(server).trimmed()));
    }
}

QCoro::Task<> WindowsSystemProxy::verifyApplied(bool repair)
{
    if (!m_appliedServer) {
        co_return;
    }
    const Json server = m_settings.read(kProxyServer);
    const Json applied = toJson(*m_appliedServer);
    // A different, non-empty server means another program took over, and repair must not overwrite
    // it. A missing or empty server counts as lapsed and falls through.
    if (server.is_string() && !server.get<std::string>().empty() && server != applied) {
        throw ConnectionHealthException(QStringLiteral("系统代理已被其他程序修改，请关闭冲突的代理后重新连接"), false);
    }
    if (isInteger(m_settings.read(kProxyEnable), 1) && server == applied
        && m_settings.read(kProxyOverride) == toJson(m_appliedOverride.value_or(QString()))) {
        co_return;
    }
    if (!repair) {
        throw ConnectionHealthException(QStringLiteral("系统代理设置已失效"), true);
    }
    // After the rewrite the check runs once more without repair, so it cannot recurse further:
    // values that still do not hold end in the recoverable error.
    applyValues(*m_appliedServer);
    co_await verifyApplied(false);
}

QCoro::Task<bool> WindowsSystemProxy::hasListener(int port)
{
    const QStringList addresses { QStringLiteral("127.0.0.1"), QStringLiteral("::1") };
    // Each address gets a new socket, and abort() drops the connection at once. With no answer at
    // all the probe takes about 600 ms.
    for (const QString &address : addresses) {
        QTcpSocket socket;
        socket.connectToHost(address, static_cast<quint16>(port));
        auto waiter = qCoro(socket);
        if (co_await waiter.waitForConnected(std::chrono::milliseconds(300))) {
            socket.abort();
            co_return true;
        }
        socket.abort();
    }
    co_return false;
}

std::shared_ptr<platform::Registry> createPlatformRegistry()
{
#ifdef _WIN32
    return std::make_shared<platform::windows::Win32Registry>();
#else
    const QString folder
        = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/registry");
    return std::make_shared<platform::JsonFileRegistry>(folder.toStdString());
#endif
}

std::function<void()> platformProxySettingsNotice()
{
#ifdef _WIN32
    return [] { platform::windows::notifyInternetSettingsChanged(); };
#else
    // The counter is shared by the whole process, so notices from every settings object add up.
    return [] { ++g_emulatedNotices; };
#endif
}

int emulatedProxySettingsNotices()
{
    return g_emulatedNotices.load();
}

// No probe is passed, so start-up recovery uses hasListener().
const Provider<SystemProxy> systemProxyProvider { "systemProxy",
    [](ProviderContainer &container) -> std::shared_ptr<SystemProxy> {
        const qint64 mixedPort = container.read(appStorageProvider)->mihomoMixedPort();
        return std::make_shared<WindowsSystemProxy>(
            mixedPort, RegistryProxySettings(createPlatformRegistry(), platformProxySettingsNotice()));
    } };

} // namespace vesk
