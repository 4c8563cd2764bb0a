#include "client/features/nodes/services/qr_code_reader.h"

#include "client/core/errors/app_exception.h"

#include <zbar.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vesk::detail {
namespace {

// In C++ the library's C interface lives in its namespace.
using namespace zbar;

struct ScannerDeleter {
    void operator()(zbar_image_scanner_t *scanner) const { zbar_image_scanner_destroy(scanner); }
};
struct ImageDeleter {
    void operator()(zbar_image_t *image) const { zbar_image_destroy(image); }
};

bool isUtf8(const std::string &bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        int follow = 0;
        std::uint32_t point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            follow = 1;
            point = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            follow = 2;
            point = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            follow = 3;
            point = lead & 0x07;
        } else {
            return false;
        }
        if (i + std::size_t(follow) >= bytes.size()) {
            return false;
        }
        for (int k = 1; k <= follow; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            point = (point << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and points past Unicode are no text.
        static constexpr std::uint32_t kLeast[] = { 0, 0x80, 0x800, 0x10000 };
        if (point < kLeast[follow] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        i += std::size_t(follow) + 1;
    }
    return true;
}

// The code's bytes as UTF-8: as they are when they read as UTF-8, otherwise as ISO 8859-1 (the QR standard's
// default for byte data). Done here rather than by the library's character-set guess, so that every system
// reads the same text.
std::string asUtf8(std::string bytes)
{
    if (isUtf8(bytes)) {
        return bytes;
    }
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text.push_back(c);
        } else {
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

std::optional<std::string> readLuminance(const std::vector<std::uint8_t> &luminance, int width, int height)
{
    std::unique_ptr<zbar_image_scanner_t, ScannerDeleter> scanner(zbar_image_scanner_create());
    std::unique_ptr<zbar_image_t, ImageDeleter> image(zbar_image_create());
    if (!scanner || !image) {
        throw AppException(QStringLiteral("The QR reader could not start"));
    }
    // QR codes only, their bytes as they are (no character-set conversion).
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
    zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image.get(), unsigned(width), unsigned(height));
    // Borrowed: the image gives the buffer back to nobody (no cleanup handler).
    zbar_image_set_data(image.get(), luminance.data(), luminance.size(), nullptr);
    const int found = zbar_scan_image(scanner.get(), image.get());
    if (found < 0) {
        throw AppException(QStringLiteral("The QR reader failed"));
    }
    // Codes not found, or found with checksum or format errors, give no symbol: the next attempt follows.
    for (const zbar_symbol_t *symbol = zbar_image_first_symbol(image.get()); symbol;
         symbol = zbar_symbol_next(symbol)) {
        if (zbar_symbol_get_type(symbol) != ZBAR_QRCODE) {
            continue;
        }
        const char *data = zbar_symbol_get_data(symbol);
        return asUtf8(std::string(data ? data : "", data ? zbar_symbol_get_data_length(symbol) : 0));
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> readQrCode(const QImage &rgb)
{
    const int width = rgb.width();
    const int height = rgb.height();
    if (width <= 0 || height <= 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> luminance(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const uchar *row = rgb.constScanLine(y);
        std::uint8_t *out = luminance.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int x = 0; x < width; ++x) {
            // Rec. 601 weights in 1024ths, rounded.
            out[x] = static_cast<std::uint8_t>(
                (306 * row[3 * x] + 601 * row[3 * x + 1] + 117 * row[3 * x + 2] + 0x200) >> 10);
        }
    }
    if (auto text = readLuminance(luminance, width, height)) {
        return text;
    }
    for (auto &value : luminance) {
        value = static_cast<std::uint8_t>(255 - value);
    }
    return readLuminance(luminance, width, height);
}

} // namespace vesk::detail
