// Readers of the schemes that carry a transport block: vless, vmess and trojan.

#include "client/core/errors/app_exception.h"
#include "client/features/policy/services/link_rules.h"

using namespace Qt::StringLiterals;

namespace vesk::detail {

namespace {

// XTLS was taken out of the proxy core: such a link written without TLS would never connect.
void refuseXtls(const std::string &security, const char *scheme)
{
    // The comparison is exact, so callers pass the value already lower-cased; that way "XTLS" is
    // refused as well. `scheme` only serves the message.
    if (security == "xtls") {
        throw FormatError(QString::fromLatin1(scheme)
            + u": security=xtls is not supported, the proxy core has no XTLS (use tls or reality) / "_s
            + QString::fromLatin1(scheme) + u"：不支持 security=xtls，代理核心没有 XTLS（请使用 tls 或 reality）"_s);
    }
}

} // namespace

Json readVless(const LinkContext &context)
{
    const UriView &uri = requireHost(context);
    const Json &params = context.params;
    // The uuid is the link's user info, percent-decoded. It is checked before an entry is begun,
    // so a link without one leaves nothing half made.
    const std::string uuid = percentDecoded(userInfoOf(uri));
    if (uuid.empty()) {
        throw FormatError(u"VLESS: missing uuid or server / VLESS 链接缺少 uuid 或服务器地址"_s);
    }
    const std::string security = lowerCased(param(params, "security").value_or(std::string()));
    refuseXtls(security, "vless");
    // Read once and used both for the "network" field and for addTransport, so that the two agree.
    const std::string network = uriNetworkName(params);
    const bool reality = security == "reality";

    Json entry = baseEntry(context, uri, "vless", 443);
    append(entry, "uuid") = uuid;
    append(entry, "udp") = true;
    // Reality works on top of TLS, so it sets the flag too. Any other value, a missing one
    // included, leaves TLS off.
    append(entry, "tls") = security == "tls" || reality;
    append(entry, "network") = network;
    const auto encryption = param(params, "encryption");
    const std::string encryptionText(trimmed(encryption.value_or(std::string())));
    // A missing value and "none" both become an empty string; other text is kept, trimmed.
    append(entry, "encryption") = encryptionText == "none" ? std::string() : encryptionText;

    put(entry, "flow", param(params, "flow"));
    put(entry, "servername", paramOr(params, "sni", "servername"));
    put(entry, "client-fingerprint", paramOr(params, "fp", "client-fingerprint"));
    if (reality) {
        // Looks at the entry after the link's own fingerprint was put, so "chrome" is only the
        // fallback for a reality link that names none.
        if (!entry.contains("client-fingerprint")) {
            member(entry, "client-fingerprint") = "chrome";
        }
        Json opts = Json::object();
        // A missing key reaches realityKeyText as an empty string, and a missing short id is
        // written as one; neither is skipped silently.
        append(opts, "public-key") = realityKeyText(paramOr(params, "pbk", "public-key").value_or(std::string()));
        append(opts, "short-id") = paramOr(params, "sid", "short-id").value_or(std::string());
        append(entry, "reality-opts") = std::move(opts);
    }
    auto packetEncoding = paramOr(params, "packet-encoding", "packet_encoding");
    // A link with flow=xtls-rprx-vision and no packet encoding, or an empty one, gets "xudp". An
    // encoding the link does name is kept, and a missing flow compares unequal.
    if ((!packetEncoding || packetEncoding->empty()) && param(params, "flow") == "xtls-rprx-vision") {
        packetEncoding = "xudp";
    }
    put(entry, "packet-encoding", packetEncoding);
    putList(entry, "alpn", param(params, "alpn"));
    putTrue(entry, "skip-cert-verify", firstOf(params, { "allowInsecure", "allow_insecure", "insecure" }));
    addTransport(entry, network, params);
    return entry;
}

// Works on the decoded JSON object alone: parseParts gives vmess links no URI, so name, server and
// port are filled in here instead of through baseEntry.
Json readVmess(const LinkContext &context)
{
    const Json &object = context.params;
    // The object may have been left in the parts by another reader and so never have passed
    // vmessObject, hence a second test of its kind.
    if (!object.is_object()) {
        throw FormatError(u"VMess: the link is not valid JSON / VMess 链接不是有效 JSON"_s);
    }
    const std::string server = param(object, "add").value_or(std::string());
    // A missing or unreadable port becomes 0, which the test below refuses together with an empty
    // server or uuid.
    const qint64 port = parseDecimal(param(object, "port").value_or(std::string())).value_or(0);
    const std::string uuid = param(object, "id").value_or(std::string());
    if (server.empty() || uuid.empty() || port <= 0) {
        throw FormatError(u"VMess: missing uuid, server or port / VMess 链接缺少 uuid、服务器或端口"_s);
    }
    std::string network = networkName(param(object, "net"));
    // A vmess object keeps its own convention: "h2" is HTTP/2, and TCP with the "http" header type is the
    // HTTP/1.1 obfuscation. "net": "http" names HTTP/2 as the URI links' "type=http" does.
    if (network == "http") {
        network = "h2";
    } else if (network == "tcp" && lowerCased(param(object, "type").value_or(std::string())) == "http") {
        // The branches must stay exclusive: {"net":"tcp","type":"http"} ends as "http" here, and a
        // later pass through the first test would turn it into "h2".
        network = "http";
    }
    const auto cipher = param(object, "scy");

    Json entry = emptyEntry();
    append(entry, "name") = std::string(context.name);
    append(entry, "type") = "vmess";
    append(entry, "server") = std::string(withoutBrackets(server));
    append(entry, "port") = port;
    append(entry, "uuid") = uuid;
    // Unlike the port, a missing or unreadable "aid" is accepted and counts as 0.
    append(entry, "alterId") = parseDecimal(param(object, "aid").value_or(std::string())).value_or(0);
    append(entry, "cipher") = cipher && !cipher->empty() ? *cipher : std::string("auto");
    append(entry, "udp") = true;
    const auto tls = object.find("tls");
    // Only the exact string "tls" switches TLS on; true, 1 or "TLS" do not. The type is tested
    // first because get_ref throws on a value that is not a string.
    append(entry, "tls") = tls != object.end() && tls->is_string() && tls->get_ref<const std::string &>() == "tls";
    append(entry, "network") = network;
    put(entry, "servername", param(object, "sni"));
    put(entry, "client-fingerprint", param(object, "fp"));
    put(entry, "packet-encoding", paramOr(object, "packet-encoding", "packet_encoding"));

    // A vmess link carries the gRPC service name in "path".
    const std::string path = param(object, "path").value_or(std::string());
    // Restates the vmess fields under the parameter names URI links use, so that addTransport
    // serves all three readers. The path goes in twice: {"net":"grpc","path":"svc"} has to supply
    // "svc" as serviceName, while other transports look for a path.
    Json transport = Json::object();
    append(transport, "path") = path;
    append(transport, "host") = param(object, "host").value_or(std::string());
    append(transport, "serviceName") = path;
    addTransport(entry, network, transport);
    return entry;
}

Json readTrojan(const LinkContext &context)
{
    const UriView &uri = requireHost(context);
    const Json &params = context.params;
    // Decoded because a password may hold characters that a URI must escape: "p%40ss" is the
    // password "p@ss".
    const std::string password = percentDecoded(userInfoOf(uri));
    if (password.empty()) {
        throw FormatError(u"Trojan: missing password or server / Trojan 链接缺少密码或服务器地址"_s);
    }
    const std::string security = lowerCased(param(params, "security").value_or(std::string()));
    // A missing security passes this and the next test. The entry has no "tls" field to record the
    // choice, so values that cannot be met have to be refused.
    refuseXtls(security, "trojan");
    // The proxy core's trojan always speaks TLS: a link that asks for none cannot be honoured.
    if (security == "none") {
        throw FormatError(u"trojan: security=none is not supported, the proxy core's trojan always uses TLS / "
                          u"trojan：不支持 security=none，代理核心的 Trojan 始终使用 TLS"_s);
    }
    const std::string network = uriNetworkName(params);

    Json entry = baseEntry(context, uri, "trojan", 443);
    append(entry, "password") = password;
    append(entry, "udp") = true;
    append(entry, "network") = network;
    const auto sni = param(params, "sni");
    // Falls back to the link's host when the link gives no name or an empty one, so the entry
    // carries an "sni" in either case.
    append(entry, "sni") = sni && !sni->empty() ? *sni : uri.host;
    put(entry, "client-fingerprint", param(params, "fp"));
    putList(entry, "alpn", param(params, "alpn"));
    putTrue(entry, "skip-cert-verify", firstOf(params, { "allowInsecure", "allow_insecure", "insecure" }));
    // Only the short names "pbk" and "sid" are read here, and no fingerprint is filled in, which
    // differs from readVless.
    if (security == "reality") {
        Json opts = Json::object();
        append(opts, "public-key") = realityKeyText(param(params, "pbk").value_or(std::string()));
        append(opts, "short-id") = param(params, "sid").value_or(std::string());
        append(entry, "reality-opts") = std::move(opts);
    }
    addTransport(entry, network, params);
    return entry;
}

} // namespace vesk::detail
