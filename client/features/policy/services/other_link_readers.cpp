// Readers of the schemes without a transport block.

#include "client/core/errors/app_exception.h"
#include "client/features/policy/services/link_rules.h"
#include "client/shared/uri.h"

using namespace Qt::StringLiterals;

namespace vesk::detail {
namespace {

// Turns one parsed share link into the JSON entry of its node, for schemes that carry no transport
// settings. Most readers take the URI through requireHost, which throws when there is no host, let
// baseEntry write the name, type, server and port, and then add what their scheme needs. The
// Shadowsocks and SSR readers cut up the raw link text instead, because the server itself can sit
// inside base64. Required members are written with append, which does not look for an existing
// key, so a key must be appended once and before anything else writes it. Optional ones go through
// the put helpers, which leave the key out when the parameter is missing or unusable.
struct HostPort {
    std::string host;
    // Keeps this value when the text has no ":" at all, since readHostPort then returns without
    // setting a port.
    qint64 port = 443;
};

// "[v6]:port", "host:port" (cut at the last ":") or a bare host; a port that is no integer is 443.
HostPort readHostPort(std::string_view text)
{
    HostPort result;
    // Brackets are handled first because the colons of an IPv6 address would mislead the cut at
    // the last ":". For "[::1]:8388" the host is "::1" and the rest ":8388", which gives 8388 once
    // its colon is erased. For "[::1]" the rest is empty, does not parse and gives 443. Text
    // without a closing bracket goes on to the plain rule below.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close != std::string_view::npos && close > 0) {
            result.host = std::string(text.substr(1, close - 1));
            std::string rest(text.substr(close + 1));
            if (const auto colon = rest.find(':'); colon != std::string::npos) {
                rest.erase(colon, 1);
            }
            result.port = parseDecimal(rest).value_or(443);
            return result;
        }
    }
    // An empty text ends here with an empty host, which readShadowsocks uses to reject the link.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        result.host = std::string(text);
        return result;
    }
    result.host = std::string(text.substr(0, colon));
    result.port = parseDecimal(text.substr(colon + 1)).value_or(443);
    return result;
}

// The local addresses of a WireGuard interface, from an address list such as "172.16.0.2/32, fd01::2/128": the
// first IPv4 and the first IPv6 address, each without its prefix (the core takes each family from a key of its
// own, as a bare address). A text that is neither family stays whole in the IPv4 slot, for the entry check to
// name.
struct LocalAddresses {
    std::string ipv4;
    std::optional<std::string> ipv6;
};

LocalAddresses localAddresses(const std::string &list)
{
    LocalAddresses local;
    // One item of either family is enough to set this. Items that are neither are then dropped,
    // and the whole-text fallback below is not used.
    bool recognised = false;
    for (const std::string &item : splitList(list)) {
        const std::string address = item.substr(0, item.find('/'));
        if (isIpv4Literal(address)) {
            recognised = true;
            // The first address of a family wins; later ones are ignored. A list with only IPv6
            // addresses leaves ipv4 empty.
            if (local.ipv4.empty()) {
                local.ipv4 = address;
            }
        } else if (isIpv6Literal(address)) {
            recognised = true;
            if (!local.ipv6) {
                local.ipv6 = address;
            }
        }
    }
    if (!recognised) {
        local.ipv4 = list;
    }
    return local;
}

// A query value decoded by the base64 rule when that works, else as it stands.
ParamText decodedQueryValue(const Json &params, std::string_view name)
{
    auto value = param(params, name);
    if (!value) {
        return std::nullopt;
    }
    if (auto decoded = tryDecodeBase64(*value)) {
        // The result has to own the decoded text, as the string it comes from ends with this
        // block. Moving it in selects the ParamText constructor that holds its text, not the one
        // that only views it.
        return std::move(*decoded);
    }
    return value;
}

} // namespace

