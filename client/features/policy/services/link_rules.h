#pragma once

// Rules shared by the share-link readers of ProxyLinkParser. Internal to this folder.

#include "client/shared/json.h"
#include "client/shared/uri.h"

#include <QtGlobal>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::detail {

// What a reader gets: the node's name, the trimmed link, the link's URI (absent for vmess and ssr
// links, which are not URIs) and the link parameters (query texts, or a vmess link's JSON members).
struct LinkContext {
    std::string_view name;
    std::string_view link;
    const UriView *uri = nullptr;
    const Json &params;
};

// Lets go of a value's maps and lists member by member, leaving it an empty map or list. The JSON library's
// destructor first moves every member of each map and list onto a list of its own, which costs more than the
// members themselves for the small entries and parameters each link makes. The nesting is that of one link.
void releaseMembers(Json &value);

// --- text helpers (UTF-8) ---
// Without leading and trailing white space (ASCII and Unicode space separators).
std::string_view trimmed(std::string_view text);
bool isBlank(std::string_view text);
std::string lowerCased(std::string_view text);
std::string upperCased(std::string_view text);
// Decimal integer with an optional sign; none when it does not parse or leaves the 64-bit range.
std::optional<qint64> parseDecimal(std::string_view text);
// Percent-decoded, "+" kept; throws FormatError with the decoder's message.
std::string percentDecoded(std::string_view text);
// Removes a leading "[" and a trailing "]" when both are present.
std::string_view withoutBrackets(std::string_view host);

// --- base64 rule: "-" as "+", "_" as "/", padding completed, strict UTF-8 ---
std::optional<std::string> tryDecodeBase64(std::string_view text);
// Throws FormatError with the decoder's message.
std::string decodeBase64Text(std::string_view text);

// --- link parameters ---
// The text of a parameter, or none: a view of a text parameter, or the JSON text of a value of another kind (a
// number of a vmess object), held here. Readers read a dozen parameters a link and most only compare them or
// copy them once into the entry; a copied std::string for each read was an allocation for every text past the
// short-string size. A view lives as long as the parameters it was read from; copies and moves keep a held
// text pointing at their own copy.
class ParamText {
public:
    ParamText() = default;
    ParamText(std::nullopt_t) { }
    ParamText(std::string_view text)
        : m_text(text)
        , m_present(true)
    { }
    ParamText(const char *text)
        : ParamText(std::string_view(text))
    { }
    ParamText(std::string text)
        : m_held(std::move(text))
        , m_present(true)
        , m_holds(true)
    {
        m_text = m_held;
    }
    ParamText(const ParamText &other)
        : m_held(other.m_held)
        , m_text(other.m_text)
        , m_present(other.m_present)
        , m_holds(other.m_holds)
    {
        repoint();
    }
    ParamText(ParamText &&other) noexcept
        : m_held(std::move(other.m_held))
        , m_text(other.m_text)
        , m_present(other.m_present)
        , m_holds(other.m_holds)
    {
        repoint();
    }
    ParamText &operator=(const ParamText &other)
    {
        if (this != &other) {
            m_held = other.m_held;
            m_text = other.m_text;
            m_present = other.m_present;
            m_holds = other.m_holds;
            repoint();
        }
        return *this;
    }
    ParamText &operator=(ParamText &&other) noexcept
    {
        if (this != &other) {
            m_held = std::move(other.m_held);
            m_text = other.m_text;
            m_present = other.m_present;
            m_holds = other.m_holds;
            repoint();
        }
        return *this;
    }

    bool has_value() const { return m_present; }
    explicit operator bool() const { return m_present; }
    std::string_view operator*() const { return m_text; }
    const std::string_view *operator->() const { return &m_text; }
    // A copy: the fallback is often a temporary.
    std::string value_or(std::string_view fallback) const { return std::string(m_present ? m_text : fallback); }

    friend bool operator==(const ParamText &value, std::string_view text)
    {
        return value.m_present && value.m_text == text;
    }

private:
    void repoint()
    {
        if (m_holds) {
            m_text = m_held;
        }
    }

    std::string m_held;
    std::string_view m_text;
    bool m_present = false;
    bool m_holds = false;
};

