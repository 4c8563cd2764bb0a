#include "client/features/nodes/services/qr_code_reader.h"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>
// The library's error helpers are macros named like our error types.
#undef FormatError
#undef ChecksumError
#undef UnsupportedError

#include <cstdint>
#include <vector>

namespace vesk::detail {
namespace {

std::optional<std::string> readLuminance(const std::vector<std::uint8_t> &luminance, int width, int height)
{
    for (const auto binarizer : { ZXing::Binarizer::LocalAverage, ZXing::Binarizer::GlobalHistogram }) {
        ZXing::DecodeHints hints;
        hints.setFormats(ZXing::BarcodeFormat::QRCode);
        hints.setTryHarder(true);
        hints.setBinarizer(binarizer);
        const ZXing::ImageView view(luminance.data(), width, height, ZXing::ImageFormat::Lum);
        // Codes not found, or found with checksum or format errors, are left out of the result:
        // the next attempt follows.
        const ZXing::Result result = ZXing::ReadBarcode(view, hints);
        if (result.isValid()) {
            return result.text();
        }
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
            out[x] = ZXing::RGBToLum(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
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
