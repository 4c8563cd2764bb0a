/*
 * Converts between a node's share link and the text values of its edit form. Reading takes the
 * entry that ProxyLinkParser::parse makes from the link and encodes each schema field into form
 * text. Writing goes the other way: the form is checked, its fields are decoded into an entry, the
 * link parameters are derived from that entry, and one of three writers makes the link, as base64
 * JSON for vmess, as a base64 body for ssr or as a plain URI for the rest. Nothing is kept between
 * calls; the entry and the parameters live only as long as one conversion.
 */
#include "client/features/nodes/services/node_parameter_codec.h"

#include "client/core/errors/app_exception.h"
#include "client/features/nodes/models/base64_text.h"
#include "client/features/nodes/models/node_parameter_schema.h"
#include "client/shared/json_text.h"
#include "client/features/policy/services/proxy_link_parser.h"
#include "client/shared/uri.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

using P = NodeProtocol;
using Schema = NodeParameterSchema;

bool isOneOf(NodeProtocol protocol, std::initializer_list<NodeProtocol> set)
{
    return std::find(set.begin(), set.end(), protocol) != set.end();
}

// Paths may be dotted, as in "reality-opts.public-key". A null result means the value is absent,
// which callers treat differently from an empty one.
const Json *at(const Json &entry, std::string_view path)
{
    return Schema::find(entry, path);
}

// The text form of an entry value; the empty text when it is absent.
QString textAt(const Json &entry, std::string_view path)
{
    const Json *value = at(entry, path);
    return value && !value->is_null() ? jsonText(*value) : QString();
}

// Strings come back raw, without quotes; other values as compact JSON, so true gives "true" and
// 443 gives "443". The replace handler keeps dump from throwing on invalid UTF-8 inside a nested
// value.
std::string textForm(const Json &value)
{
    return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool isAsciiAlnum(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The byte must be unsigned, since a negative char would index outside the digit table. 0xE4
// splits into 14 and 4 and is written "%E4".
void appendEscape(std::string &out, unsigned char c)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
}

// Every byte but ASCII letters, digits and `kept` escaped.
std::string percentEncoded(std::string_view text, std::string_view kept)
{
    std::string out;
    // Only a first guess: the string grows by itself when more is escaped, up to three times the
    // input.
    out.reserve(text.size() * 3 / 2);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isAsciiAlnum(byte) || (byte < 0x80 && kept.find(c) != std::string_view::npos)) {
            out.push_back(c);
        } else {
            appendEscape(out, byte);
        }
    }
    return out;
}

// ":" and "@" are not kept, so a password "a:b" becomes "a%3Ab" and cannot be mistaken for the
// separator that uriLink puts between user parts or for the end of the user info.
std::string userPart(std::string_view text)
{
    return percentEncoded(text, "-_.!~*'()");
}

// Form encoding of query names and values: a space is "+".
std::string formEncoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 3 / 2);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // "+" must not join this list, because it stands for a space here: "a b+c" becomes
        // "a+b%2Bc".
        if (isAsciiAlnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            appendEscape(out, byte);
        }
    }
    return out;
}

// The fragment keeps its reserved characters, and a "%" that already starts an escape.
std::string fragmentEncoded(std::string_view text)
{
    static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/?";
    std::string out;
    out.reserve(text.size() * 3 / 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        // "A%20B" stays as it is, while the "%" of "100%" has no two hex digits after it and
        // becomes "%25". The bound on i + 2 is tested first, so the look-ahead stays inside the
        // text.
        if (isAsciiAlnum(byte) || (byte < 0x80 && kKept.find(c) != std::string_view::npos)
            || (c == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2]))) {
            out.push_back(c);
        } else {
            appendEscape(out, byte);
        }
    }
    return out;
}

