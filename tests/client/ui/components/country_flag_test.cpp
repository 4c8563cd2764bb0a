#include "client/ui/components/country_flag.h"

#include <QFile>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(CountryFlagTest, TwoLetterCodesShowTheirImageAndEverythingElseTheGlobe)
{
    EXPECT_EQ(CountryFlag::normalizedCode(QStringLiteral(" UK ")), QStringLiteral("gb"));
    EXPECT_EQ(CountryFlag::normalizedCode(QStringLiteral("Jp")), QStringLiteral("jp"));

    CountryFlag flag(QStringLiteral("UK"), 16);
    EXPECT_TRUE(flag.showsImage());
    EXPECT_EQ(flag.size(), QSize(16, 12));
    // The UK image is the gb one, not some other flag.
    EXPECT_EQ(CountryFlag::flagImage(QStringLiteral("uk")), CountryFlag::flagImage(QStringLiteral("gb")));
    flag.setCountryCode(QStringLiteral(" us "));
    EXPECT_TRUE(flag.showsImage());

    // Not two letters, a code without an image, or a code that tries to leave the folder: the globe, as tall
    // as it is wide.
    for (const QString &code : { QStringLiteral("usa"), QString(), QStringLiteral("1a"), QStringLiteral("zz"),
             QStringLiteral("../gb"), QStringLiteral("g1") }) {
        flag.setCountryCode(code);
        EXPECT_FALSE(flag.showsImage()) << code.toStdString();
        EXPECT_EQ(flag.size(), QSize(16, 16));
    }
}

TEST(CountryFlagTest, EveryCommonCodeHasAFourByThreeImage)
{
    for (const char *code : { "cn", "hk", "tw", "jp", "kr", "sg", "us", "de", "gb", "fr", "ru", "eu" }) {
        const QImage image = CountryFlag::flagImage(QString::fromLatin1(code));
        ASSERT_FALSE(image.isNull()) << code;
        EXPECT_EQ(image.width() * 3, image.height() * 4) << code;
    }
    // The painter draws the globe where there is no image, into the size's square.
    QImage canvas(40, 40, QImage::Format_ARGB32);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    EXPECT_EQ(CountryFlag::paint(painter, QPointF(2, 2), QStringLiteral("zz"), 22), QRectF(2, 2, 22, 22));
    EXPECT_EQ(CountryFlag::paint(painter, QPointF(2, 2), QStringLiteral("jp"), 20), QRectF(2, 2, 20, 15));
}

#if defined(Q_OS_LINUX)
// Qt's own image loading asks every image plugin whether it reads a file, loading them all with their
// libraries; the flags are PNGs and need none of them.
TEST(CountryFlagTest, FlagsAreReadWithoutLoadingAnImagePlugin)
{
    EXPECT_FALSE(CountryFlag::flagImage(QStringLiteral("br")).isNull());
    EXPECT_FALSE(CountryFlag::flagImage(QStringLiteral("ca")).isNull());
    QFile maps(QStringLiteral("/proc/self/maps"));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    EXPECT_FALSE(maps.readAll().contains("/imageformats/"));
}
#endif

} // namespace
} // namespace vesk
