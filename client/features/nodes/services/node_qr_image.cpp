/*
 * Turns the bytes of a picture into the share link text held in its QR code. The coroutine at the
 * end hands the bytes to a worker thread, which decodes the picture, flattens it on white and
 * scans one or two sizes of it until a code is read. The text must then pass the link parser and a
 * stricter rule for HTTP proxies. Results and exceptions travel back through one shared promise,
 * so a failure on the worker is thrown where the caller awaits.
 */
#include "client/features/nodes/services/node_qr_image.h"

#include "client/features/nodes/services/node_link_parser.h"
#include "client/features/nodes/services/qr_code_reader.h"
#include "client/shared/json.h"
#include "client/shared/uri.h"

#include <QBuffer>
#include <QFuture>
#include <QImageReader>
#include <QPromise>
#include <QThread>

#include <QCoro/QCoroFuture>

#include <cmath>
#include <memory>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

constexpr int kFirstTrySide = 1600;

// Three 8-bit channels on white: transparent areas become white.
QImage flattenedOnWhite(const QImage &image)
{
    // One known pixel layout whatever the source format, so the rows can be read as QRgb.
    const QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage flat(source.size(), QImage::Format_RGB888);
    for (int y = 0; y < source.height(); ++y) {
        const auto *in = reinterpret_cast<const QRgb *>(source.constScanLine(y));
        uchar *out = flat.scanLine(y);
        for (int x = 0; x < source.width(); ++x) {
            const QRgb pixel = in[x];
            // Premultiplied colour over white: c + 255 × (1 − alpha).
            const int rest = 255 - qAlpha(pixel);
            // A premultiplied channel is at most its alpha, so the sum stays within 255:
            // half-transparent black (0, alpha 128) gives 127, a fully transparent pixel 255.
            out[3 * x] = static_cast<uchar>(qRed(pixel) + rest);
            out[3 * x + 1] = static_cast<uchar>(qGreen(pixel) + rest);
            out[3 * x + 2] = static_cast<uchar>(qBlue(pixel) + rest);
        }
    }
    return flat;
}

// An HTTP or HTTPS proxy in a code needs its port spelled out and no path: a plain web address
// is no proxy.
void checkHttpProxyLinks(const std::vector<ParsedNodeLink> &links)
{
    for (const auto &summary : links) {
        const auto parsed = parseUri(toUtf8(summary.link));
        if (!parsed.uri) {
            continue;
        }
        const Uri &uri = *parsed.uri;
        QString scheme = fromUtf8(uri.scheme).toLower();
        if (scheme != u"http" && scheme != u"https") {
            continue;
        }
        if (!uri.port || !(uri.path.empty() || uri.path == "/")) {
            throw NodeLinkParseException(u"HTTP proxy QR requires a host and explicit port"_s);
        }
    }
}

} // namespace

QString nodeQrImageFailureText(NodeQrImageFailure failure)
{
    switch (failure) {
    case NodeQrImageFailure::invalidImage:
        return u"NodeQrImageFailure.invalidImage"_s;
    case NodeQrImageFailure::noQrCode:
        return u"NodeQrImageFailure.noQrCode"_s;
    case NodeQrImageFailure::invalidLink:
        return u"NodeQrImageFailure.invalidLink"_s;
    }
    return {};
}

NodeQrImageException::NodeQrImageException(NodeQrImageFailure failure)
    : AppException(nodeQrImageFailureText(failure))
    , m_failure(failure)
{ }

namespace detail {

QImage uprightImage(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    // The orientation tag turns the pixels the way the picture is meant to be seen.
    reader.setAutoTransform(true);
    return reader.read();
}

std::vector<QImage> qrCandidates(const QImage &flattened)
{
    std::vector<QImage> candidates;
    const int longer = std::max(flattened.width(), flattened.height());
    if (longer > kFirstTrySide) {
        const double scale = static_cast<double>(kFirstTrySide) / longer;
        // A 4000 × 3000 picture scales by 0.4 to 1600 × 1200. The floor of 1 matters for extreme
        // strips: 10000 × 2 would round to a height of 0, an empty image.
        const int width = std::max(1, static_cast<int>(std::lround(flattened.width() * scale)));
        const int height = std::max(1, static_cast<int>(std::lround(flattened.height() * scale)));
        candidates.push_back(flattened.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                 .convertToFormat(QImage::Format_RGB888));
    }
    // Full size comes last: it costs more to scan, but keeps fine modules that shrinking may blur.
    candidates.push_back(flattened);
    return candidates;
}

QString decodeNodeQrImageNow(const QByteArray &bytes)
{
    const QImage image = uprightImage(bytes);
    if (image.isNull()) {
        throw NodeQrImageException(NodeQrImageFailure::invalidImage);
    }
    std::optional<std::string> text;
    for (const QImage &candidate : qrCandidates(flattenedOnWhite(image))) {
        text = readQrCode(candidate);
        if (text) {
            break;
        }
    }
    if (!text) {
        throw NodeQrImageException(NodeQrImageFailure::noQrCode);
    }
    const QString trimmed = fromUtf8(*text).trimmed();
    try {
        checkHttpProxyLinks(NodeLinkParser::parseImport(trimmed));
    } catch (const NodeLinkParseException &) {
        // Covers the parser's refusal and the HTTP proxy check alike; other exception types pass
        // through unchanged.
        throw NodeQrImageException(NodeQrImageFailure::invalidLink);
    }
    return trimmed;
}

} // namespace detail

QCoro::Task<QString> decodeNodeQrImage(QByteArray bytes)
{
    // The promise is shared with the worker, which may outlive this coroutine.
    auto promise = std::make_shared<QPromise<QString>>();
    QFuture<QString> future = promise->future();
    promise->start();
    // The lambda owns the bytes and a share of the promise, so it needs nothing from the
    // coroutine's frame.
    QThread *worker = QThread::create([promise, bytes = std::move(bytes)] {
        try {
            promise->addResult(detail::decodeNodeQrImageNow(bytes));
        } catch (...) {
            // An exception leaving a thread's function would end the program; stored here, it is
            // rethrown by the co_await.
            promise->setException(std::current_exception());
        }
        // Needed after success and failure alike, since the awaiting coroutine resumes only once
        // the future is finished.
        promise->finish();
    });
    worker->setObjectName(u"node-qr-image"_s);
    // The thread object belongs to the calling thread, so its deletion waits for that thread's
    // event loop and the pointer stays valid for the checks below.
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
    if (!worker->isRunning() && !worker->isFinished()) {
        // The system refused a new thread; the worker's body never ran.
        worker->deleteLater();
        throw StateError(u"Could not start a worker to read the QR image"_s);
    }
    QString text = co_await future;
    co_return text;
}

} // namespace vesk
