#include "client/features/dashboard/map/route_painter.h"
#include "client/features/dashboard/map/tiled_land.h"
#include "client/features/dashboard/map/world_map_canvas.h"
#include "client/ui/theme/app_theme.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>

namespace vesk {
namespace {

OutletGeoPoint at(const char *ip, const char *city, double latitude, double longitude, const char *country)
{
    return { QString::fromLatin1(ip), QString::fromUtf8(city), latitude, longitude, QString::fromLatin1(country), {} };
}

const OutletGeoPoint kShanghai = at("101.80.1.7", "Shanghai", 31.23, 121.47, "CN");
const OutletGeoPoint kHongKong = at("103.10.4.20", "Hong Kong", 22.32, 114.17, "HK");
const OutletGeoPoint kTokyo = at("45.76.10.2", "Tokyo", 35.68, 139.69, "JP");
const OutletGeoPoint kLosAngeles = at("149.28.7.9", "Los Angeles", 34.05, -118.24, "US");
const OutletGeoPoint kFrankfurt = at("95.179.2.3", "Frankfurt", 50.11, 8.68, "DE");
const OutletGeoPoint kSingapore = at("139.180.1.1", "Singapore", 1.35, 103.82, "SG");

RouteScene labelled(RouteScene scene)
{
    scene.sourceLabel = QStringLiteral("Source");
    scene.frontLabel = QStringLiteral("Front");
    scene.relayLabel = QStringLiteral("Relay");
    scene.nodeLabel = QStringLiteral("Node");
    scene.recentNodeLabel = QStringLiteral("Recent node");
    scene.exitLabel = QStringLiteral("Exit");
    return scene;
}

struct GoldenScene {
    const char *name;
    RouteScene scene;
};

std::vector<GoldenScene> goldenScenes()
{
    std::vector<GoldenScene> scenes;
    {
        RouteScene s;
        s.source = kShanghai;
        s.reveal = 1;
        scenes.push_back({ "source-only", labelled(s) });
    }
    {
        // One node whose exit is its own address, halfway through the reveal and then with the arrow moving.
        RouteScene s;
        s.source = kShanghai;
        s.node = kTokyo;
        s.egresses = { kTokyo };
        s.latestIp = kTokyo.ip;
        s.reveal = 0.45;
        scenes.push_back({ "one-node-revealing", labelled(s) });
        s.reveal = 1;
        s.flow = 0.4;
        scenes.push_back({ "one-node-flowing", labelled(s) });
    }
    {
        // Front proxy, a relaying node and its exit elsewhere.
        RouteScene s;
        s.source = kShanghai;
        s.front = kHongKong;
        s.node = kTokyo;
        s.egresses = { kLosAngeles };
        s.latestIp = kLosAngeles.ip;
        s.reveal = 1;
        s.flow = 0.8;
        scenes.push_back({ "front-and-relay", labelled(s) });
    }
    {
        // A group whose exits lie in three regions; the latest one is bright, the others muted.
        RouteScene s;
        s.source = kShanghai;
        s.node = kTokyo;
        s.egresses = { kLosAngeles, kFrankfurt, kSingapore, at("95.179.2.4", "Frankfurt", 50.12, 8.70, "DE") };
        s.latestIp = kFrankfurt.ip;
        s.reveal = 1;
        s.flow = 0.9;
        scenes.push_back({ "group-regions", labelled(s) });
        s.reveal = 0.75;
        s.flow = 0;
        scenes.push_back({ "group-regions-revealing", labelled(s) });
    }
    {
        RouteScene s;
        s.source = kShanghai;
        s.node = kTokyo;
        s.loadBalance = true;
        s.egresses = { kLosAngeles, kSingapore };
        s.latestIp = kSingapore.ip;
        s.reveal = 1;
        s.flow = 0.6;
        scenes.push_back({ "load-balance", labelled(s) });
    }
    {
        // Five exits in five nearby cities: their labels must find free places around one spot.
        RouteScene s;
        s.source = kShanghai;
        s.node = at("31.13.1.1", "Amsterdam", 52.37, 4.90, "NL");
        s.egresses = { at("31.13.2.1", "Rotterdam", 51.92, 4.48, "NL"), at("31.13.3.1", "Brussels", 50.85, 4.35, "BE"),
            at("31.13.4.1", "Antwerp", 51.22, 4.40, "BE"), at("31.13.5.1", "Utrecht", 52.09, 5.12, "NL"),
            at("31.13.6.1", "Eindhoven", 51.44, 5.47, "NL") };
        s.latestIp = QStringLiteral("31.13.3.1");
        s.reveal = 1;
        scenes.push_back({ "crowded-labels", labelled(s) });
    }
    return scenes;
}

QImage render(const RouteScene &scene)
{
    WorldMapCanvas canvas;
    canvas.setScene(scene);
    QImage image(720, 380, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    QPainter painter(&image);
    canvas.render(painter, QRectF(0, 0, image.width(), image.height()));
    painter.end();
    return image;
}

// The share of pixels whose colour moved by more than a little (anti-aliasing and rounding).
double differingShare(const QImage &a, const QImage &b)
{
    if (a.size() != b.size()) {
        return 1;
    }
    qsizetype differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) > 24 || std::abs(qGreen(p) - qGreen(q)) > 24
                || std::abs(qBlue(p) - qBlue(q)) > 24) {
                ++differing;
            }
        }
    }
    return double(differing) / double(a.width() * a.height());
}

