#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Base64 as share links and node keys use it. Pure functions, any thread.

namespace vesk {

enum class Base64Padding {
    // "=" padding may be missing; when present it must be complete.
    exactOrMissing,
    // Missing "=" are appended before decoding, so a partial padding is completed too.
    completed,
};

// Decodes base64 in which the standard and the URL-safe alphabet may be mixed. Any other character
// (white space included), "=" before the end, or a length that leaves a single character over,
// gives none.
std::optional<std::string> decodeBase64(std::string_view text, Base64Padding padding);
// The same of 16-bit characters (a QString's), read without a conversion first.
std::optional<std::string> decodeBase64(std::u16string_view text, Base64Padding padding);

// Bytes decoded from a large base64 text: `size` of them, not zeroed before they were written.
struct DecodedBytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;

    std::string_view text() const { return { data.get(), size }; }
};

// decodeBase64 with Base64Padding::completed of a text whose bytes must be UTF-8 (none when they are not), for a
// body of megabytes: the text is decoded and its bytes checked in `pieces` parts at once, each on a thread of
// its own (the caller's the first). A part decodes whole groups of four characters, and its check begins where
// a character does, so the result is the whole text's whatever the number of parts.
std::optional<DecodedBytes> decodeBase64Utf8InPieces(std::u16string_view text, std::size_t pieces);

// Standard alphabet with "=" padding, or, with `urlSafeNoPadding`, base64url without padding.
std::string encodeBase64(std::string_view bytes, bool urlSafeNoPadding = false);

// Whether `text` is 32 bytes in the canonical form encodeBase64 gives them: 43 characters of base64url without
// padding (`urlSafeNoPadding`), or 43 of the standard alphabet and "=", the last character's two unused bits
// zero. Such a text decodes to 32 bytes and encodes back to itself, so readers and checks of node keys (which
// links mostly carry in these forms) need not decode and encode it again.
bool isCanonicalKey32(std::string_view text, bool urlSafeNoPadding);

// The lenient base64 of node keys typed into forms or carried in links: percent escapes are undone
// first, then decodeBase64 with exactOrMissing.
std::optional<QByteArray> decodeLenientBase64(const QString &text);

} // namespace vesk
