/*
 * Converts the LAN listener settings to and from their stored JSON map. Reading starts from the
 * defaults and overwrites a field only when its key holds a value of the right type, so partial
 * maps work. Writing emits both keys even at their defaults.
 */
#include "client/core/mihomo/proxy_listener_settings.h"

#include "client/core/errors/app_exception.h"

namespace vesk {

namespace {

const char *const kLanEnabled = "lanEnabled";
const char *const kLanAddress = "lanAddress";

// The value under `key`, or null when the key is missing.
const Json *field(const Json &map, const char *key)
{
    const auto it = map.find(key);
    // Null is folded into missing here, so the type checks in fromJson see only real values.
    if (it == map.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

// Builds the error without throwing it; the caller throws, which keeps the exit visible where the
// type is checked.
TypeError wrongType(const char *key, const char *wanted, const Json &value)
{
    return TypeError(QStringLiteral("Listener setting \"%1\" must be a %2, not a %3")
                         .arg(QString::fromUtf8(key), QString::fromUtf8(wanted), jsonTypeName(value)));
}

} // namespace

ProxyListenerSettings ProxyListenerSettings::fromJson(const Json &value)
{
    ProxyListenerSettings settings;
    // Checked before any key lookup, so a stored null, list or text gives the defaults instead of
    // an error.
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
        // Only the type is checked: any text, including an empty one, is taken over without
        // testing that it is an IPv4 address.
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

} // namespace vesk
