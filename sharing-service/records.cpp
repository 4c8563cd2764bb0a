/*
 * Converts the sharing records to JSON and back, and holds the rules that settings must meet.
 * Reading goes through Reader, which fills a record that starts with its defaults and gathers
 * failures in one error text; the reading functions return that text in place of a half-filled
 * record. Reading checks only the shape, so Settings::validate has to run separately to judge the
 * values. Writing mirrors reading, with empty lists as null and absent optional parts left out.
 */
#include "sharing-service/records.h"

#include "sharing-service/lan_subnets.h"

#include <algorithm>
#include <functional>
#include <map>

namespace vesk::sharing {

namespace {

constexpr std::size_t kMaxServers = 64;
constexpr std::size_t kMaxTunnels = 64;

bool isAsciiAlnum(char c)
{
    // Explicit ranges do not depend on the locale, and a negative char from a UTF-8 byte simply
    // falls outside them, whereas std::isalnum is undefined for negative values other than EOF.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ^[a-zA-Z0-9_-]{1,128}$
bool validIdentifier(const std::string &text)
{
    return !text.empty() && text.size() <= 128
        && std::all_of(text.begin(), text.end(), [](char c) { return isAsciiAlnum(c) || c == '_' || c == '-'; });
}

// ^[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{12}$
bool validUuid(const std::string &text)
{
    // With the length fixed, position alone tells dashes from digits: groups of 8, 4, 4 and 4 put
    // the dashes at 8, 13, 18 and 23, leaving 24 to 35 for the last 12 digits.
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i])) {
            return false;
        }
    }
    return true;
}

// ^[a-zA-Z0-9](?:[a-zA-Z0-9.-]{0,251}[a-zA-Z0-9])?$
bool validHostName(const std::string &text)
{
    if (text.empty() || text.size() > 253 || !isAsciiAlnum(text.front()) || !isAsciiAlnum(text.back())) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) { return isAsciiAlnum(c) || c == '.' || c == '-'; });
}

// 32 bytes in the URL-safe alphabet without padding is exactly 43 characters of that alphabet.
bool validPublicKey(const std::string &text)
{
    return text.size() == 43
        && std::all_of(text.begin(), text.end(), [](char c) { return isAsciiAlnum(c) || c == '-' || c == '_'; });
}

// Hexadecimal of at most 8 bytes; the empty text is allowed.
bool validShortId(const std::string &text)
{
    // Two digits make one byte, so "a1b2" passes as two bytes and "a1b" fails on its odd length.
    return text.size() % 2 == 0 && text.size() <= 16 && std::all_of(text.begin(), text.end(), isHex);
}

Json stringList(const std::vector<std::string> &items)
{
    return items.empty() ? Json(nullptr) : Json(items);
}

// Typed member readers: a missing member keeps the default, a wrong type is an error.
class Reader {
public:
    // Borrows the JSON value, which must outlive the reader. For a value that is not an object
    // m_object stays null, so the typed readers find nothing and the error set here stands. After
    // an unknown key they still run, but an error is never cleared, so the record is refused all
    // the same.
    Reader(const Json &object, KeyPolicy policy, std::initializer_list<const char *> keys)
    {
        if (!object.is_object()) {
            m_error = "not an object";
            return;
        }
        m_object = &object;
        if (policy == KeyPolicy::Strict) {
            for (const auto &item : object.items()) {
                if (std::none_of(keys.begin(), keys.end(), [&](const char *key) { return item.key() == key; })) {
                    m_error = "unknown key " + item.key();
                    return;
                }
            }
        }
    }

    const Json *find(const char *key) const
    {
        if (!m_object) {
            return nullptr;
        }
        const auto it = m_object->find(key);
        return it == m_object->end() ? nullptr : &*it;
    }

    void text(const char *key, std::string &out)
    {
        // An explicit null counts as missing and keeps the value already in out. A later wrong
        // type replaces the text of an earlier error, which still leaves it non-empty.
        if (const auto *value = find(key)) {
            if (value->is_string()) {
                out = value->get<std::string>();
            } else if (!value->is_null()) {
                m_error = std::string("wrong type of ") + key;
            }
        }
    }