class RoutePainterGolden : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The bundled fonts, so that labels look the same on every machine.
        AppTheme::loadFonts(qEnvironmentVariable("VESK_BIN_DIR") + QStringLiteral("/data/assets/fonts"));
    }
};

// The reference pictures of the system the test runs on: the Windows build's Qt draws text with a FreeType of its
// own, whose glyph edges and positions differ from Debian's in more pixels than the comparison lets pass.
QDir goldenFolder()
{
    QString folder = qEnvironmentVariable("VESK_SOURCE_DIR") + QStringLiteral("/tests/client/features/dashboard/map/goldens");
#ifdef Q_OS_WIN
    folder += QStringLiteral("/windows");
#endif
    return QDir(folder);
}

TEST_F(RoutePainterGolden, ScenesMatchTheirGoldenImages)
{
    const QDir goldens = goldenFolder();
    const bool update = qEnvironmentVariableIsSet("VESK_UPDATE_GOLDENS");
    for (const GoldenScene &golden : goldenScenes()) {
        const QString file = goldens.filePath(QString::fromLatin1(golden.name) + QStringLiteral(".png"));
        const QImage image = render(golden.scene).convertToFormat(QImage::Format_RGB32);
        if (update) {
            ASSERT_TRUE(image.save(file)) << file.toStdString();
            continue;
        }
        const QImage expected(file);
        ASSERT_FALSE(expected.isNull()) << "missing golden " << file.toStdString();
        EXPECT_LT(differingShare(image, expected.convertToFormat(QImage::Format_RGB32)), 0.003) << golden.name;
    }
}

TEST_F(RoutePainterGolden, RouteDrawsNothingBetweenPointsCloserThanTwelvePixels)
{
    RouteScene apart;
    apart.source = kShanghai;
    apart.node = at("101.80.1.8", "Suzhou", 31.30, 120.58, "CN"); // less than 12 px away at this size
    apart.egresses = { *apart.node };
    apart.latestIp = apart.node->ip;
    apart.reveal = 1;
    apart.flow = 0.5;
    RouteScene markersOnly = apart;
    markersOnly.flow = 0; // a segment would carry its moving arrow elsewhere at flow 0
    EXPECT_EQ(render(labelled(apart)), render(labelled(markersOnly)));
}

// The widget's first frame does not wait for the land: it comes from a pool thread a little later, looks
// as the drawn-at-once land does, and follows a resize made while it was being rendered.
TEST_F(RoutePainterGolden, WidgetLandArrivesAfterItsFirstFrameAndFollowsResizes)
{
    RouteScene scene = labelled(RouteScene {});
    scene.source = kShanghai;
    WorldMapCanvas canvas;
    canvas.setScene(scene);
    canvas.resize(720, 380);
    canvas.show();
    const QImage firstFrame = canvas.grab().toImage();
    EXPECT_FALSE(canvas.landReady()) << "the first frame drew without waiting for the land";
    ASSERT_TRUE(test::waitUntil([&] { return canvas.landReady(); }));
    const QImage withLand = canvas.grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_GT(differingShare(firstFrame.convertToFormat(QImage::Format_RGB32), withLand), 0.05);

    WorldMapCanvas drawnAtOnce;
    drawnAtOnce.setScene(scene);
    QImage expected(720, 380, QImage::Format_ARGB32_Premultiplied);
    expected.fill(canvas.palette().color(canvas.backgroundRole())); // what a grab puts behind the card's corners
    QPainter painter(&expected);
    drawnAtOnce.render(painter, QRectF(0, 0, 720, 380));
    painter.end();
    EXPECT_LT(differingShare(withLand, expected.convertToFormat(QImage::Format_RGB32)), 0.003);

    canvas.resize(600, 300);
    canvas.grab();
    canvas.resize(500, 260);
    canvas.grab();
    ASSERT_TRUE(test::waitUntil([&] { return canvas.landReady(); }));
    QTest::qWait(100);
    EXPECT_TRUE(canvas.landReady()) << "a render for an earlier size does not replace the land";
}

