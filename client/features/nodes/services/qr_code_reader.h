#pragma once

// The QR library behind a small seam, so that its macros stay out of the rest of the folder.
// Internal to this folder.

#include <QImage>

#include <optional>
#include <string>

namespace vesk::detail {

// Reads a QR code from an RGB888 image: each pixel's luminance as it stands, then inverted (light
// modules on a dark ground), each with a local and then a global threshold. The first text read,
// as UTF-8; none when no attempt reads a code.
std::optional<std::string> readQrCode(const QImage &rgb);

} // namespace vesk::detail
