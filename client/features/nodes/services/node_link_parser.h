#pragma once

#include "client/core/errors/app_exception.h"
#include "client/features/nodes/models/node_enums.h"

#include <QString>

#include <optional>
#include <string_view>
#include <vector>

namespace vesk {

// What the node list shows and stores beside a share link: name, protocol, server, port and
// whether TLS is asked for. IP type, risk score and IP source come only from the makers' JSON
// subscription payload.
struct ParsedNodeLink {
    QString name;
    NodeProtocol protocol = NodeProtocol::unknown;
    QString server; // an IPv6 literal without brackets
    qint64 port = 0;
    bool hasTls = false;
    NodeIpType ipType = NodeIpType::unknown;
    std::optional<int> riskScore; // 0–100
    QString ipSource; // "ping0", "ippure" or empty
    bool fromPayloadMetadata = false;
    QString link; // trimmed

    // "ParsedNodeLink(<name>, <protocol key>, <server>:<port>)", for diagnostics.
    QString toString() const;

    bool operator==(const ParsedNodeLink &) const = default;
};

// A text that is no acceptable node link. The message is shown as it stands: the reason in English and in
// Chinese ("<English> / <中文>"), naming the field or the form.
class NodeLinkParseException : public FormatError {
public:
    using FormatError::FormatError;
    // "NodeLinkParseException: <message>".
    QString toString() const;
    QString fullText() const override { return toString(); }
};

// Links of a subscription that were left out, and why the first of them was.
struct LeftOutLinks {
    int count = 0;
    QString firstReason;

    void add(const QString &reason)
    {
        if (count++ == 0) {
            firstReason = reason;
        }
    }
};

// Reads share links into summaries and decides which texts are acceptable node links. Stateless
// and pure; any thread.
class NodeLinkParser {
public:
    NodeLinkParser() = delete;

    // The summary of one link. Throws NodeLinkParseException; a generic link that is no URI, a
    // vmess payload that is no JSON and an invalid escape in an ss name throw the FormatError of
    // the decoder concerned instead.
    static ParsedNodeLink parse(const QString &text);
    // The summary, or none on any failure.
    static std::optional<ParsedNodeLink> tryParse(const QString &text);
    // The summary of a link that can also be turned into a core proxy entry whose choice values the app
    // offers (ProxyLinkParser::parseSupported), and that is a proxy node at all (not a subscription's address,
    // not a provider's note of the traffic left or the expiry). Throws NodeLinkParseException with the reason,
    // in English and Chinese: such a link, once stored, would be left out of every configuration.
    static ParsedNodeLink parseUsable(const QString &text);
    // The summary of a link that can also be turned into a supported core proxy entry; none otherwise. A link
    // whose summary reads but whose entry does not would be stored and then fail every
    // configuration build.
    static std::optional<ParsedNodeLink> tryParseUsable(const QString &text);
    // tryParseUsable of each text, in order; with `reasons`, the message parseUsable fails with for each text
    // left out (empty for the others). Checking one builds its whole proxy entry (some microseconds), so tens of
    // thousands of links are checked on several threads at once.
    static std::vector<std::optional<ParsedNodeLink>> tryParseUsableAll(
        const std::vector<QString> &texts, std::vector<QString> *reasons = nullptr);
    // Pasted text, one link a line (blank lines skipped, repeats of a link dropped), each read by parseUsable.
    // Throws NodeLinkParseException naming the first bad line and its reason, or "Paste node links / 请粘贴节点链接"
    // when no link remains.
    static std::vector<ParsedNodeLink> parseImport(const QString &text);
    // Link lines of a subscription: comment ("#", "//", ";") and blank lines skipped, links that a line joins
    // with blanks read one by one, unusable links left out (counted,
    // with the first one's reason, in `leftOut` when given), repeats kept. Never fails.
    static std::vector<ParsedNodeLink> parseSubscription(const QString &text, LeftOutLinks *leftOut = nullptr);
    // parseSubscription of the text that `utf8` (valid UTF-8) holds, without converting the whole of it first:
    // each line is converted where it is checked.
    static std::vector<ParsedNodeLink> parseSubscriptionUtf8(std::string_view utf8, LeftOutLinks *leftOut = nullptr);
};

} // namespace vesk
