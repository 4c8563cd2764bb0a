/*
 * Encodes a text with libqrencode and paints the result as black squares on white. The constructor
 * encodes once and keeps the modules, so repaints only read them, and a text that could not be
 * encoded shows the note for as long as the widget lives.
 */
#include "client/ui/components/qr_code_view.h"

#include "client/ui/components/desktop_locale_scope.h"

#include <QPainter>

#include <qrencode.h>

namespace vesk {

std::optional<QrModules> qrModules(const QString &text, QrErrorLevel level)
{
    const QByteArray bytes = text.toUtf8();
    // Version 0 asks the library for the smallest version that fits. A null result means there is
    // no code; any other result is owned here until QRcode_free.
    QRcode *code = QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char *>(bytes.constData()), 0,
        level == QrErrorLevel::low ? QR_ECLEVEL_L : QR_ECLEVEL_M);
    if (!code) {
        return std::nullopt;
    }
    QrModules rows(std::size_t(code->width), std::vector<bool>(std::size_t(code->width)));
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Only the lowest bit says whether a module is black; the other bits hold the
            // library's own marks.
            rows[std::size_t(y)][std::size_t(x)] = (code->data[y * code->width + x] & 1) != 0;
        }
    }
    QRcode_free(code);
    return rows;
}

QrCodeView::QrCodeView(const QString &text, QrErrorLevel level, int margin, QWidget *parent)
    : QWidget(parent)
    , m_modules(qrModules(text, level))
    , m_margin(margin)
{
    setFixedSize(300, 300);
}

void QrCodeView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    const QRectF inner = QRectF(rect()).adjusted(m_margin, m_margin, -m_margin, -m_margin);
    if (!m_modules) {
        painter.setPen(Qt::black);
        painter.drawText(inner.adjusted(16, 16, -16, -16), Qt::AlignCenter | Qt::TextWordWrap,
            vesk::tr(this, QStringLiteral("Link too long for a QR code. Copy the link instead."),
                QStringLiteral("链接过长，无法生成二维码，请复制链接。")));
        return;
    }
    const int count = int(m_modules->size());
    // The size is fractional: with a margin of 10 and 25 modules a side, 280 / 25 is 11.2 px, and
    // column 3 starts at 10 + 33.6 = 43.6.
    const qreal module = inner.width() / count;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    for (int y = 0; y < count; ++y) {
        for (int x = 0; x < count; ++x) {
            if ((*m_modules)[std::size_t(y)][std::size_t(x)]) {
                painter.drawRect(QRectF(inner.left() + x * module, inner.top() + y * module, module, module));
            }
        }
    }
}

} // namespace vesk
