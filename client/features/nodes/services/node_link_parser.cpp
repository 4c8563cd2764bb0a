#include "client/features/nodes/services/node_link_parser.h"

#include "client/core/async/on_threads.h"
#include "client/features/nodes/models/base64_text.h"
#include "client/features/nodes/models/node.h"
#include "client/features/nodes/models/node_parameter_field.h"
#include "client/shared/json_text.h"
#include "client/features/policy/services/link_forms.h"
#include "client/features/policy/services/link_rules.h"
#include "client/features/policy/services/proxy_link_parser.h"
#include "client/shared/json.h"
#include "client/shared/uri.h"

#include <QSet>
#include <QStringDecoder>
#include <QThread>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

// ASCII, as links mostly are, is widened as Latin-1: the same text, without the UTF-8 decoder's work.
QString textOf(std::string_view utf8)
{
    if (isAscii(utf8)) {
        return QString::fromLatin1(utf8.data(), static_cast<qsizetype>(utf8.size()));
    }
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

[[noreturn]] void fail(const QString &message)
{
    throw NodeLinkParseException(message);
}

// "<key>: missing host or port / <key> 链接缺少 host/port".
[[noreturn]] void failMissingAddress(NodeProtocol protocol)
{
    const QString key = nodeProtocolKey(protocol);
    fail(key + u": missing host or port / "_s + key + u" 链接缺少 host/port"_s);
}

// "-" as "+", "_" as "/", missing "=" completed, then strict UTF-8; none on any failure. The
// reason, when asked for, is set to the decoder's text.
std::optional<std::string> decodePaddedBase64(std::string_view text, QString *reason = nullptr)
{
    auto bytes = decodeBase64(text, Base64Padding::completed);
    if (!bytes) {
        if (reason) {
            *reason = u"Invalid base64 text"_s;
        }
        return std::nullopt;
    }
    if (!isValidUtf8(*bytes)) {
        if (reason) {
            *reason = u"Invalid UTF-8 in base64 text"_s;
        }
        return std::nullopt;
    }
    return bytes;
}

// The query of a link split into names and values (form-decoded; a repeated name's last value wins).
struct QueryValues {
    const decltype(QuerySplitView::items) &items;

    std::optional<std::string_view> value(std::string_view name) const
    {
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            if (it->first == name) {
                return it->second;
            }
        }
        return std::nullopt;
    }
};

QueryValues queryValues(const std::optional<QuerySplitView> &query)
{
    static const decltype(QuerySplitView::items) kNone;
    if (!query) {
        return { kNone };
    }
    if (!query->error.empty()) {
        throw FormatError(fromUtf8(query->error));
    }
    return { query->items };
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The UTF-8 of the text QString::fromUtf8 makes of valid UTF-8: the bytes less the byte order mark it drops at
// their start. Lets a reader hand on text it converted without converting it back.
std::string_view convertedUtf8(std::string_view utf8)
{
    if (utf8.starts_with(kByteOrderMark)) {
        utf8.remove_prefix(kByteOrderMark.size());
    }
    return utf8;
}

// Whether the text of valid UTF-8 `value`, lower-cased, is `word` (lower-case ASCII letters and digits other than
// "k"): compared on the bytes rather than through a lower-cased QString of each. QString::toLower turns no
// character beyond ASCII into ASCII letters but the Kelvin sign (into "k"), so only the ASCII letters' case and
// the byte order mark the conversion drops decide.
bool lowersTo(const std::optional<std::string_view> &value, std::string_view word)
{
    if (!value) {
        return false;
    }
    const std::string_view text = convertedUtf8(*value);
    if (text.size() != word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != word[i]) {
            return false;
        }
    }
    return true;
}

// "<label> 节点", the name of a link without one: made once for each protocol, not for each link.
struct DefaultName {
    std::u16string characters;
    QString text; // over `characters`, as a literal is over its text
    std::string utf8;
};

const DefaultName &defaultNameOf(NodeProtocol protocol)
{
    // Never freed: the names' texts point into it. Copies of such a text share no count that the threads
    // reading a subscription would all write to, as copies of an allocated text would.
    static const auto *const names = [] {
        auto *made = new std::array<DefaultName, std::size_t(NodeProtocol::unknown) + 1>;
        for (const NodeProtocol each : allNodeProtocols()) {
            DefaultName &name = (*made)[std::size_t(each)];
            const QString text = nodeProtocolLabel(each) + u" 节点"_s;
            name.characters = text.toStdU16String();
            name.text = QString::fromRawData(
                reinterpret_cast<const QChar *>(name.characters.data()), qsizetype(name.characters.size()));
            name.utf8 = toUtf8(text);
        }
        return made;
    }();
    return (*names)[std::size_t(protocol)];
}

