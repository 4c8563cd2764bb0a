#include "client/features/nodes/services/subscription_payload.h"

#include "client/core/errors/app_exception.h"
#include "client/features/nodes/models/base64_text.h"
#include "client/shared/json_text.h"
#include "client/shared/json.h"
#include "client/shared/uri.h"

#include <QStringView>
#include <QThread>

#include <algorithm>

#include <optional>
#include <string>
#include <string_view>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

bool isBase64Char(char16_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
        || c == '-' || c == '_' || c == '=';
}

int hexValue(char16_t c)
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

// The bytes of a base64 body of UTF-8 text, or none. A body of megabytes is decoded on several threads.
std::optional<DecodedBytes> decodedInPieces(std::u16string_view text)
{
    // Below a million characters a thread would cost more than it saves.
    constexpr std::size_t kCharactersPerThread = std::size_t(1) << 20;
    constexpr std::size_t kMostThreads = 8;
    const auto usable = std::size_t(std::max(1, QThread::idealThreadCount()));
    return decodeBase64Utf8InPieces(text, std::min({ usable, kMostThreads, text.size() / kCharactersPerThread }));
}

// The bytes a base64 body stands for, or none when the body is no base64 of UTF-8 text. Percent escapes of
// base64 characters are undone first ("%3D" is "="); any other character, a line break or a space included,
// and any other escape make the text no base64.
std::optional<DecodedBytes> decodedBase64Body(QStringView body)
{
    // A "%" is none of the alphabet's characters: a body with escapes fails the plain decoding, which is tried
    // first so that a large body is not searched for them on one thread.
    if (auto decoded = decodedInPieces(std::u16string_view(body.utf16(), std::size_t(body.size())))) {
        return decoded;
    }
    if (!body.contains(u'%')) {
        return std::nullopt;
    }
    const char16_t *characters = body.utf16();
    const auto size = std::size_t(body.size());
    std::u16string text(size, u'\0');
    std::size_t written = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const char16_t c = characters[i];
        if (c == u'%' && i + 2 < size) {
            const int high = hexValue(characters[i + 1]);
            const int low = hexValue(characters[i + 2]);
            if (high >= 0 && low >= 0 && isBase64Char(char16_t(high * 16 + low))) {
                text[written++] = char16_t(high * 16 + low);
                i += 2;
                continue;
            }
        }
        if (!isBase64Char(c)) {
            return std::nullopt;
        }
        text[written++] = c;
    }
    return decodedInPieces(std::u16string_view(text.data(), written));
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
    std::vector<QString> reasons;
    std::vector<std::optional<ParsedNodeLink>> checked
        = NodeLinkParser::tryParseUsableAll(links, leftOut ? &reasons : nullptr);
    std::vector<ParsedNodeLink> summaries;
    summaries.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Json &item = *items[i];
        std::optional<ParsedNodeLink> &summary = checked[i];
        if (!summary) {
            if (leftOut) {
                leftOut->add(reasons[i]);
            }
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
    const QStringView body = QStringView(text).trimmed();
    if (body.startsWith(u'{')) {
        return readNodeList(parseJsonText(toUtf8(text.trimmed())), leftOut);
    }
    if (auto decoded = decodedBase64Body(body)) {
        return NodeLinkParser::parseSubscriptionUtf8(decoded->text(), leftOut);
    }
    return NodeLinkParser::parseSubscription(text.trimmed(), leftOut);
}

} // namespace vesk
