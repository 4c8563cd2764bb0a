#pragma once

#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

namespace vesk {

using QrModules = std::vector<std::vector<bool>>;

// How much of a code may be damaged and still read; a lower level fits longer texts.
enum class QrErrorLevel { low, medium };

// The QR modules of `text` (UTF-8 bytes, byte mode, the smallest version), row by row; none when the text
// does not fit version 40 or cannot be encoded.
std::optional<QrModules> qrModules(const QString &text, QrErrorLevel level);

// A 300 x 300 white square with the code inside a quiet margin, or, when the text has no code, a note that
// the link is too long.
class QrCodeView : public QWidget {
    Q_OBJECT
public:
    QrCodeView(const QString &text, QrErrorLevel level, int margin, QWidget *parent = nullptr);
    bool hasCode() const { return m_modules.has_value(); }
    QSize sizeHint() const override { return { 300, 300 }; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::optional<QrModules> m_modules;
    int m_margin;
};

} // namespace vesk