std::string_view withoutBrackets(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// With `nameUtf8`, also the UTF-8 of the summary's name when the reader holds it so (none otherwise), for the
// translator to be given without converting the name back.
ParsedNodeLink readGeneric(
    const ProxyLinkParts &parts, NodeProtocol protocol, qint64 fallbackPort, std::optional<std::string> *nameUtf8)
{
    // Common forms the URI reading alone would take apart wrongly are read as the plain link they stand for.
    if (parts.malformed) {
        failMissingAddress(protocol);
    }
    const UriViewParseResult &parsed = *parts.uri;
    if (!parsed.uri) {
        const QString key = nodeProtocolKey(protocol);
        const QString error = fromUtf8(parsed.error);
        throw FormatError(
            key + u": not a valid link ("_s + error + u") / "_s + key + u" 链接格式无效（"_s + error + u"）"_s);
    }
    const UriView &uri = *parsed.uri;
    const qint64 port = uri.port ? *uri.port : fallbackPort;
    if (uri.host.empty() || port <= 0) {
        failMissingAddress(protocol);
    }
    const QueryValues query = queryValues(parts.query);
    const auto security = query.value("security");
    const bool reality = lowersTo(security, "reality");

    ParsedNodeLink summary;
    summary.protocol = protocol;
    if (protocol == NodeProtocol::vlessVision && reality) {
        summary.protocol = NodeProtocol::vlessReality;
    }
    if (uri.fragment) {
        const std::string_view fragment = *uri.fragment;
        // A fragment without escapes is its own decoding once it is UTF-8, and is kept as it stands when not.
        std::optional<std::string> decoded;
        std::string_view bytes = fragment;
        bool valid = false;
        if (fragment.find('%') == std::string_view::npos) {
            valid = isValidUtf8(fragment);
        } else if ((decoded = std::move(percentDecode(fragment).text))) {
            valid = true;
            bytes = *decoded;
        }
        summary.name = textOf(bytes);
        if (nameUtf8 && valid) {
            nameUtf8->emplace(convertedUtf8(bytes));
        }
    }
    if (summary.name.isEmpty()) {
        // Named after the scheme: every vless link without a name is a "VLESS-V" one.
        const DefaultName &name = defaultNameOf(protocol);
        summary.name = name.text;
        if (nameUtf8) {
            nameUtf8->emplace(name.utf8);
        }
    }
    summary.server = textOf(withoutBrackets(uri.host));
    summary.port = port;
    summary.hasTls = reality || lowersTo(security, "tls") || [&query] {
        const auto tls = query.value("tls");
        return lowersTo(tls, "1") || lowersTo(tls, "true");
    }();
    return summary;
}

// A member of a vmess object; none when it is absent or null.
const Json *presentMember(const Json &object, std::string_view key)
{
    const Json *member = memberOf(object, key);
    return member && !member->is_null() ? member : nullptr;
}

// The text form of a member of a vmess object; none when it is absent or null.
std::optional<QString> memberText(const Json &object, const char *key)
{
    const Json *member = presentMember(object, key);
    if (!member) {
        return std::nullopt;
    }
    if (member->is_string()) {
        // As jsonText has it, without copying the string first.
        return textOf(member->get_ref<const std::string &>());
    }
    return jsonText(*member);
}

// With `parts`, the decoded object is left there for the translator when it decodes the same text.
ParsedNodeLink readVmess(std::string_view link, ProxyLinkParts *parts, std::optional<std::string> *nameUtf8)
{
    constexpr std::string_view prefix = "vmess://";
    // The white space QString::trimmed takes.
    const std::string_view body = detail::trimmed(link.substr(prefix.size()));
    QString reason;
    const auto text = decodePaddedBase64(body, &reason);
    if (!text) {
        // "vmess://uuid@host:port?…" is a form of its own, which the vmess reader does not take.
        if (body.find('@') != std::string_view::npos) {
            fail(u"vmess: URI form is not supported, only base64 JSON / vmess：不支持 URI 形式的链接，仅支持 base64 JSON"_s);
        }
        fail(u"vmess: base64 decoding failed: "_s + reason + u" / vmess base64 解码失败: "_s + reason);
    }
    Json object = parseBoundedJson(*text);
    if (!object.is_object()) {
        fail(u"vmess: the payload is not a JSON object / vmess JSON 格式错误"_s);
    }
    const QString server = memberText(object, "add").value_or(QString());
    const qint64 port = parseFormInteger(memberText(object, "port").value_or(QString())).value_or(0);
    if (server.isEmpty() || port == 0) {
        fail(u"vmess: missing add or port / vmess 缺少 add/port"_s);
    }
    ParsedNodeLink summary;
    summary.protocol = NodeProtocol::vmess;
    const Json *named = presentMember(object, "ps");
    if (!named) {
        named = presentMember(object, "name");
    }
    if (!named) {
        summary.name = u"VMess 节点"_s;
    } else if (named->is_string()) {
        const std::string &name = named->get_ref<const std::string &>();
        summary.name = textOf(name);
        if (nameUtf8) {
            nameUtf8->emplace(convertedUtf8(name));
        }
    } else {
        summary.name = jsonText(*named);
    }
    summary.server = server.size() >= 2 && server.startsWith(u'[') && server.endsWith(u']')
        ? server.mid(1, server.size() - 2)
        : server;
    summary.port = port;
    const auto tls = object.find("tls");
    summary.hasTls = tls != object.end() && tls->is_string()
        && lowersTo(std::string_view(tls->get_ref<const std::string &>()), "tls");
    if (parts && body.size() == link.size() - prefix.size() && body.find('#') == std::string_view::npos) {
        parts->vmessObject = std::move(object);
    }
    return summary;
}

ParsedNodeLink readShadowsocks(std::string_view link, std::optional<std::string> *nameUtf8)
{
    std::string_view rest = link.substr(std::string_view("ss://").size());
    ParsedNodeLink summary;
    summary.protocol = NodeProtocol::shadowsocks;
    summary.name = u"SS 节点"_s;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        auto decoded = percentDecode(rest.substr(hash + 1));
        if (!decoded.text) {
            throw FormatError(fromUtf8(decoded.error));
        }
        summary.name = textOf(*decoded.text);
        if (nameUtf8) {
            nameUtf8->emplace(convertedUtf8(*decoded.text));
        }
        rest = rest.substr(0, hash);
    }
    // The link's own text unless its body is base64.
    std::string_view body = rest;
    std::optional<std::string> decoded;
    if (body.find('@') == std::string_view::npos && (decoded = decodePaddedBase64(body))) {
        body = *decoded;
    }
    const auto at = body.rfind('@');
    if (at == std::string_view::npos) {
        fail(u"ss: missing \"@\" / ss 链接缺少 @"_s);
    }
    std::string_view address = body.substr(at + 1);
    address = address.substr(0, address.find('?'));
    // SIP002 allows a "/" between the port and the query.
    if (address.ends_with('/')) {
        address.remove_suffix(1);
    }
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        fail(u"ss: missing port / ss 链接缺少端口"_s);
    }
    const std::string_view host = address.substr(0, colon);
    const qint64 port = parseFormInteger(textOf(address.substr(colon + 1))).value_or(0);
    if (host.empty() || port == 0) {
        fail(u"ss: invalid server or port / ss server/port 无效"_s);
    }
    summary.server = textOf(withoutBrackets(host));
    summary.port = port;
    return summary;
}

