#pragma once

#include "client/core/errors/app_exception.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <QCoro/QCoroTask>

#include <vector>

namespace vesk {

// Why a picture gave no importable node links.
enum class NodeQrImageFailure {
    invalidImage, // the bytes are no readable image
    noQrCode, // no QR code could be read in it
    invalidLink, // a code was read, but its text is no acceptable list of share links
};

// "NodeQrImageFailure." followed by the member name.
QString nodeQrImageFailureText(NodeQrImageFailure failure);

// The one failure kind the decoding itself raises; its message is the failure's text form.
class NodeQrImageException : public AppException {
public:
    explicit NodeQrImageException(NodeQrImageFailure failure);
    NodeQrImageFailure failure() const noexcept { return m_failure; }

private:
    NodeQrImageFailure m_failure;
};

// Finds the QR code in a picture's file bytes (PNG, JPEG, GIF, BMP, WebP and the other formats Qt
// reads, recognised by content), checks that its text holds importable share links, and returns
// that text trimmed. The work runs on a new worker thread ("node-qr-image"), never on the caller's
// event loop; the task completes on the caller's thread. Fails with NodeQrImageException; errors of
// the image or QR library reach the caller as they are. Several calls may run at once.
QCoro::Task<QString> decodeNodeQrImage(QByteArray bytes);

namespace detail {

// The picture of the bytes turned the way its orientation tag says; a null image when the bytes
// are no readable image.
QImage uprightImage(const QByteArray &bytes);

// The decoding itself, on the calling thread (the worker's body).
QString decodeNodeQrImageNow(const QByteArray &bytes);

// The images tried for a picture, in order: a copy whose longer side is 1600 pixels when the
// picture is larger, then the picture itself (flattened on white, three 8-bit channels).
std::vector<QImage> qrCandidates(const QImage &flattened);

} // namespace detail

} // namespace vesk