    void flag(const char *key, bool &out)
    {
        if (const auto *value = find(key)) {
            if (value->is_boolean()) {
                out = value->get<bool>();
            } else if (!value->is_null()) {
                m_error = std::string("wrong type of ") + key;
            }
        }
    }

    void integer(const char *key, std::int64_t &out)
    {
        if (const auto *value = find(key)) {
            // The JSON library holds parsed non-negative integers as unsigned 64-bit, so
            // 9223372036854775808 would turn negative in the conversion and is refused instead. A
            // number written as 443.0 is a float and refused too.
            if (value->is_number_integer()
                && !(value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX)) {
                out = value->get<std::int64_t>();
            } else if (!value->is_null()) {
                m_error = std::string("wrong type of ") + key;
            }
        }
    }

    // Converts the array element by element through item, which returns false to refuse one. The
    // first refusal ends the reading, and the error names the key but not the element's own
    // reason. Entries read before it stay in out, so a caller must look at error() before using
    // the list.
    template<typename T>
    void list(const char *key, std::vector<T> &out, const std::function<bool(const Json &, T &)> &item)
    {
        const auto *value = find(key);
        if (!value || value->is_null()) {
            return;
        }
        if (!value->is_array()) {
            m_error = std::string("wrong type of ") + key;
            return;
        }
        out.clear();
        for (const auto &element : *value) {
            T entry {};
            if (!item(element, entry)) {
                m_error = std::string("wrong element in ") + key;
                return;
            }
            out.push_back(std::move(entry));
        }
    }

    void setError(std::string error)
    {
        // Keeps the first error, unlike the typed readers, so a failure in a nested record does
        // not hide one found earlier in the outer record.
        if (m_error.empty()) {
            m_error = std::move(error);
        }
    }
    const std::string &error() const { return m_error; }

private:
    const Json *m_object = nullptr;
    std::string m_error;
};

bool readString(const Json &value, std::string &out)
{
    // Stricter than Reader::text: a null element is refused, so ["a", null] fails as a list.
    if (!value.is_string()) {
        return false;
    }
    out = value.get<std::string>();
    return true;
}

Result<TunnelSpec> tunnelFromJson(const Json &value, KeyPolicy policy)
{
    TunnelSpec spec;
    Reader reader(
        value, policy, { "id", "host", "port", "uuid", "probeUuid", "publicKey", "shortId", "sni", "healthDomain" });
    reader.text("id", spec.id);
    reader.text("host", spec.host);
    reader.integer("port", spec.port);
    reader.text("uuid", spec.uuid);
    reader.text("probeUuid", spec.probeUuid);
    reader.text("publicKey", spec.publicKey);
    reader.text("shortId", spec.shortId);
    reader.text("sni", spec.sni);
    reader.text("healthDomain", spec.healthDomain);
    if (!reader.error().empty()) {
        return Error { reader.error() };
    }
    return spec;
}

} // namespace

Json TunnelSpec::toJson() const
{
    return Json { { "id", id }, { "host", host }, { "port", port }, { "uuid", uuid }, { "probeUuid", probeUuid },
        { "publicKey", publicKey }, { "shortId", shortId }, { "sni", sni }, { "healthDomain", healthDomain } };
}

Json Settings::toJson() const
{
    // push_back() turns a null value into an array at the first element, so without tunnels the
    // member stays null.
    Json tunnelList = nullptr;
    for (const auto &tunnel : tunnels) {
        tunnelList.push_back(tunnel.toJson());
    }
    return Json { { "deviceId", deviceId }, { "enabled", enabled }, { "allowLan", allowLan },
        { "lanNetworks", lanNetworks }, { "servers", stringList(servers) }, { "tunnels", tunnelList } };
}

