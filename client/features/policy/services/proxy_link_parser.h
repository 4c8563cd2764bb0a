#pragma once

#include "client/features/nodes/models/node.h"
#include "client/shared/json.h"
#include "client/shared/uri.h"

#include <QString>

#include <string_view>

namespace vesk {

// A trimmed share link taken apart as the translator reads it: its plain form (plainLinkForm), its URI and its
// query's form-decoded items (none of either for vmess and ssr links). Taking it apart fails nothing: each reader
// says in its own words what it lacks. A reader that reads the same link just before it is translated (the node
// list's summary) reads these parts, and may leave a vmess link's decoded object here, so that the link is taken
// apart once. Views into the link, which must outlive the parts; not copied or moved, as they view themselves.
struct ProxyLinkParts {
    explicit ProxyLinkParts(std::string_view trimmedLink);
    ProxyLinkParts(const ProxyLinkParts &) = delete;
    ProxyLinkParts &operator=(const ProxyLinkParts &) = delete;

    bool malformed = false; // a body that decodes to no "host:port"
    std::string rewritten; // the plain form when it differs from the link
    std::string_view text; // the link read: the link itself or `rewritten`
    std::optional<UriViewParseResult> uri;
    std::optional<QuerySplitView> query; // when the URI has a query
    // The JSON object of a vmess link's body, when a reader decoded exactly the text the translator decodes
    // (the body up to "#", nothing around it to trim).
    std::optional<Json> vmessObject;
};

// Turns a node's share link into its core proxy entry: the ordered map of option names and values
// the proxy core knows an outbound by, beginning with "name", "type", "server" and "port". Stateless
// and pure; any thread.
class ProxyLinkParser {
public:
    ProxyLinkParser() = delete;

    // Reads only the node's name and link. The entry's "name" is the node's name. Throws FormatError
    // with the reader's message, or the message of the decoder concerned (URI, percent escapes,
    // base64, UTF-8, JSON); never returns a partial entry.
    static Json parse(const Node &node);
    static Json parse(const QString &name, const QString &link);
    // The entry of a link the app can put into a configuration: what `parse` makes, refused as `parse`
    // refuses a link (FormatError "<key>: <message>") when its transport is none the core has
    // (coreTransportProblem), when a choice value is none the app offers (NodeParameterSchema::choiceProblem),
    // or when the core would refuse the entry (coreEntryProblem): the core refuses a whole configuration at
    // its first such entry. Imports, stored nodes and probes go through this; the parameter
    // form and the writer read links with `parse`, so such a link can still be opened and mended.
    static Json parseSupported(const Node &node);
    static Json parseSupported(const QString &name, const QString &link);
    // parseSupported of a name and link already in UTF-8 (valid UTF-8), for readers that hold them so.
    static Json parseSupported(std::string_view nameUtf8, std::string_view linkUtf8);
    // The same for a trimmed link already taken apart; takes the parts' items and object.
    static Json parseSupported(std::string_view nameUtf8, ProxyLinkParts &parts);
};

} // namespace vesk
