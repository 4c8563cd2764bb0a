#pragma once

// The one reader of JSON texts that come from outside the process: files on disk (boxes, policy files, the
// recovery file, the core configuration), replies over the network (the API, the controller, country and
// geolocation answers, subscription payloads) and share links.

#include "client/shared/json.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace vesk {

// How much of a text the reader accepts. Copying, comparing and writing a JSON value back as text recurse
// once per level of nesting, so a deeply nested value must never reach the rest of the app; a huge text
// costs many times its size in memory once parsed.
struct JsonLimits {
    int maxNesting = 0; // levels of lists and maps
    std::size_t maxBytes = 0; // length of the UTF-8 text
};

// Share links carry flat objects.
inline constexpr JsonLimits kLinkJsonLimits { 32, std::size_t(1) << 20 };
// Documents on disk or from the network: every record, reply and configuration the app writes or reads
// nests well within this; payloads of many thousand nodes fit the size.
inline constexpr JsonLimits kDocumentJsonLimits { 128, std::size_t(64) << 20 };

// Values of the local store: the stored node list is its largest, about half a kilobyte a node, so the size
// leaves room for several hundred thousand nodes. A value beyond it is refused when it is written, never
// stored to become unreadable.
inline constexpr JsonLimits kStoredJsonLimits { kDocumentJsonLimits.maxNesting, std::size_t(256) << 20 };

// Compatibility name kept for the share-link readers.
inline constexpr int kMaxLinkJsonNesting = kLinkJsonLimits.maxNesting;

// Parses a JSON text within `limits`. Throws FormatError naming the parser's position only (the text may
// hold credentials), "Invalid JSON: nested too deeply", "Invalid JSON: the text is too large" or
// "Invalid JSON: number out of range"; no exception of the JSON library leaves it. `onValue` is the JSON
// library's parser callback, for readers that adjust values as they are read (none: values as parsed); it
// costs time growing with the square of a long list's length, so large texts are adjusted after the parse.
Json parseJsonText(
    std::string_view text, JsonLimits limits = kDocumentJsonLimits, const Json::parser_callback_t &onValue = nullptr);

// The items of a JSON text that is a list, each handed to `onItem` as soon as it is read, in order, and let go
// then: a list of many thousand maps is never held whole. False when the text is a JSON value other than a
// list (nothing is handed on then). Accepts, refuses and fails as parseJsonText() without a callback; on a
// failure the items handed on so far are of no text that reads. The items are those parseJsonText() gives.
bool forEachJsonListItem(
    std::string_view text, const std::function<void(Json &&item)> &onItem, JsonLimits limits = kDocumentJsonLimits);

// The same, for readers that treat every bad text alike: none instead of an error.
std::optional<Json> tryParseJsonText(std::string_view text, JsonLimits limits = kDocumentJsonLimits);

inline Json parseBoundedJson(std::string_view text)
{
    return parseJsonText(text, kLinkJsonLimits);
}

} // namespace vesk
