#include "client/features/nodes/services/node_qr_image.h"

#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageWriter>
#include <QTransform>

#include <qrencode.h>

#include <functional>
#include <memory>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

const QString kLink = u"trojan://secret@qr.example.com:443?sni=qr.example.com#QR%20%E8%8A%82%E7%82%B9"_s;

struct QrStyle {
    QColor dark = Qt::black;
    QColor light = Qt::white;
    int module = 6; // pixels per module
    int margin = 4; // modules of quiet zone
};

// A picture of the QR code of `bytes`, drawn by libqrencode's matrix.
QImage qrImageOfBytes(const QByteArray &bytes, const QrStyle &style = {})
{
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_M), &QRcode_free);
    EXPECT_TRUE(code);
    const int side = (code->width + 2 * style.margin) * style.module;
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(style.light);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            if ((code->data[y * code->width + x] & 1) == 0) {
                continue;
            }
            for (int dy = 0; dy < style.module; ++dy) {
                for (int dx = 0; dx < style.module; ++dx) {
                    image.setPixelColor(
                        (style.margin + x) * style.module + dx, (style.margin + y) * style.module + dy, style.dark);
                }
            }
        }
    }
    return image;
}

// A picture of the QR code of `text` in UTF-8.
QImage qrImage(const QString &text, const QrStyle &style = {})
{
    return qrImageOfBytes(text.toUtf8(), style);
}

QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(95);
    EXPECT_TRUE(writer.write(image)) << format << ": " << writer.errorString().toStdString();
    return bytes;
}

// A GIF of a black-and-white picture (Qt reads GIF but does not write it). Each LZW code is a
// literal pixel, and a clear code after every two keeps every code 3 bits wide.
QByteArray gif(const QImage &image)
{
    const auto word = [](QByteArray &out, int value) {
        out.append(static_cast<char>(value & 0xFF));
        out.append(static_cast<char>((value >> 8) & 0xFF));
    };
    QByteArray out("GIF89a");
    word(out, image.width());
    word(out, image.height());
    out.append("\x80\x00\x00", 3); // global table of two colours
    out.append("\x00\x00\x00\xFF\xFF\xFF", 6);
    out.append('\x2C');
    word(out, 0);
    word(out, 0);
    word(out, image.width());
    word(out, image.height());
    out.append('\x00');
    out.append('\x02'); // minimum code size

    QByteArray data;
    quint32 bits = 0;
    int count = 0;
    const auto emitCode = [&](int code) {
        bits |= static_cast<quint32>(code) << count;
        count += 3;
        while (count >= 8) {
            data.append(static_cast<char>(bits & 0xFF));
            bits >>= 8;
            count -= 8;
        }
    };
    constexpr int clear = 4;
    constexpr int end = 5;
    int sinceClear = 2;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (sinceClear == 2) {
                emitCode(clear);
                sinceClear = 0;
            }
            emitCode(qGray(image.pixel(x, y)) < 128 ? 0 : 1);
            ++sinceClear;
        }
    }
    emitCode(end);
    if (count > 0) {
        data.append(static_cast<char>(bits & 0xFF));
    }
    for (qsizetype i = 0; i < data.size(); i += 255) {
        const QByteArray block = data.mid(i, 255);
        out.append(static_cast<char>(block.size()));
        out.append(block);
    }
    out.append('\x00');
    out.append('\x3B');
    return out;
}

// A JPEG whose EXIF orientation tag is `orientation` (6: turn 90° clockwise to view).
QByteArray jpegWithOrientation(const QImage &stored, int orientation)
{
    const QByteArray jpeg = encoded(stored, "jpeg");
    QByteArray exif("\xFF\xE1\x00\x22"
                    "Exif\x00\x00"
                    "MM\x00\x2A\x00\x00\x00\x08"
                    "\x00\x01"
                    "\x01\x12\x00\x03\x00\x00\x00\x01\x00\x00\x00\x00"
                    "\x00\x00\x00\x00",
        36);
    exif[29] = static_cast<char>(orientation);
    return jpeg.left(2) + exif + jpeg.mid(2);
}

QString decoded(const QByteArray &bytes)
{
    return test::runTask(decodeNodeQrImage(bytes));
}

QString failureOf(const QByteArray &bytes)
{
    try {
        return u"decoded: "_s + decoded(bytes);
    } catch (const NodeQrImageException &error) {
        return nodeQrImageFailureText(error.failure());
    }
}

// One row per image format a QR picture may come in.
class NodeQrImageFormatTest : public ::testing::TestWithParam<const char *> { };

TEST_P(NodeQrImageFormatTest, ReadsTheCode)
{
    const QByteArray format(GetParam());
#ifdef Q_OS_WIN
    // The Windows build's Qt has only its built-in readers and its own JPEG and GIF plugins; the package ships
    // the same, so Windows Vesk cannot read WebP (the README says so).
    if (format == "webp") {
        GTEST_SKIP() << "the Windows build of Qt has no WebP reader";
    }
#endif
    const QImage image = qrImage(kLink);
    // Qt reads GIF but does not write it.
    EXPECT_EQ(decoded(format == "gif" ? gif(image) : encoded(image, format.constData())), kLink);
}