// Right to left a marker's label prefers the left of the marker and its lines are set flush right; the marker
// itself stands where the city is, in either direction.
TEST_F(RoutePainterGolden, RightToLeftLabelsStandLeftOfTheirMarkerFlushRight)
{
    RouteScene scene = labelled(RouteScene {});
    scene.source = kShanghai;
    scene.reveal = 1;
    const QRectF box = WorldMapCanvas::pictureBox(QRectF(0, 0, 720, 380));
    const QPoint marker = (box.topLeft() + RoutePainter::position(kShanghai, box.size())).toPoint();

    struct Ink {
        int left;
        int right;
    };
    std::map<Qt::LayoutDirection, QImage> images;
    for (const Qt::LayoutDirection direction : { Qt::LeftToRight, Qt::RightToLeft }) {
        SCOPED_TRACE(direction);
        scene.direction = direction;
        const QImage image = render(scene).convertToFormat(QImage::Format_RGB32);
        images[direction] = image;

        // The label's lines: rows of the source's green text away from the marker's own dot.
        std::vector<Ink> lines;
        bool inLine = false;
        for (int y = std::max(0, marker.y() - 60); y < std::min(image.height(), marker.y() + 60); ++y) {
            int left = image.width();
            int right = -1;
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel(image.pixel(x, y));
                const bool text
                    = pixel.green() > 100 && pixel.green() > pixel.red() + 40 && pixel.green() > pixel.blue();
                if (text && std::hypot(x - marker.x(), y - marker.y()) > 10) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            }
            if (right < 0) {
                inLine = false;
                continue;
            }
            if (!inLine) {
                lines.push_back({ left, right });
                inLine = true;
            } else {
                lines.back() = { std::min(lines.back().left, left), std::max(lines.back().right, right) };
            }
        }
        ASSERT_EQ(lines.size(), 2U) << "\"Source · Shanghai\" over its IP";
        EXPECT_GT(lines[0].right - lines[0].left, lines[1].right - lines[1].left + 20);
        if (direction == Qt::RightToLeft) {
            EXPECT_LT(lines[0].right, marker.x() - 8);
            EXPECT_LE(std::abs(lines[0].right - lines[1].right), 2);
        } else {
            EXPECT_GT(lines[0].left, marker.x() + 8);
            EXPECT_LE(std::abs(lines[0].left - lines[1].left), 2);
        }
    }
    // The marker's dot is drawn at the city in both directions.
    EXPECT_EQ(images[Qt::LeftToRight].pixel(marker), qRgb(255, 255, 255));
    EXPECT_EQ(images[Qt::LeftToRight].copy(QRect(marker - QPoint(4, 4), QSize(9, 9))),
        images[Qt::RightToLeft].copy(QRect(marker - QPoint(4, 4), QSize(9, 9))));
}