// Text form of a present, non-null parameter.
ParamText param(const Json &params, std::string_view name);
// `name` when present, else `alias` when present.
ParamText paramOr(const Json &params, std::string_view name, std::string_view alias);
// The first alias whose value is present and not empty.
ParamText firstOf(const Json &params, std::initializer_list<std::string_view> aliases);
bool isTruthy(const ParamText &value);
bool isFalsey(const ParamText &value);

// --- entry builders ---
// The member `key` of an entry (a map), added as null at the end when missing. Entries are written
// member by member; the map's own operator[] measures a C string key again at every member it passes.
Json &member(Json &entry, std::string_view key);
// The member `key`, added as null at the end, for a key the entry does not have yet (a reader's first write of
// it): a new entry's members are written without searching the ones before them.
Json &append(Json &entry, std::string_view key);
// Sets `key` to the trimmed value when it is present and not blank.
void put(Json &entry, const char *key, const ParamText &value);
// Sets `key` to the value split at "," (items trimmed, empty ones dropped) when present and not blank.
void putList(Json &entry, const char *key, const ParamText &value);
// Sets `key` to true when the value is truthy; never sets false.
void putTrue(Json &entry, const char *key, const ParamText &value);
// Sets each key whose parameter parses as a decimal integer.
void putIntegers(Json &entry, const Json &params, std::initializer_list<const char *> keys);
std::vector<std::string> splitList(std::string_view text);
// Every space back to "+" (form decoding turned the "+" of base64 keys into spaces), then trimmed.
std::string keyText(std::string_view text);

// The URI of a URI-based link with a non-empty host; throws "Not a valid node link / 节点链接格式无效" otherwise.
const UriView &requireHost(const LinkContext &context);
// An empty entry with room for the members a reader and the link's options usually write: a map that grows
// copies each member it holds, values and all (its keys are const, so the members cannot be moved).
Json emptyEntry();
// "name", "type", "server" and "port" (explicit, else `defaultPort`), in an emptyEntry.
Json baseEntry(const LinkContext &context, const UriView &uri, const char *type, int defaultPort);
// The link's user info as written (still percent-encoded), empty when there is none.
std::string_view userInfoOf(const UriView &uri);
// User info split at its first ":": the first field and, when there is a ":", the rest.
struct UserInfoParts {
    std::string_view first;
    std::optional<std::string_view> rest;
};
UserInfoParts splitUserInfo(std::string_view userInfo);

// Network name of a transport type ("splithttp" → "xhttp", "raw" → "tcp", ...).
std::string networkName(const ParamText &type);
// The network of a vless or trojan URI link: as networkName of "type", except that the share-link standard's
// "http" is HTTP/2 ("h2"), and TCP with the HTTP header ("headerType" "http") is the core's HTTP/1.1
// obfuscation ("http").
std::string uriNetworkName(const Json &params);
// A REALITY public key that decodes to 32 bytes, in the base64url without padding the core reads; any other
// text as it stands.
std::string realityKeyText(const std::string &key);
// A 32-byte key in standard padded base64 (the form the core decodes); any other text as it stands.
std::string standardKeyText(const std::string &key);
// The transport block of vless, vmess and trojan entries.
void addTransport(Json &entry, const std::string &network, const Json &params);
// The TLS block of the hysteria2, anytls and trusttunnel entries.
void addTlsOptions(Json &entry, const Json &params);

// --- readers, one per scheme family ---
Json readVless(const LinkContext &context);
Json readVmess(const LinkContext &context);
Json readTrojan(const LinkContext &context);
Json readShadowsocks(const LinkContext &context);
Json readShadowsocksR(const LinkContext &context);
Json readSocks(const LinkContext &context);
Json readHttp(const LinkContext &context);
Json readHysteria2(const LinkContext &context);
Json readTuic(const LinkContext &context);
Json readSnell(const LinkContext &context);
Json readAnyTls(const LinkContext &context);
Json readMieru(const LinkContext &context);
Json readSudoku(const LinkContext &context);
Json readMasque(const LinkContext &context);
Json readTrustTunnel(const LinkContext &context);
Json readSsh(const LinkContext &context);
Json readWireGuard(const LinkContext &context);

} // namespace vesk::detail