INSTANTIATE_TEST_SUITE_P(EveryImageFormat, NodeQrImageFormatTest, ::testing::Values("png", "jpeg", "bmp", "webp", "gif"),
    [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

TEST(NodeQrImageTest, TurnsThePictureByItsOrientationTag)
{
    // A wide picture with a dark top-left corner, stored turned a quarter anticlockwise.
    QImage upright(40, 20, QImage::Format_RGB32);
    upright.fill(Qt::white);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            upright.setPixelColor(x, y, Qt::black);
        }
    }
    const QImage stored = upright.transformed(QTransform().rotate(-90));
    ASSERT_EQ(stored.size(), QSize(20, 40));
    const QImage shown = detail::uprightImage(jpegWithOrientation(stored, 6));
    ASSERT_EQ(shown.size(), QSize(40, 20));
    EXPECT_LT(qGray(shown.pixel(2, 2)), 64);
    EXPECT_GT(qGray(shown.pixel(37, 17)), 192);

    const QImage code = qrImage(kLink);
    EXPECT_EQ(decoded(jpegWithOrientation(code.transformed(QTransform().rotate(-90)), 6)), kLink);
    EXPECT_EQ(decoded(jpegWithOrientation(code.mirrored(true, false), 2)), kLink);
}

TEST(NodeQrImageTest, InvertedAndTransparentCodes)
{
    const QrStyle inverted { Qt::white, Qt::black };
    EXPECT_EQ(decoded(encoded(qrImage(kLink, inverted), "png")), kLink);
    const QrStyle transparent { Qt::black, Qt::transparent };
    EXPECT_EQ(decoded(encoded(qrImage(kLink, transparent), "png")), kLink);
}

TEST(NodeQrImageTest, LargePicturesAreTriedSmallerFirst)
{
    QImage photo(4000, 3000, QImage::Format_RGB888);
    photo.fill(Qt::white);
    const auto candidates = detail::qrCandidates(photo);
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].size(), QSize(1600, 1200));
    EXPECT_EQ(candidates[1].size(), QSize(4000, 3000));
    EXPECT_EQ(detail::qrCandidates(QImage(1600, 900, QImage::Format_RGB888)).size(), 1u);

    // A code in a corner of a large picture still reads.
    QImage large(2400, 1800, QImage::Format_RGB32);
    large.fill(Qt::white);
    const QImage code = qrImage(kLink, { Qt::black, Qt::white, 8, 4 });
    for (int y = 0; y < code.height(); ++y) {
        for (int x = 0; x < code.width(); ++x) {
            large.setPixel(1900 - code.width() + x, 1500 - code.height() + y, code.pixel(x, y));
        }
    }
    EXPECT_EQ(decoded(encoded(large, "png")), kLink);
}

TEST(NodeQrImageTest, Failures)
{
    QImage blank(300, 200, QImage::Format_RGB32);
    blank.fill(Qt::white);
    const auto png = [](const QString &text) { return encoded(qrImage(text), "png"); };
    const std::vector<std::pair<QByteArray, QString>> cases {
        { QByteArray("not an image"), u"NodeQrImageFailure.invalidImage"_s },
        { QByteArray(), u"NodeQrImageFailure.invalidImage"_s },
        { encoded(blank, "png").left(100), u"NodeQrImageFailure.invalidImage"_s },
        { encoded(blank, "png"), u"NodeQrImageFailure.noQrCode"_s },
        { png(u"https://example.com/"_s), u"NodeQrImageFailure.invalidLink"_s },
        { png(u"http://proxy.example:8080/path"_s), u"NodeQrImageFailure.invalidLink"_s },
        { png(kLink + u"\nnot a link"_s), u"NodeQrImageFailure.invalidLink"_s },
        { png(u"just text"_s), u"NodeQrImageFailure.invalidLink"_s },
        { png(u"http://proxy.example:8080"_s), u"decoded: http://proxy.example:8080"_s },
        { png(u"  https://u:p@proxy.example:8443/ \n"_s + kLink + u"\n\n"_s),
            u"decoded: https://u:p@proxy.example:8443/ \n"_s + kLink },
    };
    for (const auto &[bytes, expected] : cases) {
        SCOPED_TRACE(expected.toStdString());
        EXPECT_EQ(failureOf(bytes), expected);
    }
    EXPECT_EQ(NodeQrImageException(NodeQrImageFailure::noQrCode).message(), u"NodeQrImageFailure.noQrCode"_s);
}

TEST(NodeQrImageTest, SeveralDecodesRunAtOnce)
{
    const QByteArray first = encoded(qrImage(kLink), "png");
    const QByteArray second = encoded(qrImage(u"socks5://h.example:1080#two"_s), "png");
    auto both = [](QByteArray a, QByteArray b) -> QCoro::Task<QString> {
        auto taskA = decodeNodeQrImage(std::move(a));
        auto taskB = decodeNodeQrImage(std::move(b));
        const QString textA = co_await std::move(taskA);
        const QString textB = co_await std::move(taskB);
        co_return textA + u'|' + textB;
    };
    EXPECT_EQ(test::runTask(both(first, second)), kLink + u"|socks5://h.example:1080#two"_s);
}

TEST(NodeQrImageTest, TextReadsAsWrittenOnEverySystem)
{
    // Letters outside ASCII in UTF-8 come back as written (no guess of another character set); bytes that are
    // no UTF-8 read as ISO 8859-1, the standard's default.
    const QString named = u"socks5://h.example:1080#香港 节点"_s;
    EXPECT_EQ(decoded(encoded(qrImage(named), "png")), named);
    EXPECT_EQ(decoded(encoded(qrImageOfBytes("socks5://h.example:1080#caf\xE9"), "png")),
        u"socks5://h.example:1080#café"_s);
}

} // namespace
} // namespace vesk
