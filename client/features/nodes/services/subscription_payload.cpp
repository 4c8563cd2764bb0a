#include "client/features/nodes/services/subscription_payload.h"

#include "client/core/errors/app_exception.h"
#include "client/features/nodes/models/base64_text.h"
#include "client/shared/json_text.h"
#include "client/shared/json.h"
#include "client/shared/uri.h"

#include <string>
#include <string_view>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

bool isBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
        || c == '-' || c == '_' || c == '=';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Percent escapes of base64 characters undone ("%3D" is "="); other escapes stay and make the
// text no base64.
std::string withBase64EscapesDecoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0 && isBase64Char(static_cast<char>(high * 16 + low))) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The decoded link lines of a base64 body, or none when the body is no base64 of UTF-8 text. A
// body broken into lines is no base64.
std::optional<QString> decodedBase64Body(const QString &body)
{
    const std::string text = withBase64EscapesDecoded(toUtf8(body));
    auto bytes = decodeBase64(text, Base64Padding::completed);
    if (!bytes || !isValidUtf8(*bytes)) {
        return std::nullopt;
    }
    return fromUtf8(*bytes);
}

std::vector<ParsedNodeLink> readNodeList(const Json &payload, LeftOutLinks *leftOut)
{
    const auto version = payload.find("version");
    const auto nodes = payload.find("nodes");
    if (version == payload.end() || !version->is_number() || *version != 1 || nodes == payload.end()
        || !nodes->is_array()) {
        throw FormatError(u"Unsupported subscription response"_s);
    }
    std::vector<const Json *> items;
    std::vector<QString> links;
    items.reserve(nodes->size());
    links.reserve(nodes->size());
    for (const auto &item : *nodes) {
        if (!item.is_object()) {
            continue;
        }
        const auto link = item.find("link");
        if (link == item.end() || !link->is_string()) {
            continue;
        }
        items.push_back(&item);
        links.push_back(fromUtf8(link->get_ref<const std::string &>()));
    }
    std::vector<std::optional<ParsedNodeLink>> checked = NodeLinkParser::tryParseUsableAll(links);
    std::vector<ParsedNodeLink> summaries;
    summaries.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Json &item = *items[i];
        std::optional<ParsedNodeLink> &summary = checked[i];
        if (!summary && leftOut) {
            // Only a link that was left out is read once more, for the reason it gives.
            try {
                summary = NodeLinkParser::parseUsable(links[i]);
            } catch (const std::exception &error) {
                leftOut->add(errorText(error));
            }
        }
        if (!summary) {
            continue;
        }
        const auto ipType = item.find("ip_type");
        summary->ipType = ipType != item.end() && ipType->is_string()
            ? nodeIpTypeFromKey(fromUtf8(ipType->get_ref<const std::string &>()))
            : NodeIpType::unknown;
        const auto risk = item.find("risk_score");
        if (risk != item.end() && (risk->is_number_integer() || risk->is_number_unsigned())) {
            const auto score = risk->get<qint64>();
            if (score >= 0 && score <= 100) {
                summary->riskScore = static_cast<int>(score);
            }
        }
        const auto source = item.find("ip_source");
        if (source != item.end() && source->is_string()) {
            const auto &text = source->get_ref<const std::string &>();
            if (text == "ping0" || text == "ippure") {
                summary->ipSource = fromUtf8(text);
            }
        }
        summary->fromPayloadMetadata = true;
        summaries.push_back(std::move(*summary));
    }
    return summaries;
}

} // namespace

std::vector<ParsedNodeLink> parseSubscriptionPayload(const QString &text, LeftOutLinks *leftOut)
{
    QString body = text.trimmed();
    if (body.startsWith(u'{')) {
        return readNodeList(parseJsonText(toUtf8(body)), leftOut);
    }
    if (!body.contains(u"://"_s)) {
        if (auto decoded = decodedBase64Body(body)) {
            body = std::move(*decoded);
        }
    }
    return NodeLinkParser::parseSubscription(body, leftOut);
}

} // namespace vesk