Json Snapshot::toJson() const
{
    Json nodeList = nullptr;
    for (const auto &node : nodes) {
        nodeList.push_back(Json { { "id", node.id }, { "online", node.online } });
    }
    Json object { { "installed", installed }, { "configured", configured }, { "deviceId", deviceId },
        { "enabled", enabled }, { "allowLan", allowLan }, { "lanNetworks", lanNetworks },
        { "servers", stringList(servers) }, { "nodes", nodeList }, { "interface", interfaceName } };
    if (!error.empty()) {
        object["error"] = error;
    }
    return object;
}

Json Request::toJson() const
{
    Json object { { "command", command } };
    if (settings) {
        object["settings"] = settings->toJson();
    }
    return object;
}

Json Response::toJson() const
{
    // Starts as an object because a default value would be null; a response with neither part is
    // written as {}.
    Json object = Json::object();
    if (snapshot) {
        object["snapshot"] = snapshot->toJson();
    }
    if (!error.empty()) {
        object["error"] = error;
    }
    return object;
}

Result<Settings> settingsFromJson(const Json &value, KeyPolicy policy)
{
    Settings settings;
    Reader reader(value, policy, { "deviceId", "enabled", "allowLan", "lanNetworks", "servers", "tunnels" });
    reader.text("deviceId", settings.deviceId);
    reader.flag("enabled", settings.enabled);
    reader.flag("allowLan", settings.allowLan);
    reader.text("lanNetworks", settings.lanNetworks);
    reader.list<std::string>("servers", settings.servers, readString);
    // The policy is passed on, so a strict reading also refuses unknown keys inside a tunnel. The
    // tunnel's own error text is dropped in favour of "wrong element in tunnels".
    reader.list<TunnelSpec>("tunnels", settings.tunnels, [&](const Json &item, TunnelSpec &out) {
        auto spec = tunnelFromJson(item, policy);
        if (!spec) {
            return false;
        }
        out = std::move(*spec);
        return true;
    });
    if (!reader.error().empty()) {
        return Error { reader.error() };
    }
    return settings;
}

Result<Request> requestFromJson(const Json &value)
{
    Request request;
    Reader reader(value, KeyPolicy::Strict, { "command", "settings" });
    reader.text("command", request.command);
    // A null "settings" counts as absent. The settings are read strictly but not validated, and a
    // missing "command" leaves an empty text without an error, so the caller still has to judge
    // both.
    if (const auto *settings = reader.find("settings"); settings && !settings->is_null()) {
        auto parsed = settingsFromJson(*settings, KeyPolicy::Strict);
        if (!parsed) {
            reader.setError(parsed.error().message);
        } else {
            request.settings = std::move(*parsed);
        }
    }
    if (!reader.error().empty()) {
        return Error { reader.error() };
    }
    return request;
}

Result<Snapshot> snapshotFromJson(const Json &value)
{
    Snapshot snapshot;
    // The lenient policy does not look at the key list, so it can be empty. Values of a wrong type
    // are still errors.
    Reader reader(value, KeyPolicy::Lenient, {});
    reader.flag("installed", snapshot.installed);
    reader.flag("configured", snapshot.configured);
    reader.text("deviceId", snapshot.deviceId);
    reader.flag("enabled", snapshot.enabled);
    reader.flag("allowLan", snapshot.allowLan);
    reader.text("lanNetworks", snapshot.lanNetworks);
    reader.list<std::string>("servers", snapshot.servers, readString);
    reader.list<NodeStatus>("nodes", snapshot.nodes, [](const Json &item, NodeStatus &out) {
        Reader node(item, KeyPolicy::Lenient, {});
        node.text("id", out.id);
        node.flag("online", out.online);
        return node.error().empty();
    });
    reader.text("interface", snapshot.interfaceName);
    reader.text("error", snapshot.error);
    if (!reader.error().empty()) {
        return Error { reader.error() };
    }
    return snapshot;
}

Result<Response> responseFromJson(const Json &value)
{
    Response response;
    Reader reader(value, KeyPolicy::Lenient, {});
    reader.text("error", response.error);
    if (const auto *snapshot = reader.find("snapshot"); snapshot && !snapshot->is_null()) {
        auto parsed = snapshotFromJson(*snapshot);
        if (!parsed) {
            reader.setError(parsed.error().message);
        } else {
            response.snapshot = std::move(*parsed);
        }
    }
    if (!reader.error().empty()) {
        return Error { reader.error() };
    }
    return response;
}

