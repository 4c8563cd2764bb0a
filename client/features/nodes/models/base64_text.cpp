#include "client/features/nodes/models/base64_text.h"

#include "client/core/async/on_threads.h"
#include "client/shared/uri.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace vesk {
namespace {

// The value of a character of either alphabet, -1 for any other ("=" included).
constexpr std::array<std::int8_t, 128> kSextets = [] {
    std::array<std::int8_t, 128> values {};
    values.fill(-1);
    for (int i = 0; i < 26; ++i) {
        values[std::size_t('A' + i)] = std::int8_t(i);
        values[std::size_t('a' + i)] = std::int8_t(26 + i);
    }
    for (int i = 0; i < 10; ++i) {
        values[std::size_t('0' + i)] = std::int8_t(52 + i);
    }
    values['+'] = values['-'] = 62;
    values['/'] = values['_'] = 63;
    return values;
}();

template<typename Char> int sextet(Char c)
{
    const auto code = static_cast<std::make_unsigned_t<Char>>(c);
    return code < kSextets.size() ? kSextets[code] : -1;
}

// A character's sextet already at its place in a group of four characters (18, 12, 6 or 0 bits up), one table
// for each place, and bit 31 for a character of neither alphabet: a group is four looks and three ORs, and one
// test finds a bad character among them. Characters wider than a byte are tested against 255 first, four at once.
constexpr std::uint32_t kBadCharacter = 0x80000000u;
constexpr std::array<std::array<std::uint32_t, 256>, 4> kPlacedSextets = [] {
    std::array<std::array<std::uint32_t, 256>, 4> tables {};
    for (std::size_t place = 0; place < 4; ++place) {
        for (std::size_t code = 0; code < 256; ++code) {
            const int value = code < kSextets.size() ? kSextets[code] : -1;
            tables[place][code] = value < 0 ? kBadCharacter : std::uint32_t(value) << (18 - 6 * place);
        }
    }
    return tables;
}();

// The number of bytes a text stands for, or none when its length or padding makes it no base64.
template<typename Char> std::optional<std::size_t> decodedSize(std::basic_string_view<Char> text, Base64Padding padding)
{
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == Char('=')) {
        ++pad;
    }
    const std::size_t dataLength = text.size() - pad;
    if (dataLength % 4 == 1) {
        return std::nullopt;
    }
    const std::size_t required = (4 - dataLength % 4) % 4;
    if (padding == Base64Padding::exactOrMissing ? (pad != 0 && pad != required) : pad > required) {
        return std::nullopt;
    }
    return dataLength * 3 / 4;
}

// Four characters at a time, into `out`, which holds the decodedSize of the text: a whole subscription body
// (megabytes) is decoded here. False when a character is none of either alphabet.
template<typename Char> bool decodeInto(std::basic_string_view<Char> text, std::size_t size, char *out)
{
    // The characters that carry data: the padding adds none.
    const std::size_t dataLength = size / 3 * 4 + (size % 3 == 0 ? 0 : size % 3 + 1);
    char *written = out;
    std::size_t i = 0;
    for (; i + 4 <= dataLength; i += 4) {
        if constexpr (sizeof(Char) > 1) {
            if ((std::uint32_t(text[i]) | text[i + 1] | text[i + 2] | text[i + 3]) > 0xFF) {
                return false;
            }
        }
        const std::uint32_t group = kPlacedSextets[0][static_cast<unsigned char>(text[i])]
            | kPlacedSextets[1][static_cast<unsigned char>(text[i + 1])]
            | kPlacedSextets[2][static_cast<unsigned char>(text[i + 2])]
            | kPlacedSextets[3][static_cast<unsigned char>(text[i + 3])];
        if (group & kBadCharacter) {
            return false;
        }
        written[0] = char(group >> 16);
        written[1] = char(group >> 8);
        written[2] = char(group);
        written += 3;
    }
    if (i < dataLength) {
        // Two or three characters left: one or two bytes, the bits below them dropped.
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int value = i + k < dataLength ? sextet(text[i + k]) : 0;
            if (value < 0) {
                return false;
            }
            group = group << 6 | std::uint32_t(value);
        }
        *written++ = char(group >> 16);
        if (dataLength - i == 3) {
            *written++ = char(group >> 8);
        }
    }
    return true;
}

template<typename Char> std::optional<std::string> decode(std::basic_string_view<Char> text, Base64Padding padding)
{
    const auto size = decodedSize(text, padding);
    if (!size) {
        return std::nullopt;
    }
    std::string out(*size, '\0');
    if (!decodeInto(text, *size, out.data())) {
        return std::nullopt;
    }
    return out;
}

} // namespace

