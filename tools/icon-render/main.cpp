// Renders Vesk's icon drawing (an SVG) into the files the programs use: "icon.png" (512 pixels) for the window,
// the tray and the title bar, the same drawn at the smaller sizes the app asks for ("icon-16.png", "icon-32.png",
// "icon-64.png", "icon-256.png", so the start decodes a small image instead of scaling the large one), and
// "vesk-rounded.ico" (PNG-compressed images of 16 to 256 pixels) for the Windows runner's icon group, its
// relaunch entry and the pinned-shortcut repair. Build-time tool:
//   vesk-icon-render <drawing.svg> <output folder>

#include "client/ui/theme/svg_image.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QSaveFile>

#include <cstdio>
#include <vector>

namespace {

QImage render(const QByteArray &drawing, int size)
{
    return vesk::SvgImage::render(drawing, QSize(size, size));
}

QByteArray pngOf(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void putU16(QByteArray &out, int value)
{
    out.append(static_cast<char>(value & 0xFF));
    out.append(static_cast<char>((value >> 8) & 0xFF));
}

void putU32(QByteArray &out, qint64 value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        out.append(static_cast<char>((value >> shift) & 0xFF));
    }
}

// An icon file whose images are PNG data (read by every Windows version since Vista).
QByteArray icoOf(const std::vector<std::pair<int, QByteArray>> &images)
{
    QByteArray out;
    putU16(out, 0); // reserved
    putU16(out, 1); // icon
    putU16(out, static_cast<int>(images.size()));
    qint64 offset = 6 + 16 * static_cast<qint64>(images.size());
    for (const auto &[size, png] : images) {
        out.append(static_cast<char>(size >= 256 ? 0 : size)); // 0 stands for 256
        out.append(static_cast<char>(size >= 256 ? 0 : size));
        out.append('\0'); // no palette
        out.append('\0');
        putU16(out, 1); // planes
        putU16(out, 32); // bits per pixel
        putU32(out, png.size());
        putU32(out, offset);
        offset += png.size();
    }
    for (const auto &entry : images) {
        out.append(entry.second);
    }
    return out;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: vesk-icon-render <drawing.svg> <output folder>\n");
        return 2;
    }
    QFile source(QString::fromLocal8Bit(argv[1]));
    const QByteArray drawing = source.open(QIODevice::ReadOnly) ? source.readAll() : QByteArray();
    if (render(drawing, 16).isNull()) {
        std::fprintf(stderr, "vesk-icon-render: %s is not a drawing\n", argv[1]);
        return 1;
    }
    const QDir folder(QString::fromLocal8Bit(argv[2]));
    if (!QDir().mkpath(folder.path())) {
        std::fprintf(stderr, "vesk-icon-render: cannot create %s\n", argv[2]);
        return 1;
    }
    std::vector<std::pair<int, QByteArray>> images;
    for (const int size : { 16, 20, 24, 32, 40, 48, 64, 128, 256 }) {
        images.emplace_back(size, pngOf(render(drawing, size)));
    }
    bool written = writeFile(folder.filePath(QStringLiteral("icon.png")), pngOf(render(drawing, 512)))
        && writeFile(folder.filePath(QStringLiteral("vesk-rounded.ico")), icoOf(images));
    // The sizes the app asks for (16 and 32 logical pixels, and 256 for the window, at ratios 1 and 2) are among
    // the icon group's images; 512 is "icon.png" itself.
    for (const auto &[size, png] : images) {
        if (size == 16 || size == 32 || size == 64 || size == 256) {
            written = written && writeFile(folder.filePath(QStringLiteral("icon-%1.png").arg(size)), png);
        }
    }
    if (!written) {
        std::fprintf(stderr, "vesk-icon-render: cannot write into %s\n", argv[2]);
        return 1;
    }
    return 0;
}