// The port is passed separately, so a colon can only belong to an IPv6 literal, which gets its
// brackets here: "2001:db8::1" becomes "[2001:db8::1]". Other hosts are lowercased in ASCII only,
// and bytes outside ASCII are escaped. Throws FormatError when a host with a colon is no IPv6
// literal.
std::string hostEncoded(const std::string &host)
{
    if (host.find(':') != std::string::npos) {
        if (!isIpv6Literal(host)) {
            throw FormatError(u"Invalid IPv6 address / IPv6 地址无效"_s);
        }
        return "[" + host + "]";
    }
    std::string lowered = host;
    for (char &c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return percentEncoded(lowered, "-._~!$&'()*+,;=");
}

// A null or empty value leaves the bare name without "=", so sni "a.b" followed by an empty flow
// gives "sni=a.b&flow". An empty object gives an empty text, which uriLink uses to leave out the
// "?".
std::string queryText(const Json &params)
{
    std::string out;
    for (const auto &[name, value] : params.items()) {
        if (!out.empty()) {
            out.push_back('&');
        }
        out += formEncoded(name);
        const std::string text = value.is_null() ? std::string() : textForm(value);
        if (!text.empty()) {
            out.push_back('=');
            out += formEncoded(text);
        }
    }
    return out;
}

std::string base64Url(std::string_view bytes)
{
    return encodeBase64(bytes, true);
}

// The query of a link split into parameters: form-decoded, a repeated name's last value in its
// first place.
Json queryParameters(std::string_view query)
{
    auto split = splitQuery(query);
    if (!split.error.empty()) {
        throw FormatError(fromUtf8(split.error));
    }
    Json params = Json::object();
    for (auto &[name, value] : split.items) {
        params[name] = std::move(value);
    }
    return params;
}

// Bad base64 and bad UTF-8 both end in FormatError, so the JSON and query readers that follow in
// linkOptions receive only valid UTF-8.
std::string decodeLenientText(std::string_view body)
{
    const auto bytes = decodeLenientBase64(QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size())));
    if (!bytes) {
        throw FormatError(u"Invalid base64 text"_s);
    }
    std::string text = bytes->toStdString();
    if (!isValidUtf8(text)) {
        throw FormatError(u"Invalid UTF-8 in base64 text"_s);
    }
    return text;
}

// Link parameters that the scheme grammars write themselves, or older spellings of option keys:
// an edited link drops them and writes its own.
constexpr std::array<std::string_view, 33> kReplacedParameters { "security", "type", "sni", "servername", "fp",
    "client-fingerprint", "pbk", "public-key", "sid", "short-id", "path", "host", "serviceName", "service-name", "mode",
    "allowInsecure", "allow_insecure", "insecure", "pinSHA256", "pcs", "obfs_password", "congestion_control",
    "udp_relay_mode", "reduce_rtt", "hop_interval", "private_key", "pre_shared_key", "psk", "address", "key",
    "obfs-host", "obfsparam", "protoparam" };

// build erases each of these but the one of the chosen network, so an entry switched from ws to
// grpc does not keep its old ws-opts. "http-upgrade-opts" belongs to no network in
// transportObjectOf and is therefore always erased; the form holds those settings under ws-opts.
constexpr std::array<std::string_view, 7> kTransportObjects { "ws-opts", "grpc-opts", "http-opts", "h2-opts",
    "xhttp-opts", "http-upgrade-opts", "mkcp-opts" };

// The transport object that belongs to a network, or an empty text.
std::string_view transportObjectOf(const QString &network)
{
    if (network == u"ws") {
        return "ws-opts";
    }
    if (network == u"grpc") {
        return "grpc-opts";
    }
    if (network == u"http") {
        return "http-opts";
    }
    if (network == u"h2") {
        return "h2-opts";
    }
    if (network == u"xhttp") {
        return "xhttp-opts";
    }
    // Both spellings share one object.
    if (network == u"mkcp" || network == u"kcp") {
        return "mkcp-opts";
    }
    // The empty text equals no object name, so with a network such as tcp build erases every
    // transport object.
    return {};
}

// A form port range that is set (its text, trimmed, is not empty).
bool hasPortRange(NodeProtocol protocol, const NodeFormValues &form)
{
    return protocol == P::mieru && !form.text(u"port-range"_s).trimmed().isEmpty();
}

// The fallback stands in for empty or unreadable text, which lets the cross-field checks run even
// when the field itself has already failed to decode.
qint64 formInteger(const NodeFormValues &form, const QString &key, qint64 fallback)
{
    return parseFormInteger(form.text(key)).value_or(fallback);
}

