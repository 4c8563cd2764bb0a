/*
 * Turns a share link into a proxy core entry in two steps. ProxyLinkParts brings the link to its
 * plain form and, except for vmess and ssr, splits it into URI and query. parseParts then gathers
 * the parameters into one JSON object, has dispatch pick a reader by prefix, and lays the link
 * options and the certificate pin over the reader's entry. parse ends there, while parseSupported
 * passes the entry through three more checks. No state is kept between calls.
 */
#include "client/features/policy/services/proxy_link_parser.h"

#include "client/core/errors/app_exception.h"
#include "client/features/nodes/models/node_parameter_schema.h"
#include "client/features/policy/services/core_entry_check.h"
#include "client/features/policy/services/link_forms.h"
#include "client/features/policy/services/link_rules.h"
#include "client/shared/json_text.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

using detail::LinkContext;

constexpr std::string_view kVmessPrefix = "vmess://";
constexpr std::string_view kSsrPrefix = "ssr://";

// The decoded JSON object of a vmess link (the text up to "#").
Json vmessObject(std::string_view link)
{
    std::string_view body = link.substr(kVmessPrefix.size());
    body = body.substr(0, body.find('#'));
    const std::string text = detail::decodeBase64Text(body);
    const Json object = parseBoundedJson(text);
    if (!object.is_object()) {
        throw FormatError(u"VMess: the link is not valid JSON / VMess 链接不是有效 JSON"_s);
    }
    return object;
}

Json queryParameters(const QuerySplitView &split)
{
    // The splitter records a failure instead of throwing, so it has to be raised here before the
    // items are used.
    if (!split.error.empty()) {
        throw FormatError(QString::fromStdString(split.error));
    }
    Json params = Json::object();
    auto &members = params.get_ref<Json::object_t &>();
    members.reserve(std::size_t(split.items.size()));
    // The items are views; names and values are copied into the object, which may therefore
    // outlive the split. For example, "a=1&b=2&a=3" gives {"a":"3","b":"2"}.
    for (const auto &item : split.items) {
        const std::string_view name = item.first;
        const std::string_view value = item.second;
        // A repeated name keeps its first place and its last value. The search is over the few members so far,
        // by hand, since the object's own find would first make a key of the view.
        const auto found = std::find_if(
            members.begin(), members.end(), [name](const auto &member) { return member.first == name; });
        if (found != members.end()) {
            found->second = value;
        } else {
            members.emplace_back(std::string(name), value);
        }
    }
    return params;
}

Json ssrParameters(std::string_view link)
{
    std::string_view body = link.substr(kSsrPrefix.size());
    body = body.substr(0, body.find('#'));
    // A body that does not decode counts as empty and yields no parameters instead of an error.
    // The reader still receives the link text through the context.
    const std::string decoded = detail::tryDecodeBase64(body).value_or(std::string());
    const auto marker = decoded.find("/?");
    if (marker == std::string::npos) {
        return Json::object();
    }
    // The 2 skips the "/?" itself. The split only views the local `decoded`, which is enough
    // because queryParameters copies what it keeps.
    return queryParameters(QuerySplitView(std::string_view(decoded).substr(marker + 2)));
}