// Every failure of an ssr link reads the same.
[[noreturn]] void invalidSsr()
{
    fail(u"ssr: invalid link / ssr 链接格式无效"_s);
}

ParsedNodeLink readShadowsocksR(std::string_view link, std::optional<std::string> *nameUtf8)
{
    const auto decoded = decodePaddedBase64(link.substr(std::string_view("ssr://").size()));
    if (!decoded) {
        invalidSsr();
    }
    const std::string_view text = *decoded;
    const auto marker = text.find("/?");
    const std::string_view main = text.substr(0, marker);
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const auto colon = main.find(':', start);
        fields.push_back(main.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    if (fields.size() < 6) {
        invalidSsr();
    }
    ParsedNodeLink summary;
    summary.protocol = NodeProtocol::shadowsocksR;
    summary.name = u"SSR 节点"_s;
    if (marker != std::string_view::npos) {
        const QuerySplitView split(text.substr(marker + 2));
        if (!split.error.empty()) {
            invalidSsr();
        }
        const QueryValues query { split.items };
        const auto remarks = query.value("remarks");
        if (remarks && !remarks->empty()) {
            const auto name = decodePaddedBase64(*remarks);
            if (!name) {
                invalidSsr();
            }
            summary.name = textOf(*name);
            if (nameUtf8) {
                nameUtf8->emplace(convertedUtf8(*name));
            }
        }
    }
    const auto port = parseFormInteger(textOf(fields[1]));
    if (!port) {
        invalidSsr();
    }
    summary.server = textOf(fields[0]);
    summary.port = *port;
    return summary;
}

enum class Reader { generic, vmess, shadowsocks, shadowsocksR };

struct Scheme {
    std::string_view prefix;
    NodeProtocol protocol;
    qint64 fallbackPort; // 0: the link must carry its port
    Reader reader;
};

constexpr Scheme kSchemes[] = {
    { "vless://", NodeProtocol::vlessVision, 0, Reader::generic },
    { "trojan://", NodeProtocol::trojan, 0, Reader::generic },
    { "vmess://", NodeProtocol::vmess, 0, Reader::vmess },
    // A hysteria2 link without a port means 443, as the translator reads it.
    { "hysteria2://", NodeProtocol::hysteria2, 443, Reader::generic },
    { "hy2://", NodeProtocol::hysteria2, 443, Reader::generic },
    { "tuic://", NodeProtocol::tuic, 0, Reader::generic },
    { "ss://", NodeProtocol::shadowsocks, 0, Reader::shadowsocks },
    { "ssr://", NodeProtocol::shadowsocksR, 0, Reader::shadowsocksR },
    { "http://", NodeProtocol::http, 80, Reader::generic },
    { "https://", NodeProtocol::http, 443, Reader::generic },
    { "socks://", NodeProtocol::socks5, 1080, Reader::generic },
    { "socks5://", NodeProtocol::socks5, 1080, Reader::generic },
    { "snell://", NodeProtocol::snell, 8000, Reader::generic },
    { "anytls://", NodeProtocol::anyTls, 443, Reader::generic },
    { "mieru://", NodeProtocol::mieru, 2999, Reader::generic },
    { "sudoku://", NodeProtocol::sudoku, 443, Reader::generic },
    { "masque://", NodeProtocol::masque, 443, Reader::generic },
    { "trusttunnel://", NodeProtocol::trustTunnel, 443, Reader::generic },
    { "ssh://", NodeProtocol::ssh, 22, Reader::generic },
    { "wireguard://", NodeProtocol::wireGuard, 51820, Reader::generic },
    { "wg://", NodeProtocol::wireGuard, 51820, Reader::generic },
};

// Whether a text is a panel's note of the traffic left or the expiry, which providers put among their links: as the
// name of a node that leads nowhere, or as a line of its own.
bool isPanelInfoName(const QString &name)
{
    static constexpr std::u16string_view kMarks[] = {
        u"剩余流量",
        u"套餐到期",
        u"到期时间",
        u"过期时间",
        u"重置剩余",
        u"流量重置",
        u"usage info",
        u"traffic left",
        u"remaining traffic",
        u"data left",
        u"expire",
        u"expiry",
    };
    // Every name of a subscription is looked through: its ASCII letters are folded once into a buffer on the
    // stack, and each mark is then one plain search (the marks have no other letters that have a case).
    constexpr qsizetype kFolded = 256;
    if (name.size() > kFolded) {
        return std::any_of(std::begin(kMarks), std::end(kMarks),
            [&name](std::u16string_view mark) { return name.contains(QStringView(mark), Qt::CaseInsensitive); });
    }
    std::array<char16_t, kFolded> folded;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        folded[std::size_t(i)] = c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c;
    }
    const std::u16string_view text(folded.data(), std::size_t(name.size()));
    return std::any_of(std::begin(kMarks), std::end(kMarks),
        [text](std::u16string_view mark) { return text.find(mark) != std::u16string_view::npos; });
}

