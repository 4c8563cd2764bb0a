/*
 * Converts text between UTF-8, UTF-16 and wchar_t strings. The four UTF-8/UTF-16 functions share
 * one loop, convert, which is given a decoder that reads one scalar value and reports its length,
 * and an appender that writes the value in the other encoding. The strict functions give up at the
 * first ill-formed part, while the lenient ones put kReplacement there and go on. The wide
 * functions copy unit by unit where wchar_t has the size of char16_t and recode otherwise.
 */
#include "runner/native/text_conversion.h"

#include <cstdint>

namespace vesk::runner::native {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at `text[index]`. On success returns the value and the length used; on failure
// returns nullopt and in `length` the size of the maximal ill-formed subpart (at least 1).
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t index, std::size_t &length)
{
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
    // The index must be below text.size(), since this first read is not checked.
    const std::uint8_t lead = byte(index);
    length = 1;
    if (lead < 0x80) {
        return lead;
    }
    int count = 0;
    char32_t value = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // Leads 0x80 to 0xBF are continuation bytes out of place, and 0xC0 and 0xC1 could only start
    // overlong forms, so they match no branch and fail with length 1.
    if (lead >= 0xC2 && lead <= 0xDF) {
        count = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) {
            low = 0xA0; // no overlong forms
        } else if (lead == 0xED) {
            high = 0x9F; // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 3;
        value = lead & 0x07;
        if (lead == 0xF0) {
            // A second byte below 0x90 would encode a value under U+10000, which belongs in three
            // bytes.
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F; // nothing above U+10FFFF
        }
    } else {
        return std::nullopt;
    }
    for (int i = 1; i <= count; ++i) {
        if (index + i >= text.size()) {
            return std::nullopt;
        }
        const std::uint8_t next = byte(index + i);
        // The special limits set above concern only the second byte; later ones take the full
        // continuation range.
        const std::uint8_t min = i == 1 ? low : 0x80;
        const std::uint8_t max = i == 1 ? high : 0xBF;
        if (next < min || next > max) {
            return std::nullopt;
        }
        // For E2 82 AC the lead leaves 0x2, the next byte makes 0x82 and the last one 0x20AC.
        value = (value << 6) | (next & 0x3F);
        // Counts accepted bytes only, so after a failure the caller resumes at the byte that did
        // not fit: E2 82 41 fails with length 2, and 41 is then decoded by itself.
        length = static_cast<std::size_t>(i) + 1;
    }
    return value;
}

void appendUtf16(std::u16string &out, char32_t value)
{
    if (value < 0x10000) {
        out.push_back(static_cast<char16_t>(value));
        return;
    }
    // U+1F600 leaves 0xF600 here; its upper bits 0x3D give 0xD83D and its lower ten bits 0x200
    // give 0xDE00.
    value -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
}

void appendUtf8(std::string &out, char32_t value)
{
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (value >> 6)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (value >> 12)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (value >> 18)));
        out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

// Reads one scalar value of UTF-16 at `text[index]`; nullopt for an unpaired surrogate (length 1).
std::optional<char32_t> decodeUtf16(std::u16string_view text, std::size_t index, std::size_t &length)
{
    const char16_t unit = text[index];
    length = 1;
    if (unit < 0xD800 || unit > 0xDFFF) {
        return unit;
    }
    // A low surrogate cannot come first, and a high one in the last position has no partner.
    if (unit >= 0xDC00 || index + 1 >= text.size()) {
        return std::nullopt;
    }
    const char16_t next = text[index + 1];
    // The length stays 1, so the unit after a lone high surrogate is not swallowed but decoded on
    // its own.
    if (next < 0xDC00 || next > 0xDFFF) {
        return std::nullopt;
    }
    length = 2;
    return 0x10000 + ((static_cast<char32_t>(unit - 0xD800) << 10) | static_cast<char32_t>(next - 0xDC00));
}

} // namespace

namespace {

// Re-encodes `text` one scalar value at a time; an ill-formed part fails the whole conversion, or
// becomes U+FFFD when `lenient`.
template<typename Out, typename In, typename Decode, typename Append>
std::optional<Out> convert(In text, bool lenient, Decode decode, Append append)
{
    Out out;
    // Enough from UTF-8 to UTF-16, where n bytes give at most n units; the other way it is only a
    // start, as one unit can need three bytes.
    out.reserve(text.size());
    for (std::size_t index = 0; index < text.size();) {
        std::size_t length = 0;
        const auto value = decode(text, index, length);
        if (!value && !lenient) {
            return std::nullopt;
        }
        append(out, value ? *value : kReplacement);
        // Both decoders set a length of at least 1, even on failure, so the loop always advances.
        index += length;
    }
    return out;
}

} // namespace

std::optional<std::u16string> utf8ToUtf16(std::string_view text)
{
    return convert<std::u16string>(text, false, decodeUtf8, appendUtf16);
}

std::u16string utf8ToUtf16Lenient(std::string_view text)
{
    // With lenient set, convert has no path to nullopt, so the result can be dereferenced
    // unchecked.
    return *convert<std::u16string>(text, true, decodeUtf8, appendUtf16);
}

std::optional<std::string> utf16ToUtf8(std::u16string_view text)
{
    return convert<std::string>(text, false, decodeUtf16, appendUtf8);
}

std::string utf16ToUtf8Lenient(std::u16string_view text)
{
    return *convert<std::string>(text, true, decodeUtf16, appendUtf8);
}

std::wstring toWide(std::u16string_view text)
{
    if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
        // Unpaired surrogates pass through unchanged here; only the other branch replaces them.
        return std::wstring(text.begin(), text.end());
    } else {
        std::wstring out;
        out.reserve(text.size());
        for (std::size_t index = 0; index < text.size();) {
            std::size_t length = 0;
            const auto value = decodeUtf16(text, index, length);
            out.push_back(static_cast<wchar_t>(value ? *value : kReplacement));
            index += length;
        }
        return out;
    }
}

std::u16string fromWide(std::wstring_view text)
{
    if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
        return std::u16string(text.begin(), text.end());
    } else {
        std::u16string out;
        out.reserve(text.size());
        for (const wchar_t unit : text) {
            const auto value = static_cast<char32_t>(unit);
            // Surrogates and values above U+10FFFF must not reach appendUtf16, which does no range
            // check.
            appendUtf16(out, value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF) ? value : kReplacement);
        }
        return out;
    }
}

} // namespace vesk::runner::native
