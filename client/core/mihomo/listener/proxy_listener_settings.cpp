/*
 * Reads and writes the stored choice of the LAN listener and turns it into the listener part of
 * the core configuration. Reading checks the types of the values but not the address itself; that
 * check waits until configuration() is asked for a configuration with the listener on. An unusable
 * stored address therefore does not prevent loading.
 */
#include "client/core/mihomo/listener/proxy_listener_settings.h"

#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/listener/argument_error.h"

#include <QList>

#include <array>

namespace vesk {

namespace {

const char *const kLanEnabled = "lanEnabled";
const char *const kLanAddress = "lanAddress";

// The value under `key`, or null when the key is missing.
const Json *field(const Json &map, const char *key)
{
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

TypeError wrongType(const char *key, const char *wanted, const Json &value)
{
    return TypeError(QStringLiteral("Listener setting \"%1\" must be a %2, not a %3")
                         .arg(QString::fromUtf8(key), QString::fromUtf8(wanted), jsonTypeName(value)));
}

// Strict dotted-quad IPv4: four decimal parts of 0..255 without leading zeros or spaces.
std::optional<std::array<int, 4>> parseIpv4(const QString &text)
{
    const QList<QStringView> parts = QStringView(text).split(QLatin1Char('.'));
    // Empty parts are kept by the split: "10..0.1" passes this count with four parts and fails
    // below on the empty one.
    if (parts.size() != 4) {
        return std::nullopt;
    }
    std::array<int, 4> bytes {};
    for (int i = 0; i < 4; ++i) {
        const QStringView part = parts[i];
        // At most three characters keep the value at 999 or less, so the sum below cannot
        // overflow. "0" is accepted, "010" is not.
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part[0] == QLatin1Char('0'))) {
            return std::nullopt;
        }
        int value = 0;
        for (const QChar c : part) {
            // Compared with the ASCII digits, since QChar::isDigit() would also accept digits of
            // other scripts.
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                return std::nullopt;
            }
            value = value * 10 + (c.unicode() - u'0');
        }
        if (value > 255) {
            return std::nullopt;
        }
        bytes[i] = value;
    }
    return bytes;
}

} // namespace

ProxyListenerSettings ProxyListenerSettings::fromJson(const Json &value)
{
    ProxyListenerSettings settings;
    if (!value.is_object()) {
        return settings;
    }
    if (const Json *enabled = field(value, kLanEnabled)) {
        if (!enabled->is_boolean()) {
            throw wrongType(kLanEnabled, "boolean", *enabled);
        }
        settings.lanEnabled = enabled->get<bool>();
    }
    if (const Json *address = field(value, kLanAddress)) {
        if (!address->is_string()) {
            throw wrongType(kLanAddress, "text", *address);
        }
        settings.lanAddress = fromUtf8(address->get<std::string>());
    }
    return settings;
}

Json ProxyListenerSettings::toJson() const
{
    Json json = Json::object();
    json[kLanEnabled] = lanEnabled;
    json[kLanAddress] = toUtf8(lanAddress);
    return json;
}

ProxyListenerSettings ProxyListenerSettings::copyWith(bool enabled, std::optional<QString> address) const
{
    // An empty address that is given replaces the old one; only an absent one keeps it.
    return { enabled, address ? std::move(*address) : lanAddress };
}

bool ProxyListenerSettings::isLanAddress(const QString &text)
{
    const auto bytes = parseIpv4(text);
    if (!bytes) {
        return false;
    }
    const int a = (*bytes)[0];
    const int b = (*bytes)[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

Json ProxyListenerSettings::configuration(qint64 port) const
{
    if (port < 1 || port > 65535) {
        throw ArgumentError(QStringLiteral("port"), port);
    }
    // With the listener off the address is not looked at, so an empty or outdated one does not
    // stop the core from getting its configuration.
    if (lanEnabled && !isLanAddress(lanAddress)) {
        throw ArgumentError(QStringLiteral("lanAddress"), lanAddress);
    }
    Json listeners = Json::array();
    if (lanEnabled) {
        Json lan = Json::object();
        lan["name"] = "vesk-lan-proxy";
        lan["type"] = "mixed";
        lan["listen"] = toUtf8(lanAddress);
        lan["port"] = port;
        lan["udp"] = true;
        lan["users"] = Json::array();
        listeners.push_back(std::move(lan));
    }
    Json config = Json::object();
    // The main port stays on loopback. LAN access comes from the separate listener, which opens
    // the one chosen address rather than every interface.
    config["mixed-port"] = port;
    config["allow-lan"] = false;
    config["bind-address"] = "127.0.0.1";
    // Written even when empty, so the configuration states explicitly that there is no extra
    // listener.
    config["listeners"] = std::move(listeners);
    return config;
}

} // namespace vesk