// The one refusal of a provider's note, whether it came as a link's name or as a line without a link.
[[noreturn]] void failProviderNote()
{
    fail(u"This line is the provider's note (traffic left or expiry), not a node / "
         u"这是服务商的提示信息（剩余流量或到期时间），不是节点"_s);
}

// The summary of a trimmed link, given also in UTF-8; with `parts`, the link taken apart for the translator, and
// with `nameUtf8`, the name's UTF-8 when the reader holds it.
ParsedNodeLink summaryOf(const QString &trimmed, std::string_view link, ProxyLinkParts *parts = nullptr,
    std::optional<std::string> *nameUtf8 = nullptr)
{
    if (trimmed.isEmpty()) {
        fail(u"Empty link / 链接为空"_s);
    }
    for (const auto &scheme : kSchemes) {
        if (!link.starts_with(scheme.prefix)) {
            continue;
        }
        ParsedNodeLink summary = [&] {
            switch (scheme.reader) {
            case Reader::generic:
                break;
            case Reader::vmess:
                return readVmess(link, parts, nameUtf8);
            case Reader::shadowsocks:
                return readShadowsocks(link, nameUtf8);
            case Reader::shadowsocksR:
                return readShadowsocksR(link, nameUtf8);
            }
            if (parts) {
                return readGeneric(*parts, scheme.protocol, scheme.fallbackPort, nameUtf8);
            }
            return readGeneric(ProxyLinkParts(link), scheme.protocol, scheme.fallbackPort, nameUtf8);
        }();
        summary.link = trimmed;
        // A name is shown on one line: a line break, a tab or an escape sequence in it would break the row.
        if (hasControlCharacters(summary.name)) {
            summary.name = withoutControlCharacters(std::move(summary.name));
            if (nameUtf8) {
                nameUtf8->reset();
            }
        }
        return summary;
    }
    const auto separator = trimmed.indexOf(u"://"_s);
    // A provider's note written as a line of its own names no protocol: it is told as the note it is, in a paste
    // and in a subscription alike.
    if (separator < 0 && isPanelInfoName(trimmed)) {
        failProviderNote();
    }
    const QString scheme = separator < 0 ? trimmed : trimmed.left(separator);
    fail(u"Unsupported protocol: "_s + scheme + u" / 不支持的协议："_s + scheme);
}