// Every part of a Shadowsocks 2022 password is a base64 key of the cipher's size.
bool isShadowsocks2022Password(const QString &password, int size)
{
    // A password may hold several keys joined by ":", and each must have the full size. An empty
    // password or a trailing ":" yields an empty part, which fails the size test.
    for (const auto &part : password.split(u':')) {
        const auto bytes = decodeLenientBase64(part);
        if (!bytes || bytes->size() != size) {
            return false;
        }
    }
    return true;
}

// Rules that depend on more than one field, or on the protocol together with a field. They read
// the raw form texts, so a switch counts as on only when its text is exactly "true".
void addCrossFieldErrors(NodeProtocol protocol, const NodeFormValues &form, NodeFormErrors &errors)
{
    const auto text = [&form](const char16_t *key) { return form.text(QString::fromUtf16(key)); };
    // An empty maximum counts as 100 and an empty minimum as 0: a minimum of 50 with a maximum of
    // 30 is an error, a minimum of 50 with no maximum is not.
    if (protocol == P::sudoku && formInteger(form, u"padding-max"_s, 100) < formInteger(form, u"padding-min"_s, 0)) {
        errors.set(u"padding-max"_s, u"padding-max ≥ padding-min"_s);
    }
    if (protocol == P::ssh && text(u"password").isEmpty() && text(u"private-key").isEmpty()) {
        errors.set(u"password"_s, u"Password or private key required / 请填写密码或私钥"_s);
    }
    if (protocol == P::vlessReality && text(u"tls") != u"true") {
        errors.set(u"tls"_s, u"Reality requires TLS / Reality 需要 TLS"_s);
    }
    if (isOneOf(protocol, { P::vlessVision, P::vlessReality }) && text(u"flow") == u"xtls-rprx-vision"
        && (text(u"tls") != u"true" || text(u"network") != u"tcp")) {
        errors.set(u"flow"_s, u"Vision requires TCP + TLS / Vision 需要 TCP + TLS"_s);
    }
    // An empty or unreadable version counts as 4, so it raises no UDP error here.
    if (protocol == P::snell && formInteger(form, u"version"_s, 4) < 3 && text(u"udp") == u"true") {
        errors.set(u"udp"_s, u"UDP requires Snell v3+ / UDP 需要 Snell v3 及以上"_s);
    }
    if (protocol == P::masque && text(u"network") == u"h3-l4proxy" && text(u"udp") == u"true") {
        errors.set(u"udp"_s, u"h3-l4proxy does not support UDP / 此模式不支持 UDP"_s);
    }
    // One address of either family is enough. WireGuard needs it in every case, MASQUE only
    // outside the h3-l4proxy network.
    const bool noLocalIp = text(u"ip").isEmpty() && text(u"ipv6").isEmpty();
    if (protocol == P::wireGuard && noLocalIp) {
        errors.set(u"ip"_s, u"Local IP required / 请填写本地 IP"_s);
    }
    if (protocol == P::masque && noLocalIp && text(u"network") != u"h3-l4proxy") {
        errors.set(u"ip"_s, u"Local IP required / 请填写本地 IP"_s);
    }
    const QString cipher = text(u"cipher");
    if (protocol == P::shadowsocks && cipher.startsWith(u"2022-")) {
        // Sizes are in decoded bytes: 16 bytes are 24 base64 characters with padding, 32 bytes are
        // 44. Any other cipher starting with "2022-" is held to 32.
        const int size = cipher == u"2022-blake3-aes-128-gcm" ? 16 : 32;
        if (!isShadowsocks2022Password(text(u"password"), size)) {
            errors.set(u"password"_s, u"Base64 key: %1 bytes / Base64 密钥：%1 字节"_s.arg(size));
        }
    }
}