// Accepts two layouts: user info, plain or base64, before a readable "@host:port", or a body that
// is base64 as a whole. Both are reduced to a "cipher:password" text and an address, which then
// share the same checks.
Json readShadowsocks(const LinkContext &context)
{
    std::string_view body = context.link.substr(5); // after "ss://"
    body = body.substr(0, body.find('#'));
    body = body.substr(0, body.find('?'));

    std::string userInfo;
    std::string address;
    if (const auto at = body.rfind('@'); at != std::string_view::npos) {
        userInfo = std::string(body.substr(0, at));
        address = std::string(body.substr(at + 1));
        // User info that does not decode is kept as written, as the plain "cipher:password" form.
        if (auto decoded = tryDecodeBase64(userInfo)) {
            userInfo = std::move(*decoded);
        }
    } else {
        // A body that does not decode becomes an empty string. It then has no "@", both parts stay
        // empty and the check below throws, so bad base64 needs no error of its own.
        const std::string decoded = tryDecodeBase64(body).value_or(std::string());
        const auto lastAt = decoded.rfind('@');
        if (lastAt != std::string::npos && lastAt > 0) {
            userInfo = decoded.substr(0, lastAt);
            address = decoded.substr(lastAt + 1);
        }
    }
    // SIP002 allows a "/" between the port and the query.
    if (address.ends_with('/')) {
        // Without this, "8388/" would not parse as an integer and the port would silently become
        // 443.
        address.pop_back();
    }
    const HostPort hostPort = readHostPort(address);
    const auto colon = userInfo.find(':');
    // The cipher may not be empty, but the password may. The cut is at the first ":", so later
    // colons belong to the password.
    if (colon == std::string::npos || colon == 0 || hostPort.host.empty()) {
        throw FormatError(u"Shadowsocks: invalid link / Shadowsocks 链接格式无效"_s);
    }
    Json entry = emptyEntry();
    append(entry, "name") = std::string(context.name);
    append(entry, "type") = "ss";
    append(entry, "server") = std::string(withoutBrackets(hostPort.host));
    append(entry, "port") = hostPort.port;
    append(entry, "cipher") = percentDecoded(std::string_view(userInfo).substr(0, colon));
    append(entry, "password") = percentDecoded(std::string_view(userInfo).substr(colon + 1));
    append(entry, "udp") = true;
    return entry;
}