std::optional<std::string> decodeBase64(std::string_view text, Base64Padding padding)
{
    return decode(text, padding);
}

std::optional<std::string> decodeBase64(std::u16string_view text, Base64Padding padding)
{
    return decode(text, padding);
}

std::optional<DecodedBytes> decodeBase64Utf8InPieces(std::u16string_view text, std::size_t pieces)
{
    const auto size = decodedSize(text, Base64Padding::completed);
    if (!size) {
        return std::nullopt;
    }
    // Each part of at least one group; the last takes the rest and with it any padding. An "=" that ends another
    // part is a character like any other there, and fails as it fails the whole.
    pieces = std::max<std::size_t>(1, std::min(pieces, text.size() / 4));
    const std::size_t piece = text.size() / pieces / 4 * 4;
    DecodedBytes bytes { std::unique_ptr<char[]>(new char[std::max<std::size_t>(1, *size)]), *size };
    std::vector<char> passed(pieces, 0);
    onThreads(pieces, [&](std::size_t k) {
        const std::size_t from = k * piece;
        const bool last = k + 1 == pieces;
        const std::size_t characters = last ? text.size() - from : piece;
        const std::size_t count = last ? *size - from / 4 * 3 : piece / 4 * 3;
        passed[k] = decodeInto(text.substr(from, characters), count, bytes.data.get() + from / 4 * 3);
    });
    if (std::find(passed.begin(), passed.end(), 0) != passed.end()) {
        return std::nullopt;
    }
    // A part of the check begins at the first byte at or after its share that continues no character (the
    // first part at 0): a continuation byte it passes over is the end of the part before, and checked there.
    std::vector<std::size_t> starts(pieces + 1, *size);
    starts[0] = 0;
    for (std::size_t k = 1; k < pieces; ++k) {
        std::size_t start = std::max(starts[k - 1], k * (*size / pieces));
        while (start < *size && (static_cast<unsigned char>(bytes.data[start]) & 0xC0) == 0x80) {
            ++start;
        }
        starts[k] = start;
    }
    onThreads(pieces,
        [&](std::size_t k) { passed[k] = isValidUtf8(bytes.text().substr(starts[k], starts[k + 1] - starts[k])); });
    if (std::find(passed.begin(), passed.end(), 0) != passed.end()) {
        return std::nullopt;
    }
    return bytes;
}

std::string encodeBase64(std::string_view bytes, bool urlSafeNoPadding)
{
    const char *alphabet = urlSafeNoPadding ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                            : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t rest = bytes.size() % 3;
    const std::size_t tail = rest == 0 ? 0 : urlSafeNoPadding ? rest + 1 : 4;
    // Sized once and written through a pointer: a key of every link a subscription brings is encoded here, and
    // appending character by character costs a capacity check for each.
    std::string out(bytes.size() / 3 * 4 + tail, '\0');
    char *written = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (static_cast<unsigned char>(bytes[i]) << 16)
            | (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        *written++ = alphabet[(group >> 18) & 63];
        *written++ = alphabet[(group >> 12) & 63];
        *written++ = alphabet[(group >> 6) & 63];
        *written++ = alphabet[group & 63];
    }
    if (rest > 0) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        *written++ = alphabet[(group >> 18) & 63];
        *written++ = alphabet[(group >> 12) & 63];
        if (rest == 2) {
            *written++ = alphabet[(group >> 6) & 63];
        }
        if (!urlSafeNoPadding) {
            *written++ = '=';
            if (rest == 1) {
                *written++ = '=';
            }
        }
    }
    return out;
}

bool isCanonicalKey32(std::string_view text, bool urlSafeNoPadding)
{
    constexpr std::size_t kCharacters = 43; // 256 bits in 6-bit characters, two bits over
    if (text.size() != (urlSafeNoPadding ? kCharacters : kCharacters + 1) || (!urlSafeNoPadding && text.back() != '=')) {
        return false;
    }
    // The two characters that differ between the alphabets, for the values 62 and 63.
    const std::string_view last = urlSafeNoPadding ? "-_" : "+/";
    int value = 0;
    for (std::size_t i = 0; i < kCharacters; ++i) {
        value = sextet(text[i]);
        if (value < 0 || (value >= 62 && text[i] != last[std::size_t(value - 62)])) {
            return false;
        }
    }
    return value % 4 == 0;
}

std::optional<QByteArray> decodeLenientBase64(const QString &text)
{
    const std::string utf8 = text.toStdString();
    auto unescaped = percentDecode(utf8);
    if (!unescaped.text) {
        return std::nullopt;
    }
    auto bytes = decodeBase64(*unescaped.text, Base64Padding::exactOrMissing);
    if (!bytes) {
        return std::nullopt;
    }
    return QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size()));
}

} // namespace vesk
