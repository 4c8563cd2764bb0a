#pragma once

// The nesting check of the bounded JSON reader, without Qt, for plain C++ readers of JSON files.

#include <cstddef>
#include <string_view>

namespace vesk {

// Whether `json` opens more than `maxNesting` levels of lists and maps, counted outside of strings. In a
// valid text this is exactly the nesting of the value; an invalid text is refused either here or by the
// parser, so a miscount there does no harm.
inline bool jsonNestsDeeperThan(std::string_view json, int maxNesting)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxNesting) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

} // namespace vesk