// The standard parameters of the schemes, taken from the entry.
void addStandardParameters(NodeProtocol protocol, const Json &entry, Json &params)
{
    const Json *networkValue = at(entry, "network");
    // Kept optional because absence matters twice: "type" then falls back to tcp, and the
    // transport part below is skipped.
    const std::optional<QString> network = networkValue ? std::optional(jsonText(*networkValue)) : std::nullopt;
    const auto set = [&params](const char *name, const QString &value) { params[name] = toUtf8(value); };

    if (isOneOf(protocol, { P::vlessVision, P::vlessReality, P::trojan })) {
        set("type", network.value_or(u"tcp"_s));
    }
    if (isOneOf(protocol, { P::vlessVision, P::vlessReality })) {
        const Json *tls = at(entry, "tls");
        if (protocol == P::vlessReality) {
            set("security", u"reality"_s);
        } else {
            set("security", tls && tls->is_boolean() && tls->get<bool>() ? u"tls"_s : u"none"_s);
        }
        set("sni", textAt(entry, "servername"));
        const Json *encryption = at(entry, "encryption");
        // A missing, empty or non-string encryption is written as "none", so a VLESS link always
        // names one.
        const bool hasEncryption
            = encryption && encryption->is_string() && !encryption->get_ref<const std::string &>().empty();
        set("encryption", hasEncryption ? jsonText(*encryption) : u"none"_s);
        if (protocol == P::vlessReality) {
            set("pbk", textAt(entry, "reality-opts.public-key"));
            set("sid", textAt(entry, "reality-opts.short-id"));
        }
    }
    // Must follow the VLESS block, which may have written an empty sni: an entry without
    // "servername" but with "sni" gets its real value here. When both exist, "servername" wins.
    if (const Json *serverName = at(entry, "servername")) {
        set("sni", jsonText(*serverName));
    } else if (const Json *sni = at(entry, "sni")) {
        set("sni", jsonText(*sni));
    }
    if (const Json *fingerprint = at(entry, "client-fingerprint")) {
        set("fp", jsonText(*fingerprint));
    }
    if (!network) {
        return;
    }
    const Json *path = nullptr;
    const Json *host = nullptr;
    if (*network == u"ws") {
        path = at(entry, "ws-opts.path");
        host = at(entry, "ws-opts.headers.Host");
    } else if (*network == u"http") {
        path = at(entry, "http-opts.path");
        host = at(entry, "http-opts.headers.Host");
    } else if (*network == u"h2") {
        path = at(entry, "h2-opts.path");
        host = at(entry, "h2-opts.host");
    } else if (*network == u"xhttp") {
        path = at(entry, "xhttp-opts.path");
        host = at(entry, "xhttp-opts.host");
    } else if (*network == u"grpc") {
        path = at(entry, "grpc-opts.grpc-service-name");
    }
    if (path) {
        QString value;
        // A link has room for one path, so a list such as ["/a", "/b"] is cut to "/a", and an
        // empty list becomes "/".
        if (path->is_array()) {
            value = path->empty() ? u"/"_s : jsonText(path->front());
        } else {
            value = jsonText(*path);
        }
        set(*network == u"grpc" ? "serviceName" : "path", value);
    }
    if (host) {
        // Unlike paths, all hosts are kept, joined by commas: "a.com,b.com".
        if (host->is_array()) {
            QStringList items;
            for (const auto &item : *host) {
                items << jsonText(item);
            }
            set("host", items.join(u','));
        } else {
            set("host", jsonText(*host));
        }
    }
}

// The vmess form carries everything in one JSON object. It starts from the given parameters, so
// options without a fixed key below survive, and the fixed keys overwrite any of the same name.
// The parameters are taken by value because they are edited here.
QString vmessLink(const Json &entry, Json params, const QString &name, const std::string &host, qint64 port)
{
    const Json *network = at(entry, "network");
    const Json *tls = at(entry, "tls");
    const Json *alterId = at(entry, "alterId");
    const auto parameterText = [&params](const char *key) -> std::optional<std::string> {
        const auto it = params.find(key);
        if (it == params.end() || it->is_null()) {
            return std::nullopt;
        }
        return textForm(*it);
    };
    // The object has no separate slot for a gRPC service name in this grammar, so it travels in
    // "path" and goes before an ordinary path.
    const std::string path = parameterText("serviceName").value_or(parameterText("path").value_or(std::string()));
    const std::string hostHeader = parameterText("host").value_or(std::string());
    params["v"] = "2";
    params["ps"] = toUtf8(name);
    params["add"] = host;
    params["port"] = port;
    params["id"] = toUtf8(textAt(entry, "uuid"));
    // Anything but an integer, including an absent value, is written as 0.
    params["aid"] = alterId && alterId->is_number_integer() ? alterId->get<qint64>() : 0;
    params["scy"] = toUtf8(textAt(entry, "cipher"));
    params["net"] = network ? textForm(*network) : std::string("tcp");
    params["tls"] = tls && tls->is_boolean() && tls->get<bool>() ? "tls" : "";
    params["sni"] = toUtf8(textAt(entry, "servername"));
    params["path"] = path;
    params["host"] = hostHeader;
    const std::string json = params.dump(-1, ' ', false, Json::error_handler_t::replace);
    return u"vmess://"_s + fromUtf8(encodeBase64(json));
}

