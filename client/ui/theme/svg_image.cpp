/*
 * Renders an SVG in one pass through local objects, so calls share no state. The colour keyword is
 * replaced in the text, nanosvg parses it, stretch() fits the shapes to the pixel size, and the
 * rasteriser fills a buffer that is then premultiplied and faded. The nanosvg implementation is
 * compiled here, so a second source file defining the same macros would clash at link time.
 */
#include "client/ui/theme/svg_image.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#define NANOSVG_IMPLEMENTATION
#include <nanosvg.h>
#define NANOSVGRAST_IMPLEMENTATION
#include <nanosvgrast.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace vesk {

namespace {

struct ImageDeleter {
    void operator()(NSVGimage *image) const { nsvgDelete(image); }
};
struct RasterizerDeleter {
    void operator()(NSVGrasterizer *rasterizer) const { nsvgDeleteRasterizer(rasterizer); }
};

// Stretches the parsed drawing by `sx`, `sy` in place, so that it is rasterised at scale 1 in pixels (the
// rasteriser itself scales both axes alike). Gradients map pixels back to their own space.
void stretch(NSVGimage &image, float sx, float sy)
{
    // A stroke has one width for both axes, so it grows by the geometric mean: factors 2 and 8
    // give 4. With equal factors this is exact.
    const float strokeScale = std::sqrt(sx * sy);
    for (NSVGshape *shape = image.shapes; shape; shape = shape->next) {
        for (NSVGpath *path = shape->paths; path; path = path->next) {
            for (int i = 0; i < path->npts; ++i) {
                // Points are stored as x, y pairs, and npts counts pairs, not floats.
                path->pts[2 * i] *= sx;
                path->pts[2 * i + 1] *= sy;
            }
            path->bounds[0] *= sx;
            path->bounds[1] *= sy;
            path->bounds[2] *= sx;
            path->bounds[3] *= sy;
        }
        shape->bounds[0] *= sx;
        shape->bounds[1] *= sy;
        shape->bounds[2] *= sx;
        shape->bounds[3] *= sy;
        shape->strokeWidth *= strokeScale;
        shape->strokeDashOffset *= strokeScale;
        for (int i = 0; i < shape->strokeDashCount; ++i) {
            shape->strokeDashArray[i] *= strokeScale;
        }
        for (NSVGpaint *paint : { &shape->fill, &shape->stroke }) {
            // The gradient pointer shares a union with the plain colour, so it may be read only
            // for these two types.
            if (paint->type == NSVG_PAINT_LINEAR_GRADIENT || paint->type == NSVG_PAINT_RADIAL_GRADIENT) {
                // This matrix runs from pixels to gradient space, hence division: with sx = 2,
                // pixel x 10 must give what 5 gave before. The offsets t[4] and t[5] lie in
                // gradient space and stay.
                float *t = paint->gradient->xform;
                t[0] /= sx;
                t[1] /= sx;
                t[2] /= sy;
                t[3] /= sy;
            }
        }
    }
    image.width *= sx;
    image.height *= sy;
}

} // namespace

QImage SvgImage::render(QByteArray svg, const QSize &pixels, const QColor &currentColor)
{
    if (svg.isEmpty() || pixels.isEmpty()) {
        return {};
    }
    // HexRgb leaves the alpha out; it is applied to the finished picture below.
    svg.replace("currentColor", currentColor.name(QColor::HexRgb).toLatin1());
    // The parser writes into its (NUL-terminated) input.
    std::unique_ptr<NSVGimage, ImageDeleter> image(nsvgParse(svg.data(), "px", 96.0f));
    // Written as a negated comparison, the test rejects NaN as well as zero, either of which would
    // spoil the divisions below.
    if (!image || !image->shapes || !(image->width > 0) || !(image->height > 0)) {
        return {};
    }
    stretch(*image, float(pixels.width()) / image->width, float(pixels.height()) / image->height);
    std::unique_ptr<NSVGrasterizer, RasterizerDeleter> rasterizer(nsvgCreateRasterizer());
    // Bytes red, green, blue, alpha, not premultiplied.
    QImage drawn(pixels, QImage::Format_RGBA8888);
    if (!rasterizer || drawn.isNull()) {
        return {};
    }
    nsvgRasterize(rasterizer.get(), image.get(), 0, 0, 1.0f, drawn.bits(), drawn.width(), drawn.height(),
                  int(drawn.bytesPerLine()));
    QImage result = drawn.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // All four channels shrink by the same factor, which keeps the pixel premultiplied: at alpha
    // 128 a channel of 200 becomes 100, rounded down.
    if (currentColor.alpha() < 255) {
        const uint alpha = uint(currentColor.alpha());
        for (int y = 0; y < result.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(result.scanLine(y));
            for (int x = 0; x < result.width(); ++x) {
                const QRgb p = line[x];
                line[x] = qRgba(qRed(p) * alpha / 255, qGreen(p) * alpha / 255, qBlue(p) * alpha / 255,
                                qAlpha(p) * alpha / 255);
            }
        }
    }
    return result;
}

} // namespace vesk
