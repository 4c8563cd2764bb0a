#pragma once

// Reading JSON texts that come from share links and downloads.

#include "client/shared/json.h"

#include <string_view>

namespace vesk {

// Share links carry flat objects; deeper nesting is refused before parsing because writing such
// values back as text recurses once per level.
inline constexpr int kMaxLinkJsonNesting = 32;

// Parses a JSON text. Throws FormatError with the parser's position only (the text may hold
// credentials), or "Invalid JSON: nested too deeply" beyond `maxNesting` levels (0: no bound).
Json parseJsonText(std::string_view text, int maxNesting);

inline Json parseBoundedJson(std::string_view text)
{
    return parseJsonText(text, kMaxLinkJsonNesting);
}

} // namespace vesk
