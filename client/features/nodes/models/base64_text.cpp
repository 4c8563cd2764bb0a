#include "client/features/nodes/models/base64_text.h"

#include "client/shared/uri.h"

namespace vesk {
namespace {

int sextet(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+' || c == '-') {
        return 62;
    }
    if (c == '/' || c == '_') {
        return 63;
    }
    return -1;
}

} // namespace

std::optional<std::string> decodeBase64(std::string_view text, Base64Padding padding)
{
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') {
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
    // Written by index into its final size: a whole subscription body is decoded here.
    std::string out(dataLength * 3 / 4, '\0');
    std::size_t written = 0;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < dataLength; ++i) {
        const int value = sextet(text[i]);
        if (value < 0) {
            return std::nullopt;
        }
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[written++] = static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    out.resize(written);
    return out;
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