// The body is host:port:protocol:cipher:obfs:password/?parameters. The password, the name and the
// two extra parameters are base64 on their own first, so a ":" or "&" inside them cannot break the
// layout; the whole body is then encoded once more.
QString shadowsocksRLink(const Json &entry, Json params, const QString &name, const std::string &host, qint64 port)
{
    params["remarks"] = base64Url(toUtf8(name));
    if (const Json *obfsParam = at(entry, "obfs-param")) {
        params["obfsparam"] = base64Url(textForm(*obfsParam));
    }
    if (const Json *protocolParam = at(entry, "protocol-param")) {
        params["protoparam"] = base64Url(textForm(*protocolParam));
    }
    const std::string body = host + ":" + std::to_string(port) + ":" + toUtf8(textAt(entry, "protocol")) + ":"
        + toUtf8(textAt(entry, "cipher")) + ":" + toUtf8(textAt(entry, "obfs")) + ":"
        + base64Url(toUtf8(textAt(entry, "password"))) + "/?" + queryText(params);
    return u"ssr://"_s + fromUtf8(base64Url(body));
}

QString uriLink(NodeProtocol protocol, const Json &entry, const Json &params, const QString &name,
    const std::string &host, qint64 port)
{
    const Json *tls = at(entry, "tls");
    const bool https = protocol == P::http && tls && tls->is_boolean() && tls->get<bool>();
    std::string scheme;
    if (https) {
        scheme = "https";
    } else if (isOneOf(protocol, { P::vlessVision, P::vlessReality })) {
        scheme = "vless";
    } else {
        scheme = toUtf8(nodeProtocolKey(protocol));
    }

    std::vector<const char *> parts;
    switch (protocol) {
    case P::vlessVision:
    case P::vlessReality:
        parts = { "uuid" };
        break;
    case P::shadowsocks:
        parts = { "cipher", "password" };
        break;
    case P::tuic:
        // An entry with a token is identified by that alone; otherwise by uuid and password.
        // values uses the same test to choose TUIC version 4.
        parts = at(entry, "token") ? std::vector<const char *> { "token" }
                                   : std::vector<const char *> { "uuid", "password" };
        break;
    case P::http:
    case P::socks5:
    case P::mieru:
    case P::trustTunnel:
    case P::ssh:
        parts = { "username", "password" };
        break;
    case P::snell:
        parts = { "psk" };
        break;
    case P::sudoku:
        parts = { "key" };
        break;
    case P::wireGuard:
    case P::masque:
        parts = { "private-key" };
        break;
    default:
        parts = { "password" };
        break;
    }
    std::string userInfo;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            userInfo.push_back(':');
        }
        // A missing part still keeps its place: a password "secret" without a user name gives
        // ":secret", so it is not read as the name.
        userInfo += userPart(toUtf8(textAt(entry, parts[i])));
    }

    std::string link = scheme + "://" + userInfo + "@" + hostEncoded(host);
    // Only http on 80 and https on 443 drop the port; http on 443 is still written with ":443".
    const bool defaultPort = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
    if (!defaultPort) {
        link += ":" + std::to_string(port);
    }
    const std::string query = queryText(params);
    if (!query.empty()) {
        link += "?" + query;
    }
    link += "#" + fragmentEncoded(toUtf8(name));
    return fromUtf8(link);
}

} // namespace

