/*
 * Checks how SVG text becomes an image and how a named glyph becomes a pixmap, by reading single
 * pixels of the result. drawing() wraps shapes in an svg element and SvgImage::render() scales
 * that to the requested size. The last test goes through AppIcons instead and scans the whole
 * pixmap.
 */
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/svg_image.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// `size` is raw attribute text for the svg element, so a caller can pass a viewBox along with
// width and height.
QByteArray drawing(const char *body, const char *size = R"s(width="10" height="10")s")
{
    return QByteArray(R"s(<svg xmlns="http://www.w3.org/2000/svg" )s") + size + ">" + body + "</svg>";
}

TEST(SvgImage, StretchesTheDrawingToTheSizeAndPaintsCurrentColor)
{
    // The left half of a square, drawn twice as wide as high.
    const QImage image = SvgImage::render(
        drawing(R"s(<rect x="0" y="0" width="5" height="10" fill="currentColor"/>)s"), QSize(40, 20), QColor(0x2080F0));
    ASSERT_EQ(image.size(), QSize(40, 20));
    EXPECT_EQ(image.pixel(5, 10), qRgba(0x20, 0x80, 0xF0, 0xFF));
    // Ten units become 40 pixels across, so the rectangle's 5 units end at x = 20: column 19 is
    // the last filled one.
    EXPECT_EQ(image.pixel(19, 2), qRgba(0x20, 0x80, 0xF0, 0xFF));
    EXPECT_EQ(qAlpha(image.pixel(21, 10)), 0);
    EXPECT_EQ(qAlpha(image.pixel(39, 19)), 0);
}

TEST(SvgImage, ViewBoxAndPercentGradientFollowTheSvgRules)
{
    // A viewBox scales to the drawing's size; a gradient of the box runs from its first stop to its last.
    const QImage image = SvgImage::render(
        drawing(R"s(<defs><linearGradient id="g" x1="0%" y1="0%" x2="100%" y2="0%">)s"
                R"s(<stop offset="0" stop-color="#000000"/><stop offset="1" stop-color="#FF0000"/></linearGradient>)s"
                R"s(</defs><rect x="0" y="0" width="100" height="100" fill="url(#g)"/>)s",
            R"s(width="100" height="100" viewBox="0 0 100 100")s"),
        QSize(64, 64));
    ASSERT_FALSE(image.isNull());
    // Measured at pixel centres, the expected red is 255 * 1.5 / 64, about 6, here, about 249 at
    // column 62 and about 130 at column 32.
    EXPECT_LT(qRed(image.pixel(1, 32)), 0x20);
    EXPECT_GT(qRed(image.pixel(62, 32)), 0xE0);
    const int middle = qRed(image.pixel(32, 32));
    EXPECT_GT(middle, 0x60);
    EXPECT_LT(middle, 0xA0);
}

TEST(SvgImage, TheColoursAlphaIsTheOpacityOfTheWholeDrawing)
{
    // Two overlapping strokes at half opacity: the overlap is as light as either alone, as Qt's layer opacity.
    const QImage image = SvgImage::render(
        drawing(R"s(<rect x="0" y="0" width="6" height="10" fill="currentColor"/>)s"
                R"s(<rect x="4" y="0" width="6" height="10" fill="currentColor"/>)s"),
        QSize(10, 10), QColor(255, 255, 255, 128));
    ASSERT_FALSE(image.isNull());
    // For this format pixel() returns the stored value, so the red read below is 128 and not 255.
    EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_NEAR(qAlpha(image.pixel(1, 5)), 128, 1);
    // Column 5 lies in the overlap, x from 4 to 6. Blending each rectangle on its own at alpha 128
    // would give about 192 here.
    EXPECT_NEAR(qAlpha(image.pixel(5, 5)), 128, 1);
    EXPECT_NEAR(qRed(image.pixel(5, 5)), 128, 1); // premultiplied
}

TEST(SvgImage, NoDrawingGivesANullImage)
{
    const QByteArray square = drawing(R"s(<rect width="10" height="10"/>)s");
    EXPECT_TRUE(SvgImage::render(QByteArray(), QSize(8, 8)).isNull());
    EXPECT_TRUE(SvgImage::render("not a drawing", QSize(8, 8)).isNull());
    EXPECT_TRUE(SvgImage::render(drawing(""), QSize(8, 8)).isNull());
    EXPECT_TRUE(SvgImage::render(square, QSize(0, 8)).isNull());
    // The same square renders at a real size, so the null image above comes from the zero width.
    EXPECT_FALSE(SvgImage::render(square, QSize(8, 8)).isNull());
}

TEST(AppIcons, AGlyphIsDrawnInItsColourAtThePixelRatio)
{
    ASSERT_TRUE(AppIcons::has(QStringLiteral("check")));
    const QPixmap pixmap = AppIcons::pixmap(QStringLiteral("check"), QColor(0xFF3040), 16, 2.0);
    ASSERT_FALSE(pixmap.isNull());
    EXPECT_EQ(pixmap.size(), QSize(32, 32));
    EXPECT_EQ(pixmap.devicePixelRatio(), 2.0);
    const QImage image = pixmap.toImage();
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (qAlpha(pixel) == 255) {
                ++opaque;
                EXPECT_EQ(pixel, qRgb(0xFF, 0x30, 0x40));
            }
        }
    }
    // The loop compares nothing when no pixel is opaque, so without this count a blank pixmap
    // would pass.
    EXPECT_GT(opaque, 20); // the stroke, not only its antialiased edge
    EXPECT_TRUE(AppIcons::pixmap(QStringLiteral("no-such-glyph"), Qt::white, 16).isNull());
}

} // namespace
} // namespace vesk