// The reason of a refusal in English and Chinese. The readers' own messages carry both; the shared decoders'
// (URI, percent escapes, JSON) are English, and are given a Chinese half that says what was wrong.
QString reasonOf(const std::exception &error)
{
    const QString text = errorText(error);
    if (text.contains(u" / "_s)) {
        return text;
    }
    const auto zh = [&text] {
        if (text.contains(u"percent"_s, Qt::CaseInsensitive)) {
            return u"百分号转义无效"_s;
        }
        if (text.contains(u"URI"_s)) {
            return u"链接不是有效的 URI"_s;
        }
        if (text.contains(u"JSON"_s, Qt::CaseInsensitive)) {
            return u"JSON 格式错误"_s;
        }
        if (text.contains(u"UTF-8"_s)) {
            return u"UTF-8 无效"_s;
        }
        return u"链接格式无效"_s;
    }();
    return text + u" / "_s + zh + u"（"_s + text + u"）"_s;
}

// Texts that read as links but are no proxy node: a subscription's address, which would become an HTTP proxy
// on its web port, and a panel's info line.
void refuseWhatIsNoNode(const ParsedNodeLink &summary, const ProxyLinkParts &parts)
{
    if (summary.protocol == NodeProtocol::http && parts.uri && parts.uri->uri) {
        const UriView &uri = *parts.uri->uri;
        // A proxy's address has no path; with credentials it is a proxy whatever follows.
        if ((!uri.userInfo || uri.userInfo->empty()) && !uri.path.empty() && uri.path != "/") {
            fail(u"This is a subscription address, not a proxy node: add it as a subscription / "
                 u"这是订阅地址而不是代理节点，请作为订阅添加"_s);
        }
    }
    if (isPanelInfoName(summary.name)) {
        failProviderNote();
    }
}