// Without a node the form gets each field's initial text; with one, the values read from its link.
// A failure to parse the link is not caught here and reaches the caller.
NodeFormValues NodeParameterCodec::values(NodeProtocol protocol, const std::optional<Node> &node)
{
    const Json entry = node ? ProxyLinkParser::parse(*node) : Json::object();
    NodeFormValues form;
    for (const auto &field : Schema::sharedFields(protocol)) {
        const Json *value = at(entry, toUtf8(field.key));
        if (value) {
            form.set(field.key, field.encode(*value));
        } else if (node && field.type == NodeFieldType::choice && field.options.contains(QString())) {
            // A choice that a node's link leaves unset stays unset: its initial text is a new
            // node's suggestion (a vless link without flow is no Vision link).
            form.set(field.key, QString());
        } else {
            form.set(field.key, field.initial);
        }
    }
    // Set after the loop because the name comes from the node itself, whatever the link's entry
    // says.
    form.set(u"name"_s, node ? node->name : QString());
    if (form.text(u"network"_s) == u"httpupgrade") {
        // The form edits HTTP upgrade as WebSocket with the upgrade switch on.
        form.set(u"network"_s, u"ws"_s);
        form.set(u"ws-opts.v2ray-http-upgrade"_s, u"true"_s);
        const Json *path = at(entry, "http-upgrade-opts.path");
        form.set(u"ws-opts.path"_s, path ? jsonText(*path) : u"/"_s);
        form.set(u"ws-opts.headers.Host"_s, textAt(entry, "http-upgrade-opts.host"));
    }
    // This key starts with "_", which marks a value that exists in the form only; build does not
    // write such keys to the entry or the link.
    if (protocol == P::tuic && entry.contains("token")) {
        form.set(u"_tuic-version"_s, u"4"_s);
    }
    return form;
}

// Hidden fields are not checked, so stale text in them cannot block saving. With a port range set,
// the single port is skipped too, since build drops it.
NodeFormErrors NodeParameterCodec::errors(NodeProtocol protocol, const NodeFormValues &form)
{
    NodeFormErrors errors;
    const bool portRange = hasPortRange(protocol, form);
    for (const auto &field : Schema::sharedFields(protocol)) {
        if (!field.visible(form) || (portRange && field.key == u"port")) {
            continue;
        }
        // The decoded value is thrown away; only the failure matters. Exceptions other than
        // FormatError pass through.
        try {
            field.decode(form.text(field.key));
        } catch (const FormatError &error) {
            errors.set(field.key, error.message());
        }
    }
    addCrossFieldErrors(protocol, form, errors);
    return errors;
}

