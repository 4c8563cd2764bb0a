#include "client/features/nodes/models/base64_text.h"

#include "client/shared/uri.h"

#include <array>
#include <cstdint>
#include <type_traits>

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

// Four characters at a time, into the result's final size: a whole subscription body (megabytes) is decoded
// here.
template<typename Char> std::optional<std::string> decode(std::basic_string_view<Char> text, Base64Padding padding)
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
    std::string out(dataLength * 3 / 4, '\0');
    char *written = out.data();
    std::size_t i = 0;
    for (; i + 4 <= dataLength; i += 4) {
        const int a = sextet(text[i]);
        const int b = sextet(text[i + 1]);
        const int c = sextet(text[i + 2]);
        const int d = sextet(text[i + 3]);
        if ((a | b | c | d) < 0) {
            return std::nullopt;
        }
        const auto group = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
        *written++ = char(group >> 16);
        *written++ = char(group >> 8);
        *written++ = char(group);
    }
    if (i < dataLength) {
        // Two or three characters left: one or two bytes, the bits below them dropped.
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int value = i + k < dataLength ? sextet(text[i + k]) : 0;
            if (value < 0) {
                return std::nullopt;
            }
            group = group << 6 | std::uint32_t(value);
        }
        *written++ = char(group >> 16);
        if (dataLength - i == 3) {
            *written++ = char(group >> 8);
        }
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

std::string encodeBase64(std::string_view bytes, bool urlSafeNoPadding)
{
    const char *alphabet = urlSafeNoPadding ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                            : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (static_cast<unsigned char>(bytes[i]) << 16)
            | (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(alphabet[(group >> 6) & 63]);
        out.push_back(alphabet[group & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        if (rest == 2) {
            out.push_back(alphabet[(group >> 6) & 63]);
        }
        if (!urlSafeNoPadding) {
            out.append(rest == 1 ? "==" : "=");
        }
    }
    return out;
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