std::string compactJson(const Json &value)
{
    // An indent of -1 gives a single line, and line feeds inside texts are escaped, so a line feed
    // can be added as the terminator. The replace handler writes U+FFFD for invalid UTF-8, where
    // the default one would throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool validHost(const std::string &host)
{
    LanSubnet probe;
    // An address literal is read by the same address reader as the LAN rule; a zone after "%" is allowed.
    std::string address = host;
    // The zone is cut only when a colon marks the text as IPv6: "fe80::1%eth0" is tried as
    // "fe80::1/128", while "fe80::1%" with its empty zone is refused.
    if (const auto zone = address.find('%'); zone != std::string::npos && address.find(':') != std::string::npos) {
        if (zone + 1 == address.size()) {
            return false;
        }
        address.resize(zone);
    }
    // The full-length prefix only makes a bare address fit the subnet parser; the result in probe
    // is not used. Other text goes on whole, zone included, to the host name rule, which admits
    // neither ":" nor "%".
    if (parseAddressPrefix(address + (address.find(':') != std::string::npos ? "/128" : "/32"), probe)) {
        return true;
    }
    return validHostName(host);
}

Result<std::vector<std::string>> allowedNetworks(const Settings &settings)
{
    // With LAN access off lanNetworks is not parsed, so validate() accepts a malformed list there
    // until allowLan is switched on.
    if (!settings.allowLan) {
        return std::vector<std::string> {};
    }
    const auto parsed = parseLanSubnets(settings.lanNetworks);
    switch (parsed.error) {
    case LanSubnetError::None:
        break;
    case LanSubnetError::NotPrivate:
        return Error { "only private LAN subnets are allowed" };
    case LanSubnetError::Count:
    case LanSubnetError::Invalid:
        return Error { "invalid LAN subnets" };
    }
    std::vector<std::string> networks;
    for (const auto &subnet : parsed.subnets) {
        networks.push_back(subnet.canonicalText());
    }
    return networks;
}

Status Settings::validate() const
{
    if (!validIdentifier(deviceId) || servers.size() > kMaxServers || tunnels.size() > kMaxTunnels) {
        return fail("invalid sharing settings");
    }
    if (auto networks = allowedNetworks(*this); !networks) {
        return networks.error();
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
        // Only the entries before i are searched, so an entry does not match itself: in {"a", "b",
        // "a"} index 2 finds index 0 and fails, while index 0 searches an empty range.
        if (!validIdentifier(servers[i])
            || std::find(servers.begin(), servers.begin() + i, servers[i]) != servers.begin() + i) {
            return fail("invalid server selection");
        }
    }
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        const auto &tunnel = tunnels[i];
        // A tunnel must belong to a selected server, and no two tunnels may share one; a server
        // without a tunnel passes. The id needs no format check because it equals a server entry
        // checked above.
        const bool known = std::find(servers.begin(), servers.end(), tunnel.id) != servers.end();
        const bool repeated = std::any_of(
            tunnels.begin(), tunnels.begin() + i, [&](const TunnelSpec &earlier) { return earlier.id == tunnel.id; });
        // For deviceId "pc1" the only accepted healthDomain is "pc1.health.vesk.invalid", so a new
        // device id needs new tunnel descriptors as well.
        if (!known || repeated || !validHost(tunnel.host) || tunnel.port < 1 || tunnel.port > 65535
            || !validUuid(tunnel.uuid) || !validUuid(tunnel.probeUuid) || !validPublicKey(tunnel.publicKey)
            || !validShortId(tunnel.shortId) || !validHostName(tunnel.sni)
            || tunnel.healthDomain != deviceId + kHealthDomainSuffix) {
            return fail("invalid tunnel descriptor");
        }
    }
    return std::nullopt;
}

} // namespace vesk::sharing
