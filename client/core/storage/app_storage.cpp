/*
 * Gives typed access to application settings kept as JSON values under string keys in m_box.
 * Getters read the box directly and check the stored type, and most throw a TypeError on a
 * mismatch instead of converting; the front-proxy map is read leniently. Setters hand back the
 * box's own task for the write. Defaults live in the getters and are not written to the box, so a
 * key that was never set follows whatever default the code has.
 */
#include "client/core/storage/app_storage.h"

#include "client/core/errors/app_exception.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace vesk {

namespace keys = settings_keys;

namespace {

// wrongType passes these names through withArticle, so they stay bare nouns.
QString kindName(AppStorage::ValueKind kind)
{
    switch (kind) {
    case AppStorage::ValueKind::Boolean:
        return QStringLiteral("boolean");
    case AppStorage::ValueKind::Integer:
        return QStringLiteral("integer");
    case AppStorage::ValueKind::Real:
        return QStringLiteral("real");
    case AppStorage::ValueKind::Text:
        return QStringLiteral("text");
    case AppStorage::ValueKind::List:
        return QStringLiteral("list");
    case AppStorage::ValueKind::Map:
        return QStringLiteral("map");
    }
    return {};
}

// The match is exact, without conversion: 2 is an Integer but not a Real, and 2.0 is a Real but
// not an Integer. Signed and unsigned JSON integers both count as Integer.
bool isKind(const Json &value, AppStorage::ValueKind kind)
{
    switch (kind) {
    case AppStorage::ValueKind::Boolean:
        return value.is_boolean();
    case AppStorage::ValueKind::Integer:
        return value.is_number_integer();
    case AppStorage::ValueKind::Real:
        return value.is_number_float();
    case AppStorage::ValueKind::Text:
        return value.is_string();
    case AppStorage::ValueKind::List:
        return value.is_array();
    case AppStorage::ValueKind::Map:
        return value.is_object();
    }
    return false;
}

// Only builds the exception; the caller throws it.
TypeError wrongType(const QString &key, const QString &wanted, const Json &value)
{
    return TypeError(
        QStringLiteral("Setting \"%1\" holds %2, not %3").arg(key, jsonTypeWithArticle(value), withArticle(wanted)));
}

// Expects a value already known to be a JSON integer.
qint64 toInteger(const QString &key, const Json &value)
{
    // The JSON library can hold integers as unsigned 64-bit, which reach past qint64. Without this
    // test 9223372036854775808 would come out as a negative number.
    if (value.is_number_unsigned()
        && value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
        throw TypeError(QStringLiteral("Setting \"%1\" holds an integer out of range").arg(key));
    }
    return value.get<qint64>();
}

// A stored front-proxy entry as a node id: numbers truncated toward zero, anything else read as
// decimal text. Numbers beyond the integer range give none rather than an undefined conversion.
std::optional<qint64> nodeIdOf(const Json &value)
{
    if (value.is_number_integer()) {
        // Same range test as in toInteger, but the result is none instead of a throw, so one bad
        // entry does not make the whole front-proxy map unreadable.
        if (value.is_number_unsigned()
            && value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
            return std::nullopt;
        }
        return value.get<qint64>();
    }
    if (value.is_number_float()) {
        const double truncated = std::trunc(value.get<double>());
        // The bounds differ on purpose: -2^63 fits a qint64, while 2^63 is one past its maximum,
        // and a double can hold both exactly. NaN and infinity fail the isfinite test. Within the
        // range 7.9 gives 7 and -7.9 gives -7.
        if (!std::isfinite(truncated) || truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return static_cast<qint64>(truncated);
    }
    bool ok = false;
    // The whole trimmed text has to be a base-10 integer: 42 and 010 parse as 42 and 10, while
    // 4.5, 0x1f or an empty text give none.
    const qint64 parsed = jsonText(value).trimmed().toLongLong(&ok, 10);
    if (!ok) {
        return std::nullopt;
    }
    return parsed;
}

} // namespace

// A missing key and a stored null both give none; a value of another kind throws. The typed
// versions below, except the one for Json, go through here before they convert.
std::optional<Json> AppStorage::get(const QString &key, ValueKind wanted) const
{
    std::optional<Json> value = m_box->get(key);
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    if (!isKind(*value, wanted)) {
        throw wrongType(key, kindName(wanted), *value);
    }
    return value;
}

// The kind is checked first, so the JSON library's own conversion cannot fail with its own
// exception type.
template<> std::optional<bool> AppStorage::get<bool>(const QString &key) const
{
    const auto value = get(key, ValueKind::Boolean);
    return value ? std::optional<bool>(value->get<bool>()) : std::nullopt;
}

// Can throw for two reasons: the value is no integer, or it is one beyond the qint64 range.
template<> std::optional<qint64> AppStorage::get<qint64>(const QString &key) const
{
    const auto value = get(key, ValueKind::Integer);
    return value ? std::optional<qint64>(toInteger(key, *value)) : std::nullopt;
}

// A stored integer is refused as well: 2 throws where 2.0 is returned.
template<> std::optional<double> AppStorage::get<double>(const QString &key) const
{
    const auto value = get(key, ValueKind::Real);
    return value ? std::optional<double>(value->get<double>()) : std::nullopt;
}

template<> std::optional<QString> AppStorage::get<QString>(const QString &key) const
{
    const auto value = get(key, ValueKind::Text);
    return value ? std::optional<QString>(fromUtf8(value->get<std::string>())) : std::nullopt;
}

// Takes a value of any kind as stored, so only missing and null need handling and nothing is
// thrown here for a type.
template<> std::optional<Json> AppStorage::get<Json>(const QString &key) const
{
    std::optional<Json> value = m_box->get(key);
    if (value && value->is_null()) {
        return std::nullopt;
    }
    return value;
}

QCoro::Task<> AppStorage::remove(const QString &key)
{
    return m_box->remove(key);
}

// The fallback stands in for a missing key only. Unlike get<bool>, a stored null is not treated as
// missing: it is no boolean and throws.
bool AppStorage::readBool(QLatin1String key, bool fallback) const
{
    const std::optional<Json> value = m_box->get(key);
    if (!value) {
        return fallback;
    }
    if (!value->is_boolean()) {
        throw wrongType(key, QStringLiteral("boolean"), *value);
    }
    return value->get<bool>();
}

// Treats missing and null like readBool, and also throws on an integer too large for qint64.
qint64 AppStorage::readInteger(QLatin1String key, qint64 fallback) const
{
    const std::optional<Json> value = m_box->get(key);
    if (!value) {
        return fallback;
    }
    if (!value->is_number_integer()) {
        throw wrongType(key, QStringLiteral("integer"), *value);
    }
    return toInteger(key, *value);
}

// Null counts as missing here, because none is a normal answer for these settings and needs no
// fallback.
std::optional<qint64> AppStorage::readOptionalInteger(QLatin1String key) const
{
    const std::optional<Json> value = m_box->get(key);
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    if (!value->is_number_integer()) {
        throw wrongType(key, QStringLiteral("integer"), *value);
    }
    return toInteger(key, *value);
}

// None removes the key instead of storing null, so the setting is then the same as one never set.
QCoro::Task<> AppStorage::writeOptionalInteger(QLatin1String key, std::optional<qint64> value)
{
    if (!value) {
        return m_box->remove(key);
    }
    return m_box->put(key, Json(*value));
}

// Changing this default would change the behaviour of every installation that has not stored a
// choice; the same holds for the other getters with a fallback.
bool AppStorage::autoCheckUpdate() const
{
    return readBool(keys::kAutoCheckUpdate, true);
}
QCoro::Task<> AppStorage::setAutoCheckUpdate(bool value)
{
    return m_box->put(keys::kAutoCheckUpdate, value);
}

bool AppStorage::autoDownloadUpdate() const
{
    return readBool(keys::kAutoDownloadUpdate, false);
}
QCoro::Task<> AppStorage::setAutoDownloadUpdate(bool value)
{
    return m_box->put(keys::kAutoDownloadUpdate, value);
}

bool AppStorage::systemProxyEnabled() const
{
    return readBool(keys::kSystemProxyEnabled, true);
}
QCoro::Task<> AppStorage::setSystemProxyEnabled(bool value)
{
    return m_box->put(keys::kSystemProxyEnabled, value);
}

// A missing setting reaches fromJson as JSON null, and a stored one goes there without a type
// check, so fromJson alone decides what an absent or odd value means.
ProxyListenerSettings AppStorage::proxyListeners() const
{
    return ProxyListenerSettings::fromJson(m_box->get(keys::kProxyListeners).value_or(Json()));
}

QCoro::Task<> AppStorage::setProxyListeners(const ProxyListenerSettings &value)
{
    return m_box->put(keys::kProxyListeners, value.toJson());
}

// 9090 applies only while the key is missing; a stored integer, 0 included, comes back as it is.
qint64 AppStorage::mihomoApiPort() const
{
    return readInteger(keys::kMihomoApiPort, 9090);
}

qint64 AppStorage::mihomoMixedPort() const
{
    return readInteger(keys::kMihomoMixedPort, 7890);
}
QCoro::Task<> AppStorage::setMihomoMixedPort(qint64 value)
{
    return m_box->put(keys::kMihomoMixedPort, value);
}

// A stored value that is not a boolean throws here rather than passing for "off".
bool AppStorage::killSwitch() const
{
    return readBool(keys::kKillSwitch, false);
}
QCoro::Task<> AppStorage::setKillSwitch(bool value)
{
    return m_box->put(keys::kKillSwitch, value);
}

bool AppStorage::tunEnabled() const
{
    return readBool(keys::kTunEnabled, false);
}
QCoro::Task<> AppStorage::setTunEnabled(bool value)
{
    return m_box->put(keys::kTunEnabled, value);
}

// All outbounds share one JSON object, keyed by outboundKey. A missing setting, one that is not an
// object, a missing entry and an unreadable id all give none, so bad data does not throw. With
// {"a": 12.7} stored, "a" gives 12 and "b" gives none.
std::optional<qint64> AppStorage::frontProxyNodeId(const QString &outboundKey) const
{
    const std::optional<Json> stored = m_box->get(keys::kFrontProxyByOutbound);
    if (!stored || !stored->is_object()) {
        return std::nullopt;
    }
    const auto it = stored->find(toUtf8(outboundKey));
    if (it == stored->end()) {
        return std::nullopt;
    }
    return nodeIdOf(*it);
}

// The map is rebuilt through nodeIdOf, so each write also turns old entries into plain integers
// and drops unreadable ones. Setting "c" to 7 on {"a": 5.8, "b": 1e300} stores {"a": 5, "c": 7}. A
// stored value that is not an object is replaced.
QCoro::Task<> AppStorage::setFrontProxyNodeId(const QString &outboundKey, std::optional<qint64> nodeId)
{
    // Read, rebuild and put without suspending, so overlapping calls each build on the one before.
    Json map = Json::object();
    // Kept in a named variable because items() only refers to the JSON, which has to outlive the
    // loop.
    const std::optional<Json> stored = m_box->get(keys::kFrontProxyByOutbound);
    if (stored && stored->is_object()) {
        for (const auto &entry : stored->items()) {
            if (const auto id = nodeIdOf(entry.value())) {
                map[entry.key()] = *id;
            }
        }
    }
    const std::string key = toUtf8(outboundKey);
    if (nodeId) {
        map[key] = *nodeId;
    } else {
        // Erasing a key that is not there does nothing. When the last entry goes, an empty object
        // is stored and the setting itself stays.
        map.erase(key);
    }
    return m_box->put(keys::kFrontProxyByOutbound, std::move(map));
}

std::optional<qint64> AppStorage::lastNodeId() const
{
    return readOptionalInteger(keys::kLastNodeId);
}
QCoro::Task<> AppStorage::setLastNodeId(std::optional<qint64> value)
{
    return writeOptionalInteger(keys::kLastNodeId, value);
}

std::optional<qint64> AppStorage::lastPolicyId() const
{
    return readOptionalInteger(keys::kLastPolicyId);
}
QCoro::Task<> AppStorage::setLastPolicyId(std::optional<qint64> value)
{
    return writeOptionalInteger(keys::kLastPolicyId, value);
}

// The id is a plain stored number; nothing here checks that it still refers to an existing group.
std::optional<qint64> AppStorage::lastNodeGroupId() const
{
    return readOptionalInteger(keys::kLastNodeGroupId);
}
QCoro::Task<> AppStorage::setLastNodeGroupId(std::optional<qint64> value)
{
    return writeOptionalInteger(keys::kLastNodeGroupId, value);
}

bool AppStorage::processRulesEnabled() const
{
    return readBool(keys::kProcessRulesEnabled, false);
}
QCoro::Task<> AppStorage::setProcessRulesEnabled(bool value)
{
    return m_box->put(keys::kProcessRulesEnabled, value);
}

bool AppStorage::startMinimized() const
{
    return readBool(keys::kStartMinimized, false);
}
QCoro::Task<> AppStorage::setStartMinimized(bool value)
{
    return m_box->put(keys::kStartMinimized, value);
}

bool AppStorage::autoConnectOnStart() const
{
    return readBool(keys::kAutoConnectOnStart, false);
}
QCoro::Task<> AppStorage::setAutoConnectOnStart(bool value)
{
    return m_box->put(keys::kAutoConnectOnStart, value);
}

// Holds the preference only; nothing in this getter or its setter registers the program with the
// operating system.
bool AppStorage::launchAtStartup() const
{
    return readBool(keys::kLaunchAtStartup, false);
}
QCoro::Task<> AppStorage::setLaunchAtStartup(bool value)
{
    return m_box->put(keys::kLaunchAtStartup, value);
}

// Callers have to handle "system" beside the texts given to setLocale, as it is the answer while
// nothing is stored. A stored null throws, and an empty text is returned as it is.
QString AppStorage::locale() const
{
    const std::optional<Json> value = m_box->get(keys::kLocale);
    if (!value) {
        return QStringLiteral("system");
    }
    if (!value->is_string()) {
        throw wrongType(keys::kLocale, QStringLiteral("text"), *value);
    }
    return fromUtf8(value->get<std::string>());
}

QCoro::Task<> AppStorage::setLocale(const QString &value)
{
    return m_box->put(keys::kLocale, toJson(value));
}

bool AppStorage::floatingWindowEnabled() const
{
    return readBool(keys::kFloatingWindowEnabled, false);
}
QCoro::Task<> AppStorage::setFloatingWindowEnabled(bool value)
{
    return m_box->put(keys::kFloatingWindowEnabled, value);
}

// On unless stored otherwise, like autoCheckUpdate and systemProxyEnabled; the other switches here
// start off.
bool AppStorage::closeToTray() const
{
    return readBool(keys::kCloseToTray, true);
}
QCoro::Task<> AppStorage::setCloseToTray(bool value)
{
    return m_box->put(keys::kCloseToTray, value);
}

} // namespace vesk
