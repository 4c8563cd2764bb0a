#pragma once

// The QR library (zbar, the same on every system) behind a small seam. Internal to this folder.

#include <QImage>

#include <optional>
#include <string>

namespace vesk::detail {

// Reads a QR code from an RGB888 image: each pixel's luminance as it stands, then inverted (light
// modules on a dark ground), each thresholded by the library. The first text read, as UTF-8 (bytes that
// are not UTF-8 read as ISO 8859-1); none when no attempt reads a code. AppException when the library fails.
std::optional<std::string> readQrCode(const QImage &rgb);

} // namespace vesk::detail