// Labels crowding around one spot take in turn the place above and then below their marker on the side
// their reader reads towards, then above and below on the other side, their backgrounds clear of each other; a
// label that finds every place taken takes its first place, over a label drawn before it.
TEST_F(RoutePainterGolden, CrowdedLabelsTakeFreePlacesInTurnAndOverlapOnlyWhenNoneIsLeft)
{
    // Source, front, a relaying node and two exit regions (other cities), all at one spot.
    const auto here = [](const char *ip, const char *city) { return at(ip, city, 50.0, 8.0, "DE"); };
    RouteScene scene;
    scene.source = here("10.0.0.1", "Mainz");
    scene.front = here("10.0.0.2", "Wiesbaden");
    scene.node = here("10.0.0.3", "Darmstadt");
    scene.egresses = { here("10.0.0.4", "Hanau"), here("10.0.0.5", "Offenbach") };
    scene.latestIp = QStringLiteral("10.0.0.4");
    scene.reveal = 1;
    const QSizeF box(720, 360);
    const QPointF spot = RoutePainter::position(*scene.source, box);
    // What a label's rounded background covers around its text.
    const auto background = [](const QRectF &text) { return text.adjusted(-4, -2, 4, 2); };

    for (const Qt::LayoutDirection direction : { Qt::LeftToRight, Qt::RightToLeft }) {
        SCOPED_TRACE(direction);
        scene.direction = direction;
        QImage image(box.toSize(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter painter(&image);
        const std::vector<QRectF> labels = RoutePainter(labelled(scene)).paint(painter, box);
        painter.end();
        ASSERT_EQ(labels.size(), 5U) << "source, front, node and the two regions";

        const bool rtl = direction == Qt::RightToLeft;
        const auto onReadingSide
            = [&](const QRectF &label) { return rtl ? label.right() < spot.x() : label.left() > spot.x(); };
        const auto onOtherSide
            = [&](const QRectF &label) { return rtl ? label.left() > spot.x() : label.right() < spot.x(); };
        const auto above = [&](const QRectF &label) { return label.center().y() < spot.y(); };
        EXPECT_TRUE(onReadingSide(labels[0]) && above(labels[0]));
        EXPECT_TRUE(onReadingSide(labels[1]) && !above(labels[1]));
        EXPECT_TRUE(onOtherSide(labels[2]) && above(labels[2]));
        EXPECT_TRUE(onOtherSide(labels[3]) && !above(labels[3]));
        for (std::size_t i = 0; i < 4; ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                EXPECT_FALSE(background(labels[i]).intersects(background(labels[j]))) << i << " over " << j;
            }
        }
        // The second region prefers the other side (regions alternate); every place is taken, so it stands
        // above on that side, over the node's label.
        EXPECT_TRUE(onOtherSide(labels[4]) && above(labels[4]));
        EXPECT_TRUE(labels[4].intersects(labels[2]));
    }
}

// A land of 4×3 tiles (the last column and row cut short): a row of sea, a row inside a continent and a
// row along a coast. The sea is not kept, the continent's full tiles share one image, and the tiles draw
// exactly as the whole image does, at a fractional position and at either pixel ratio.
TEST(TiledLandRules, KeepsNoSeaSharesSolidTilesAndDrawsAsTheWholeImage)
{
    constexpr int kTile = TiledLand::kTile;
    const QColor fill(0x1A, 0x25, 0x40);
    QImage whole(3 * kTile + 20, 2 * kTile + 12, QImage::Format_ARGB32_Premultiplied);
    whole.fill(Qt::transparent);
    {
        QPainter painter(&whole);
        painter.fillRect(QRect(0, kTile, whole.width(), whole.height() - kTile), fill);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(0x24, 0x32, 0x4F), 0.6));
        painter.setBrush(QColor(0x30, 0x40, 0x60));
        painter.drawEllipse(QRectF(5.5, 2 * kTile + 1.3, whole.width() - 11, 9.4));
    }

    for (const qreal ratio : { 1.0, 2.0 }) {
        SCOPED_TRACE(ratio);
        QImage source = whole;
        source.setDevicePixelRatio(ratio);
        const TiledLand land = TiledLand::fromImage(source, ratio);
        EXPECT_EQ(land.pixels(), whole.size());
        // Sea row: nothing. Continent row: three full tiles share one image, the short one is its own.
        // Coast row: four images of their own.
        const qsizetype fullTile = qsizetype(kTile) * kTile * 4;
        const qsizetype shortTile = qsizetype(20) * kTile * 4;
        const qsizetype coast = 3 * qsizetype(kTile) * 12 * 4 + qsizetype(20) * 12 * 4;
        EXPECT_EQ(land.keptBytes(), fullTile + shortTile + coast);

        const QPointF at(3.4, 5.6);
        QImage expected(whole.width() + 12, whole.height() + 12, QImage::Format_ARGB32_Premultiplied);
        expected.setDevicePixelRatio(ratio);
        expected.fill(Qt::black);
        QImage tiled = expected;
        {
            QPainter painter(&expected);
            painter.drawImage(at, source);
        }
        {
            QPainter painter(&tiled);
            land.draw(painter, at);
        }
        EXPECT_EQ(tiled, expected);
    }
}

TEST(RoutePainterRules, SegmentExtentAndProjection)
{
    EXPECT_EQ(outletRouteSegmentExtent(0, 0, 0.5), 0);
    EXPECT_DOUBLE_EQ(outletRouteSegmentExtent(0, 2, 0.25), 0.5);
    EXPECT_DOUBLE_EQ(outletRouteSegmentExtent(1, 2, 0.25), 0);
    EXPECT_DOUBLE_EQ(outletRouteSegmentExtent(1, 2, 0.9), 0.8);
    EXPECT_DOUBLE_EQ(outletRouteSegmentExtent(0, 2, 0.9), 1);

    const QSizeF box(720, 360);
    EXPECT_EQ(RoutePainter::position(at("1.1.1.1", "", 90, -180, ""), box), QPointF(0, 0));
    EXPECT_EQ(RoutePainter::position(at("1.1.1.1", "", -80, 180, ""), box), QPointF(720, 360));
    EXPECT_EQ(RoutePainter::position(at("1.1.1.1", "", 10, 0, ""), box), QPointF(360, 180));

    EXPECT_FALSE(outletNodeIsRelay(std::nullopt, { kTokyo }));
    EXPECT_FALSE(outletNodeIsRelay(kTokyo, { kTokyo }));
    EXPECT_TRUE(outletNodeIsRelay(kTokyo, { kTokyo, kLosAngeles }));
}

} // namespace
} // namespace vesk