// Makes the link for a checked form. With a node, its entry and link options are the starting
// point, so settings the form has no field for are carried over. Throws FormatError with the first
// problem, as "key: message".
QString NodeParameterCodec::build(NodeProtocol protocol, const NodeFormValues &form, const std::optional<Node> &node)
{
    const NodeFormErrors problems = errors(protocol, form);
    if (!problems.entries().empty()) {
        const auto &[key, message] = problems.entries().front();
        throw FormatError(key + u": "_s + message);
    }
    const auto &fields = Schema::sharedFields(protocol);

    // A form that still equals what values gives for the node returns the stored link character
    // for character, avoiding a rewrite of its spelling or parameter order. The name is left out
    // of the comparison, so changing it alone also returns the stored link.
    if (node) {
        const NodeFormValues stored = values(protocol, node);
        bool unchanged = true;
        for (const auto &field : fields) {
            if (field.key != u"name" && form.text(field.key) != stored.text(field.key)) {
                unchanged = false;
                break;
            }
        }
        if (unchanged) {
            return node->link;
        }
    }

    Json entry = node ? ProxyLinkParser::parse(*node) : Json::object();
    const bool portRange = hasPortRange(protocol, form);
    for (const auto &field : fields) {
        if (field.key.startsWith(u'_')) {
            continue;
        }
        const std::string key = toUtf8(field.key);
        // The range takes the place of the port, so a port left over from the stored entry must
        // go; the port lookup below relies on its absence.
        if (portRange && field.key == u"port") {
            entry.erase("port");
            continue;
        }
        std::optional<Json> value;
        // A hidden field is handed on as no value and its text is never decoded, as errors has not
        // checked it.
        if (field.visible(form)) {
            value = field.decode(form.text(field.key));
        }
        Schema::write(entry, std::string_view(key), value);
    }
    const QString network = form.text(u"network"_s);
    const std::string_view keptTransport = transportObjectOf(network);
    for (const auto object : kTransportObjects) {
        if (object != keptTransport) {
            entry.erase(std::string(object));
        }
    }

    // Users may type an IPv6 address with brackets. They are removed here because hostEncoded
    // tests the bare literal and adds its own.
    QString server = form.text(u"server"_s).trimmed();
    if (server.startsWith(u'[')) {
        server.remove(0, 1);
    }
    if (server.endsWith(u']')) {
        server.chop(1);
    }
    const std::string host = toUtf8(server);
    // The entry's port comes first, then the start of a port range, then the protocol's default: a
    // range "2000-2100" with no port gives 2000.
    qint64 port = Schema::port(protocol);
    if (const Json *entryPort = at(entry, "port"); entryPort && entryPort->is_number_integer()) {
        port = entryPort->get<qint64>();
    } else if (const auto first = parseFormInteger(form.text(u"port-range"_s).section(u'-', 0, 0))) {
        port = *first;
    }
    const QString name = form.text(u"name"_s).trimmed();

    Json params = node ? linkOptions(node->link) : Json::object();
    // Done before anything new is written, so an old spelling such as "servername" cannot remain
    // beside the "sni" written later with a different value.
    for (const auto replaced : kReplacedParameters) {
        params.erase(std::string(replaced));
    }
    for (const auto &field : fields) {
        // Fields of the basic section are not repeated as link parameters.
        if (field.section == u"basic" || field.key.startsWith(u'_')) {
            continue;
        }
        const std::string key = toUtf8(field.key);
        const Json *value = at(entry, key);
        // Erasing matters for an edited link, whose old parameters were loaded above: an option
        // now cleared or hidden would otherwise come back.
        if (!value || !field.visible(form)) {
            params.erase(key);
        } else {
            params[key] = toUtf8(field.encode(*value));
        }
    }
    // Runs after the field loop so that the standard names have the last word over a field with
    // the same key.
    addStandardParameters(protocol, entry, params);

    if (protocol == P::vmess) {
        return vmessLink(entry, std::move(params), name, host, port);
    }
    if (protocol == P::shadowsocksR) {
        return shadowsocksRLink(entry, std::move(params), name, host, port);
    }
    return uriLink(protocol, entry, params, name, host, port);
}

// Returns the options a link carries: the whole JSON object for vmess, the part after "/?" of the
// decoded body for ssr, the query for other schemes. A link without options gives an empty object;
// one that cannot be read throws FormatError.
Json NodeParameterCodec::linkOptions(const QString &link)
{
    const std::string text = toUtf8(link.trimmed());
    const std::string_view view = text;
    if (view.starts_with("vmess://")) {
        std::string_view body = view.substr(8);
        // Without a "#", find returns npos and substr keeps the whole body. A fragment has to go
        // first, as it is not part of the base64.
        body = body.substr(0, body.find('#'));
        Json object = parseBoundedJson(decodeLenientText(body));
        if (!object.is_object()) {
            throw FormatError(u"VMess: the link is not valid JSON / VMess 链接不是有效 JSON"_s);
        }
        return object;
    }
    if (view.starts_with("ssr://")) {
        std::string_view body = view.substr(6);
        body = body.substr(0, body.find('#'));
        const std::string decoded = decodeLenientText(body);
        const auto marker = decoded.find("/?");
        if (marker == std::string::npos) {
            return Json::object();
        }
        return queryParameters(std::string_view(decoded).substr(marker + 2));
    }
    auto parsed = parseUri(view);
    if (!parsed.uri) {
        throw FormatError(fromUtf8(parsed.error));
    }
    return parsed.uri->query ? queryParameters(*parsed.uri->query) : Json::object();
}

QString NodeParameterCodec::base64(const QString &text)
{
    return fromUtf8(base64Url(toUtf8(text)));
}

} // namespace vesk