// The pinned certificate digest: 64 lower-case hexadecimal digits, or none.
std::optional<std::string> certificatePin(const Json &params)
{
    // "pcs" only stands in for a missing "pinSHA256" (a null one included); each is looked up once.
    auto member = params.find("pinSHA256");
    if (member == params.end()) {
        member = params.find("pcs");
    }
    if (member == params.end() || member->is_null()) {
        return std::nullopt;
    }
    // A "pinSHA256" that is present but empty means no pin, even when "pcs" holds one.
    const auto value = detail::param(params, member.key());
    if (!value || value->empty()) {
        return std::nullopt;
    }
    std::string pin;
    pin.reserve(value->size());
    // Colons are dropped and capitals lowered, so "AB:CD:..." becomes "abcd...". A digest written
    // as 32 colon-separated pairs has 95 characters and shrinks to the 64 tested below.
    for (const char c : *value) {
        if (c != ':') {
            pin.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
    }
    bool valid = pin.size() == 64;
    for (const char c : pin) {
        valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    // A malformed pin refuses the whole link. Ignoring it would give an entry without the
    // certificate check the link asks for.
    if (!valid) {
        throw FormatError(u"证书指纹必须是 SHA-256 / Invalid certificate SHA-256 fingerprint"_s);
    }
    return pin;
}

using Reader = Json (*)(const LinkContext &);

struct Scheme {
    std::string_view prefix;
    Reader reader;
};

constexpr Scheme kSchemes[] = {
    { "http://", detail::readHttp },
    { "https://", detail::readHttp },
    { "vless://", detail::readVless },
    { "vmess://", detail::readVmess },
    { "trojan://", detail::readTrojan },
    { "ss://", detail::readShadowsocks },
    { "ssr://", detail::readShadowsocksR },
    { "socks://", detail::readSocks },
    { "socks5://", detail::readSocks },
    { "hysteria2://", detail::readHysteria2 },
    { "hy2://", detail::readHysteria2 },
    { "tuic://", detail::readTuic },
    { "snell://", detail::readSnell },
    { "anytls://", detail::readAnyTls },
    { "mieru://", detail::readMieru },
    { "sudoku://", detail::readSudoku },
    { "masque://", detail::readMasque },
    { "trusttunnel://", detail::readTrustTunnel },
    { "ssh://", detail::readSsh },
    { "wireguard://", detail::readWireGuard },
    { "wg://", detail::readWireGuard },
};

Json dispatch(const LinkContext &context)
{
    if (context.link.empty()) {
        const QString name = fromUtf8(std::string(context.name));
        throw FormatError(u"Node "_s + name + u" has no share link / 节点 "_s + name + u" 缺少分享链接"_s);
    }
    for (const auto &scheme : kSchemes) {
        if (context.link.starts_with(scheme.prefix)) {
            return scheme.reader(context);
        }
    }
    const std::string_view head = context.link.substr(0, context.link.find(':'));
    const QString scheme = fromUtf8(std::string(head));
    throw FormatError(u"Unsupported node protocol: "_s + scheme + u" / 不支持的节点协议: "_s + scheme);
}

// The entry of a name (UTF-8) and a link taken apart.
Json parseParts(std::string_view nameUtf8, ProxyLinkParts &parts)
{
    // This test has to come first: for a malformed link the constructor returns before it sets
    // `uri`, which is dereferenced below.
    if (parts.malformed) {
        throw FormatError(u"Not a valid node link / 节点链接格式无效"_s);
    }
    const std::string_view text = parts.text;

    Json params;
    const UriView *uri = nullptr;
    if (text.starts_with(kVmessPrefix)) {
        // An object left by an earlier reader is moved out, not copied, so such parts can be
        // translated only once.
        params = parts.vmessObject ? std::move(*parts.vmessObject) : vmessObject(text);
    } else if (text.starts_with(kSsrPrefix)) {
        params = ssrParameters(text);
    } else {
        // The outer optional is filled for every link that is neither malformed nor vmess or ssr,
        // so only the inner result needs testing here.
        if (!parts.uri->uri) {
            throw FormatError(QString::fromStdString(parts.uri->error));
        }
        uri = &*parts.uri->uri;
        params = parts.query ? queryParameters(*parts.query) : Json::object();
    }

    // The pin is read before the reader runs, so a bad fingerprint is reported ahead of the
    // reader's own complaints.
    const auto pin = certificatePin(params);
    const LinkContext context { nameUtf8, text, uri, params };
    Json entry = dispatch(context);
    NodeParameterSchema::applyLinkOptions(entry, params);
    // Applied last so that the pin wins over what the reader and the link options wrote: with a
    // digest to compare against, the entry must not also ask to skip verification.
    if (pin) {
        entry["fingerprint"] = *pin;
        entry.erase("skip-cert-verify");
    }
    detail::releaseMembers(params);
    return entry;
}

Json parseText(std::string_view nameUtf8, std::string_view trimmedLink)
{
    ProxyLinkParts parts(trimmedLink);
    return parseParts(nameUtf8, parts);
}

// The entry, refused when the app cannot put it into a configuration.
Json supportedEntry(Json entry)
{
    // A transport the core lacks is named as such, before the schema would only call the choice unsupported.
    if (auto problem = coreTransportProblem(entry)) {
        throw FormatError(*problem);
    }
    if (auto problem = NodeParameterSchema::choiceProblem(entry)) {
        throw FormatError(*problem);
    }
    if (auto problem = coreEntryProblem(entry)) {
        throw FormatError(*problem);
    }
    return entry;
}

} // namespace

ProxyLinkParts::ProxyLinkParts(std::string_view trimmedLink)
    : text(trimmedLink)
{
    PlainLinkForm form = plainLinkForm(trimmedLink);
    if (form.kind == PlainLinkForm::Kind::malformed) {
        malformed = true;
        return;
    }
    if (form.kind == PlainLinkForm::Kind::rewritten) {
        // The text is moved into the member before `text` views it; a view of the local
        // `form.text` would dangle once the constructor returns.
        rewritten = std::move(form.text);
        text = rewritten;
    }
    // Tested on the plain form. The bodies of these two schemes are base64 text, so `uri` and
    // `query` stay empty and parseParts decodes them itself.
    if (text.starts_with(kVmessPrefix) || text.starts_with(kSsrPrefix)) {
        return;
    }
    uri = parseUriView(text);
    // A URI that failed to parse keeps its error in `uri`, and parseParts throws it later.
    if (uri->uri && uri->uri->query) {
        query.emplace(*uri->uri->query);
    }
}

Json ProxyLinkParser::parse(const Node &node)
{
    return parse(node.name, node.link);
}

Json ProxyLinkParser::parse(const QString &name, const QString &link)
{
    // Both UTF-8 strings are temporaries that last until parseText returns, long enough for the
    // parts that view them.
    return parseText(toUtf8(name), toUtf8(link.trimmed()));
}

Json ProxyLinkParser::parseSupported(const Node &node)
{
    return parseSupported(node.name, node.link);
}

Json ProxyLinkParser::parseSupported(const QString &name, const QString &link)
{
    return supportedEntry(parse(name, link));
}

Json ProxyLinkParser::parseSupported(std::string_view nameUtf8, std::string_view linkUtf8)
{
    return supportedEntry(parseText(nameUtf8, detail::trimmed(linkUtf8)));
}

Json ProxyLinkParser::parseSupported(std::string_view nameUtf8, ProxyLinkParts &parts)
{
    return supportedEntry(parseParts(nameUtf8, parts));
}

} // namespace vesk