// parseUsable of a trimmed link, given also in UTF-8.
ParsedNodeLink usableSummaryOf(const QString &trimmed, std::string_view link)
{
    // The summary reads the link's parts as the translator does; they are taken apart once for both.
    ProxyLinkParts parts(link);
    std::optional<std::string> nameUtf8;
    ParsedNodeLink summary;
    try {
        summary = summaryOf(trimmed, link, &parts, &nameUtf8);
    } catch (const NodeLinkParseException &) {
        throw;
    } catch (const std::exception &error) {
        fail(reasonOf(error));
    }
    refuseWhatIsNoNode(summary, parts);
    try {
        Json entry = ProxyLinkParser::parseSupported(nameUtf8 ? *nameUtf8 : toUtf8(summary.name), parts);
        detail::releaseMembers(entry);
    } catch (const std::exception &error) {
        fail(reasonOf(error));
    }
    return summary;
}

// "Line <n> / 第 <n> 行: <reason>".
QString badLineMessage(qsizetype lineNumber, const QString &reason)
{
    return u"Line %1 / 第 %1 行: %2"_s.arg(lineNumber).arg(reason);
}

// Runs `check` (i) for every i below `count`: from a few thousand items on, on several threads at once, each
// taking the next run of items as it gets to it, so a thread the machine holds back makes none wait for it.
// A failure of `check` (out of memory) is thrown here once every thread has stopped.
void inSlices(std::size_t count, const std::function<void(std::size_t)> &check)
{
    // A thread is worth it from a few thousand links on; a handful of threads is plenty.
    constexpr std::size_t kLinksPerThread = 2048;
    constexpr std::size_t kMostThreads = 8;
    // Small enough that the threads end together, large enough that taking one is rare.
    constexpr std::size_t kRun = 128;
    // The processors this process may run on, not all the machine has.
    const auto usable = std::size_t(std::max(1, QThread::idealThreadCount()));
    const std::size_t threads = std::min({ usable, kMostThreads, (count + kLinksPerThread - 1) / kLinksPerThread });
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            check(i);
        }
        return;
    }
    std::atomic<std::size_t> next { 0 };
    std::vector<std::exception_ptr> failures(threads);
    const auto run = [&check, &failures, &next, count](std::size_t thread) {
        try {
            for (std::size_t begin = next.fetch_add(kRun); begin < count; begin = next.fetch_add(kRun)) {
                const std::size_t end = std::min(count, begin + kRun);
                for (std::size_t i = begin; i < end; ++i) {
                    check(i);
                }
            }
        } catch (...) {
            failures[thread] = std::current_exception();
            next = count; // the others stop after their current run
        }
    };
    onThreads(threads, run);
    for (const std::exception_ptr &failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

// One trimmed line of a subscription, as text and as UTF-8: a view of the bytes read when they are held so,
// else the text converted.
struct LinkLine {
    QString text;
    std::string_view bytes;
    std::string converted;

    std::string_view utf8() const { return converted.empty() ? bytes : std::string_view(converted); }
};

// parseUsable of a trimmed link into `summary`; on a failure, its reason into `reason` when asked for.
void checkUsable(const LinkLine &line, std::optional<ParsedNodeLink> &summary, QString *reason)
{
    try {
        summary = usableSummaryOf(line.text, line.utf8());
    } catch (const std::exception &error) {
        if (reason) {
            *reason = reasonOf(error);
        }
    }
}

// Where one line of a subscription lies in its text, its line break left out.
struct LineSpan {
    qsizetype start = 0;
    qsizetype length = 0;
};

char16_t unitAt(const QString &text, qsizetype i)
{
    return text[i].unicode();
}

char16_t unitAt(std::string_view text, qsizetype i)
{
    return static_cast<unsigned char>(text[std::size_t(i)]);
}

// Whether a link's scheme and "://" begin at `at` (before `end`).
template<typename Text> bool schemeAt(const Text &text, qsizetype at, qsizetype end)
{
    const auto letter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
    if (at >= end || !letter(unitAt(text, at))) {
        return false;
    }
    qsizetype i = at + 1;
    while (i < end) {
        const char16_t c = unitAt(text, i);
        if (!letter(c) && !(c >= u'0' && c <= u'9') && c != u'+' && c != u'-' && c != u'.') {
            break;
        }
        ++i;
    }
    return end - i >= 3 && unitAt(text, i) == u':' && unitAt(text, i + 1) == u'/' && unitAt(text, i + 2) == u'/';
}

// The line [start, end) as one or more spans: links some subscriptions join on one line with blanks between
// them are read one by one. Only a blank followed by a scheme parts them, so a name written with blanks stays.
template<typename Text> void pushLine(std::vector<LineSpan> &lines, const Text &text, qsizetype start, qsizetype end)
{
    const auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    qsizetype from = start;
    for (qsizetype i = start; i < end; ++i) {
        if (!blank(unitAt(text, i))) {
            continue;
        }
        qsizetype next = i;
        while (next < end && blank(unitAt(text, next))) {
            ++next;
        }
        if (from < i && schemeAt(text, next, end)) {
            lines.push_back({ from, i - from });
            from = next;
        }
        i = next - 1;
    }
    lines.push_back({ from, end - from });
}

// Lines end at runs of "\r" and "\n"; a last line without a break counts, an empty text has none.
template<typename Text> std::vector<LineSpan> lineSpans(const Text &text)
{
    std::vector<LineSpan> lines;
    const auto size = qsizetype(text.size());
    qsizetype start = 0;
    while (start < size) {
        qsizetype end = start;
        while (end < size && text[end] != u'\r' && text[end] != u'\n') {
            ++end;
        }
        pushLine(lines, text, start, end);
        start = end + 1;
    }
    return lines;
}

// The same for UTF-8, finding the breaks with memchr: a subscription's body is megabytes, cut on one thread.
std::vector<LineSpan> lineSpans(std::string_view text)
{
    std::vector<LineSpan> lines;
    const auto breakAfter = [text](char c, std::size_t from) {
        const auto at = text.find(c, from);
        return at == std::string_view::npos ? text.size() : at;
    };
    std::size_t start = 0;
    std::size_t nextNewline = breakAfter('\n', 0);
    std::size_t nextReturn = breakAfter('\r', 0);
    while (start < text.size()) {
        if (nextNewline < start) {
            nextNewline = breakAfter('\n', start);
        }
        if (nextReturn < start) {
            nextReturn = breakAfter('\r', start);
        }
        const std::size_t end = std::min(nextNewline, nextReturn);
        // A line is looked through for blanks only when it has one.
        const std::string_view line = text.substr(start, end - start);
        if (line.find(' ') == std::string_view::npos && line.find('\t') == std::string_view::npos) {
            lines.push_back({ qsizetype(start), qsizetype(end - start) });
        } else {
            pushLine(lines, text, qsizetype(start), qsizetype(end));
        }
        start = end + 1;
    }
    return lines;
}

// One line of a whole text's valid UTF-8, trimmed, as the text's conversion would give it: QString::fromUtf8
// drops a byte order mark at the start of what it converts, which only the text's first line may lose. The
// bytes are trimmed as QString::trimmed trims (the same white space), so they stay the text's UTF-8.
LinkLine trimmedLine(std::string_view line, bool startsTheText)
{
    if (startsTheText && line.starts_with(kByteOrderMark)) {
        line.remove_prefix(kByteOrderMark.size());
    }
    line = detail::trimmed(line);
    LinkLine result { {}, line, {} };
    if (!line.starts_with(kByteOrderMark)) {
        result.text = textOf(line);
    } else {
        QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
        result.text = decoder.decode(QByteArrayView(line.data(), qsizetype(line.size())));
    }
    return result;
}

// The link lines `lineAt` gives (trimmed), read as parseSubscription reads them: comment and blank lines
// skipped, the others checked on several threads at once and kept in order when usable.
template<typename LineAt> std::vector<ParsedNodeLink> readLinkLines(std::size_t count, const LineAt &lineAt, LeftOutLinks *leftOut)
{
    enum class Outcome : unsigned char { noLink, usable, leftOut };
    // Each summary is made where it is returned, and the usable ones are moved together afterwards: what runs on
    // one thread once the others are done moves nothing while every link is usable, as is usual.
    std::vector<ParsedNodeLink> summaries(count);
    std::vector<Outcome> outcomes(count, Outcome::noLink);
    std::vector<QString> reasons(leftOut ? count : 0);
    inSlices(count, [&lineAt, &summaries, &outcomes, &reasons, leftOut](std::size_t i) {
        const LinkLine line = lineAt(i);
        // Comment lines ("#", "//" or ";") are no links, and are not counted as left out.
        const std::string_view utf8 = line.utf8();
        if (utf8.empty() || utf8.front() == '#' || utf8.front() == ';' || utf8.starts_with("//")) {
            return;
        }
        try {
            summaries[i] = usableSummaryOf(line.text, line.utf8());
            outcomes[i] = Outcome::usable;
        } catch (const std::exception &error) {
            outcomes[i] = Outcome::leftOut;
            if (leftOut) {
                reasons[i] = reasonOf(error);
            }
        }
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (outcomes[i] == Outcome::usable) {
            if (kept != i) {
                summaries[kept] = std::move(summaries[i]);
            }
            ++kept;
        } else if (outcomes[i] == Outcome::leftOut && leftOut) {
            leftOut->add(reasons[i]);
        }
    }
    summaries.erase(summaries.begin() + std::ptrdiff_t(kept), summaries.end());
    return summaries;
}

} // namespace

QString ParsedNodeLink::toString() const
{
    return u"ParsedNodeLink(%1, %2, %3:%4)"_s.arg(name, nodeProtocolKey(protocol), server).arg(port);
}

QString NodeLinkParseException::toString() const
{
    return u"NodeLinkParseException: "_s + message();
}

ParsedNodeLink NodeLinkParser::parse(const QString &text)
{
    const QString trimmed = text.trimmed();
    return summaryOf(trimmed, toUtf8(trimmed));
}

std::optional<ParsedNodeLink> NodeLinkParser::tryParse(const QString &text)
{
    try {
        return parse(text);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

ParsedNodeLink NodeLinkParser::parseUsable(const QString &text)
{
    const QString trimmed = text.trimmed();
    return usableSummaryOf(trimmed, toUtf8(trimmed));
}

std::optional<ParsedNodeLink> NodeLinkParser::tryParseUsable(const QString &text)
{
    try {
        return parseUsable(text);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::vector<std::optional<ParsedNodeLink>> NodeLinkParser::tryParseUsableAll(
    const std::vector<QString> &texts, std::vector<QString> *reasons)
{
    std::vector<std::optional<ParsedNodeLink>> results(texts.size());
    if (reasons) {
        reasons->assign(texts.size(), QString());
    }
    inSlices(texts.size(), [&texts, &results, reasons](std::size_t i) {
        const QString trimmed = texts[i].trimmed();
        checkUsable({ trimmed, {}, toUtf8(trimmed) }, results[i], reasons ? &(*reasons)[i] : nullptr);
    });
    return results;
}

std::vector<ParsedNodeLink> NodeLinkParser::parseImport(const QString &text)
{
    std::vector<ParsedNodeLink> summaries;
    QSet<QString> seen;
    qsizetype lineNumber = 0;
    qsizetype start = 0;
    while (start <= text.size()) {
        // Lines end at "\r\n", "\r" or "\n".
        qsizetype end = start;
        while (end < text.size() && text[end] != u'\r' && text[end] != u'\n') {
            ++end;
        }
        ++lineNumber;
        const QString line = text.mid(start, end - start).trimmed();
        start = end + 1;
        if (end + 1 < text.size() && text[end] == u'\r' && text[end + 1] == u'\n') {
            ++start;
        }
        if (line.isEmpty()) {
            continue;
        }
        ParsedNodeLink summary;
        try {
            summary = parseUsable(line);
        } catch (const std::exception &error) {
            fail(badLineMessage(lineNumber, reasonOf(error)));
        }
        if (seen.contains(summary.link)) {
            continue;
        }
        seen.insert(summary.link);
        summaries.push_back(std::move(summary));
    }
    if (summaries.empty()) {
        fail(u"Paste node links / 请粘贴节点链接"_s);
    }
    return summaries;
}

std::vector<ParsedNodeLink> NodeLinkParser::parseSubscription(const QString &text, LeftOutLinks *leftOut)
{
    const std::vector<LineSpan> lines = lineSpans(text);
    return readLinkLines(
        lines.size(),
        [&text, &lines](std::size_t i) {
            QString line = text.mid(lines[i].start, lines[i].length).trimmed();
            std::string utf8 = toUtf8(line);
            return LinkLine { std::move(line), {}, std::move(utf8) };
        },
        leftOut);
}

std::vector<ParsedNodeLink> NodeLinkParser::parseSubscriptionUtf8(std::string_view text, LeftOutLinks *leftOut)
{
    const std::vector<LineSpan> lines = lineSpans(text);
    return readLinkLines(
        lines.size(),
        [text, &lines](std::size_t i) {
            return trimmedLine(text.substr(std::size_t(lines[i].start), std::size_t(lines[i].length)), lines[i].start == 0);
        },
        leftOut);
}

} // namespace vesk