// The whole body is base64 of "host:port:protocol:cipher:obfs:password", optionally followed by
// "/?" and a query. This scheme has no URI, so context.uri must not be used here.
Json readShadowsocksR(const LinkContext &context)
{
    std::string_view body = context.link.substr(6); // after "ssr://"
    body = body.substr(0, body.find('#'));
    // The views in head and fields point into this string, so it must stay alive and unchanged
    // until the entry is built.
    const std::string decoded = tryDecodeBase64(body).value_or(std::string());
    const std::string_view head = std::string_view(decoded).substr(0, decoded.find("/?"));

    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const auto colon = head.find(':', start);
        // The last field has no ":" after it and runs to the end of head. It is stored before the
        // loop stops, so even an empty head gives one field.
        fields.push_back(head.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    // This also catches a body that failed to decode, which yields a single empty field. Fields
    // past the sixth are ignored.
    if (fields.size() < 6) {
        throw FormatError(u"SSR: invalid link / SSR 链接格式无效"_s);
    }
    Json entry = emptyEntry();
    append(entry, "name") = std::string(context.name);
    append(entry, "type") = "ssr";
    append(entry, "server") = std::string(withoutBrackets(fields[0]));
    append(entry, "port") = parseDecimal(fields[1]).value_or(443);
    append(entry, "protocol") = std::string(fields[2]);
    append(entry, "cipher") = std::string(fields[3]);
    append(entry, "obfs") = std::string(fields[4]);
    // The password is base64 a second time inside the decoded body; one that does not decode is
    // used as written.
    append(entry, "password") = tryDecodeBase64(fields[5]).value_or(std::string(fields[5]));
    append(entry, "udp") = true;
    // These two come from the parameters already parsed into the context; the query cut off from
    // head above is not parsed again.
    put(entry, "obfs-param", decodedQueryValue(context.params, "obfsparam"));
    put(entry, "protocol-param", decodedQueryValue(context.params, "protoparam"));
    return entry;
}

// Credentials may be plain or base64, so "dXNlcjpwYXNz" is read as "user:pass". They are optional:
// without a ":" or with an empty user name, the entry gets neither key.
Json readSocks(const LinkContext &context)
{
    const UriView &uri = requireHost(context);
    Json entry = baseEntry(context, uri, "socks5", 1080);
    append(entry, "udp") = true;
    std::string userInfo(userInfoOf(uri));
    if (!userInfo.empty()) {
        if (auto decoded = tryDecodeBase64(userInfo)) {
            userInfo = std::move(*decoded);
        }
        const auto colon = userInfo.find(':');
        if (colon != std::string::npos && colon > 0) {
            append(entry, "username") = percentDecoded(std::string_view(userInfo).substr(0, colon));
            append(entry, "password") = percentDecoded(std::string_view(userInfo).substr(colon + 1));
        }
    }
    return entry;
}

// Covers both plain and TLS proxies. The scheme at the start of the link alone decides the default
// port, the "tls" flag and whether "sni" is written.
Json readHttp(const LinkContext &context)
{
    const UriView &uri = requireHost(context);
    const bool tls = context.link.starts_with("https://");
    Json entry = baseEntry(context, uri, "http", tls ? 443 : 80);
    const std::string_view userInfo = userInfoOf(uri);
    const auto parts = splitUserInfo(userInfo);
    if (std::string username = percentDecoded(parts.first); !username.empty()) {
        append(entry, "username") = std::move(username);
    }
    // "user@" writes no password key, while "user:@" writes an empty one: rest is set as soon as
    // there is a ":".
    if (parts.rest) {
        append(entry, "password") = percentDecoded(*parts.rest);
    }
    append(entry, "tls") = tls;
    if (tls) {
        append(entry, "sni") = param(context.params, "sni").value_or(uri.host);
    }
    return entry;
}

// The user info is not split here: a ":" in it is part of the password.
Json readHysteria2(const LinkContext &context)
{
    const UriView &uri = requireHost(context);
    const Json &params = context.params;
    Json entry = baseEntry(context, uri, "hysteria2", 443);
    append(entry, "password") = percentDecoded(userInfoOf(uri));
    append(entry, "udp") = true;
    const auto sni = param(params, "sni");
    // A missing or empty "sni" falls back to the link's host, so the key is always written.
    append(entry, "sni") = sni && !sni->empty() ? *sni : uri.host;
    addTlsOptions(entry, params);
    put(entry, "up", param(params, "up"));
    put(entry, "down", param(params, "down"));
    put(entry, "ports", param(params, "ports"));
    put(entry, "hop-interval", paramOr(params, "hop-interval", "hop_interval"));
    put(entry, "obfs", param(params, "obfs"));
    put(entry, "obfs-password", paramOr(params, "obfs-password", "obfs_password"));
    return entry;
}

// User info is "uuid:password". It is split before percent-decoding, so an escaped "%3A" stays
// inside its field and does not move the cut.
Json readTuic(const LinkContext &context)
{
    const UriView &uri = requireHost(context);
    const Json &params = context.params;
    Json entry = baseEntry(context, uri, "tuic", 443);
    const std::string_view userInfo = userInfoOf(uri);
    const auto parts = splitUserInfo(userInfo);
    append(entry, "uuid") = percentDecoded(parts.first);
    // The key is written even without a ":", as an empty string.
    append(entry, "password") = parts.rest ? percentDecoded(*parts.rest) : std::string();
    append(entry, "udp") = true;
    put(entry, "sni", param(params, "sni"));
    putList(entry, "alpn", param(params, "alpn"));
    put(entry, "congestion-controller", paramOr(params, "congestion-controller", "congestion_control"));
    put(entry, "udp-relay-mode", paramOr(params, "udp-relay-mode", "udp_relay_mode"));
    putTrue(entry, "reduce-rtt", paramOr(params, "reduce-rtt", "reduce_rtt"));
    // putTrue writes the key only for a truthy value, so the entry never holds an explicit false.
    putTrue(entry, "skip-cert-verify", paramOr(params, "allow_insecure", "insecure"));
    return entry;
}

Json readSnell(const LinkContext &context)
{
    const UriView &uri = requireHost(context);
    const Json &params = context.params;
    // Both a missing version and one that is no integer become 4.
    const qint64 version = parseDecimal(param(params, "version").value_or(std::string())).value_or(4);
    Json entry = baseEntry(context, uri, "snell", 8000);
    append(entry, "psk") = percentDecoded(userInfoOf(uri));
    append(entry, "version") = version;
    // Version 2 gives false, version 3 and the default 4 give true.
    append(entry, "udp") = version >= 3;
    const auto obfs = param(params, "obfs");
    // The options map exists only when a mode is given, so an "obfs-host" without "obfs" is
    // ignored.
    if (obfs && !obfs->empty()) {
        Json opts = Json::object();
        append(opts, "mode") = *obfs;
        const auto host = param(params, "obfs-host");
        if (host && !host->empty()) {
            append(opts, "host") = *host;
        }
        append(entry, "obfs-opts") = std::move(opts);
    }
    return entry;
}

Json readAnyTls(const LinkContext &context)
{
    const UriView &uri = requireHost(context);
    Json entry = baseEntry(context, uri, "anytls", 443);
    append(entry, "password") = percentDecoded(userInfoOf(uri));
    append(entry, "udp") = true;
    addTlsOptions(entry, context.params);
    // A value that is no integer is left out and does not fail the link.
    putIntegers(entry, context.params, { "idle-session-check-interval", "idle-session-timeout", "min-idle-session" });
    return entry;
}

// Server settings come from the URI, credentials from "username:password" user info, and the
// remaining options from the query.
Json readMieru(const LinkContext &context)
{
    const UriView &uri = requireHost(context);
    const Json &params = context.params;
    Json entry = baseEntry(context, uri, "mieru", 2999);
    const auto transport = param(params, "transport");
    append(entry, "transport") = transport ? upperCased(*transport) : std::string("TCP");
    const std::string_view userInfo = userInfoOf(uri);
    const auto parts = splitUserInfo(userInfo);
    append(entry, "username") = percentDecoded(parts.first);
    append(entry, "password") = parts.rest ? percentDecoded(*parts.rest) : std::string();
    // UDP must be asked for here: the key is always written and is true only for a truthy value.
    append(entry, "udp") = isTruthy(param(params, "udp"));
    put(entry, "port-range", param(params, "port-range"));
    put(entry, "multiplexing", param(params, "multiplexing"));
    put(entry, "traffic-pattern", param(params, "traffic-pattern"));
    return entry;
}

Json readSudoku(const LinkContext &context)
{
    const UriView &uri = requireHost(context);
    const Json &params = context.params;
    Json entry = baseEntry(context, uri, "sudoku", 443);
    append(entry, "key") = percentDecoded(userInfoOf(uri));
    // The cipher is always written, with this default when the link names none.
    append(entry, "aead-method") = param(params, "aead-method").value_or("chacha20-poly1305");
    putIntegers(entry, params, { "padding-min", "padding-max" });
    put(entry, "table-type", param(params, "table-type"));
    put(entry, "custom-table", param(params, "custom-table"));
    putList(entry, "custom-tables", param(params, "custom-tables"));
    putTrue(entry, "enable-pure-downlink", param(params, "enable-pure-downlink"));
    return entry;
}

// Each key is looked up in the query first, under several spellings, and then in the user info,
// with the private key before the ":" and the public key after it.
Json readMasque(const LinkContext &context)
{
    const UriView &uri = requireHost(context);
    const Json &params = context.params;
    const std::string_view userInfo = userInfoOf(uri);
    const auto parts = splitUserInfo(userInfo);
    // firstOf passes over empty values, so "private-key=" together with "privateKey=abc" gives
    // "abc".
    auto privateKey = firstOf(params, { "private-key", "private_key", "privateKey", "privatekey" });
    if (!privateKey) {
        // Decoding happens only when it is needed, so a malformed escape in the user info does not
        // throw while the query supplies the key. The assigned ParamText holds the decoded text
        // itself, so it outlives the temporary.
        privateKey = percentDecoded(parts.first);
    }
    auto publicKey = firstOf(params, { "public-key", "public_key", "publicKey", "publickey", "pbk" });
    if (!publicKey) {
        publicKey = parts.rest ? percentDecoded(*parts.rest) : std::string();
    }
    Json entry = baseEntry(context, uri, "masque", 443);
    // Form decoding may have turned "+" into a space: "ab cd=" is written as "ab+cd=". Both
    // ParamTexts have a value by now, perhaps an empty one.
    append(entry, "private-key") = keyText(*privateKey);
    append(entry, "public-key") = keyText(*publicKey);
    // The reverse of the truthy test: any value that is not falsey leaves UDP on.
    append(entry, "udp") = !isFalsey(param(params, "udp"));
    put(entry, "ip", param(params, "ip"));
    put(entry, "ipv6", param(params, "ipv6"));
    putIntegers(entry, params, { "mtu" });
    putTrue(entry, "remote-dns-resolve", param(params, "remote-dns-resolve"));
    putList(entry, "dns", param(params, "dns"));
    return entry;
}

Json readTrustTunnel(const LinkContext &context)
{
    const UriView &uri = requireHost(context);
    const Json &params = context.params;
    Json entry = baseEntry(context, uri, "trusttunnel", 443);
    const std::string_view userInfo = userInfoOf(uri);
    const auto parts = splitUserInfo(userInfo);
    append(entry, "username") = percentDecoded(parts.first);
    append(entry, "password") = parts.rest ? percentDecoded(*parts.rest) : std::string();
    // The health check and UDP are both written explicitly, and only a falsey parameter turns them
    // off.
    append(entry, "health-check") = !isFalsey(param(params, "health-check"));
    append(entry, "udp") = !isFalsey(param(params, "udp"));
    addTlsOptions(entry, params);
    putTrue(entry, "quic", param(params, "quic"));
    put(entry, "congestion-controller", paramOr(params, "congestion-controller", "congestion_control"));
    putIntegers(entry, params, { "max-connections", "min-streams", "max-streams" });
    return entry;
}

// User info takes precedence over the query for the credentials.
Json readSsh(const LinkContext &context)
{
    const UriView &uri = requireHost(context);
    const Json &params = context.params;
    Json entry = baseEntry(context, uri, "ssh", 22);
    const std::string_view userInfo = userInfoOf(uri);
    const auto parts = splitUserInfo(userInfo);
    std::string username = percentDecoded(parts.first);
    if (username.empty()) {
        username = paramOr(params, "username", "user").value_or(std::string());
    }
    append(entry, "username") = std::move(username);
    // A ":" in the user info settles the source: the text after it is used, and the parameter is
    // read only when there is no ":". put then drops a blank result.
    put(entry, "password", parts.rest ? ParamText(percentDecoded(*parts.rest)) : param(params, "password"));
    put(entry, "private-key", firstOf(params, { "private-key", "private_key", "key" }));
    put(entry, "private-key-passphrase",
        firstOf(params, { "private-key-passphrase", "private_key_passphrase", "passphrase" }));
    // Both lists are split at ",", so a link can carry several host keys or algorithms in one
    // parameter.
    putList(entry, "host-key", param(params, "host-key"));
    putList(entry, "host-key-algorithms", param(params, "host-key-algorithms"));
    return entry;
}

// The private key comes from the query or else from the whole user info, which is not split at
// ":". The interface addresses are sorted by family before the entry is built.
Json readWireGuard(const LinkContext &context)
{
    const UriView &uri = requireHost(context);
    const Json &params = context.params;
    auto privateKey = firstOf(params, { "private-key", "private_key", "privateKey", "privatekey" });
    if (!privateKey) {
        privateKey = percentDecoded(userInfoOf(uri));
    }
    const auto publicKey = firstOf(params, { "public-key", "public_key", "publicKey", "publickey", "pbk" });
    const LocalAddresses local = localAddresses(paramOr(params, "ip", "address").value_or(std::string()));
    Json entry = baseEntry(context, uri, "wireguard", 51820);
    // keyText has to run first: with spaces in place of "+" the text is not the base64 that
    // standardKeyText must decode to recognise a 32-byte key.
    append(entry, "private-key") = standardKeyText(keyText(*privateKey));
    append(entry, "public-key") = standardKeyText(keyText(publicKey.value_or(std::string())));
    append(entry, "ip") = local.ipv4;
    // The value is stored as a list, even for the default, which becomes a list of one item.
    append(entry, "allowed-ips") = splitList(param(params, "allowed-ips").value_or("0.0.0.0/0"));
    append(entry, "udp") = !isFalsey(param(params, "udp"));
    const auto ipv6 = param(params, "ipv6");
    // An "ipv6" parameter that is not blank wins over the address found in the list. With neither,
    // the empty ParamText makes put leave the key out.
    put(entry, "ipv6", ipv6 && !isBlank(*ipv6) ? ipv6 : local.ipv6 ? ParamText(*local.ipv6) : ParamText());
    // Unlike the private and public keys, this one is optional, and its key is absent when no
    // spelling has a value.
    if (auto psk = firstOf(params, { "pre-shared-key", "pre_shared_key", "psk" })) {
        put(entry, "pre-shared-key", standardKeyText(keyText(*psk)));
    }
    putIntegers(entry, params, { "persistent-keepalive", "mtu" });
    putTrue(entry, "remote-dns-resolve", param(params, "remote-dns-resolve"));
    putList(entry, "dns", param(params, "dns"));
    return entry;
}

} // namespace vesk::detail
