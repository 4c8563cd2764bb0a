#pragma once

#include <QVarLengthArray>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// URI references (RFC 3986) and the percent and form codecs of share links, on UTF-8 text.
// Pure functions, any thread. Failures come back as values with a reason, never as exceptions,
// so that callers can wrap them in their own error type.

namespace vesk {

// One URI reference split into its parts. Every part except the host is kept exactly as written
// (still percent-encoded). The host is percent-decoded with its ASCII letters lower-cased; an IPv6
// literal is held without its brackets.
struct Uri {
    std::string scheme; // empty for a relative reference
    bool hasAuthority = false;
    std::optional<std::string> userInfo; // the authority's text before its last "@"
    std::string host;
    bool hostIsIpLiteral = false; // the host was written in brackets
    std::optional<int> port; // only an explicit, non-empty port
    std::string path;
    std::optional<std::string> query; // after the first "?", before "#"
    std::optional<std::string> fragment; // after the first "#"
};

struct UriParseResult {
    std::optional<Uri> uri;
    std::string error; // why the text is no URI reference; empty on success
};

// Parses a URI reference. Strict about structure (scheme, port 0–65535, IPv6 literals, host
// characters) and lenient about characters elsewhere: user info, path, query and fragment may hold
// any character except their delimiters (non-ASCII text, spaces, "|" ...), as share links do.
UriParseResult parseUri(std::string_view text);

// The same parts as views into the parsed text, for readers that take a link apart without keeping
// it: valid only while that text is. The host, being decoded, is held as its own text.
struct UriView {
    std::string_view scheme;
    bool hasAuthority = false;
    std::optional<std::string_view> userInfo;
    std::string host;
    bool hostIsIpLiteral = false;
    std::optional<int> port;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

struct UriViewParseResult {
    std::optional<UriView> uri;
    std::string error; // empty on success
};

// parseUri without copying the parts.
UriViewParseResult parseUriView(std::string_view text);

struct TextDecodeResult {
    std::optional<std::string> text;
    std::string error; // empty on success
};

// Decodes every "%" followed by two hexadecimal digits and reads the bytes as strict UTF-8.
// With `plusAsSpace` (form decoding) "+" becomes a space first; otherwise "+" stays.
// A "%" that does not start a valid escape, or bytes that are no UTF-8, fail.
TextDecodeResult percentDecode(std::string_view text, bool plusAsSpace = false);

struct QuerySplitResult {
    std::vector<std::pair<std::string, std::string>> items; // in query order, repeats kept
    std::string error; // empty on success
};

// Splits a query at "&" and form-decodes names and values. A piece without "=" gives its name with
// the empty value; an empty piece and a piece that begins with "=" are dropped.
QuerySplitResult splitQuery(std::string_view query);

// splitQuery without copying: each name and value is a view into the query, or into `decoded` when it held an
// escape or a "+". Valid only while the query is; not copied or moved, as the views may point into the split.
struct QuerySplitView {
    explicit QuerySplitView(std::string_view query);
    QuerySplitView(const QuerySplitView &) = delete;
    QuerySplitView &operator=(const QuerySplitView &) = delete;

    // In query order, repeats kept; held in place up to a link's usual number of items, so that a link's query
    // is split without an allocation.
    QVarLengthArray<std::pair<std::string_view, std::string_view>, 16> items;
    std::string error; // empty on success; then `items` holds the items before the one that failed
    // The decoded names and values: in place for a link's usual query, so that its escapes need no allocation.
    QVarLengthArray<char, 256> decoded;
};

// True when every byte is below 0x80.
bool isAscii(std::string_view bytes);

// True for strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// Dotted-decimal IPv4 address: four decimal numbers 0–255 without leading zeros.
bool isIpv4Literal(std::string_view text);
// IPv6 address in its text forms (hexadecimal groups, one "::", an IPv4 tail); no zone suffix.
bool isIpv6Literal(std::string_view text);

} // namespace vesk
