#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

class QPainter;

namespace vesk {

// A flag view for a country code at a size: the code is trimmed and lower-cased and "uk" is read as "gb"; a
// two-letter code shows the compiled-in image ":/vesk/flags/png/<code>.png" (width = size, height = 0.75 x
// size, corners of radius 2); any other code, or a code without an image, shows a globe icon of the size's
// width and height. The code is never looked up in a country table. GUI thread only.
class CountryFlag : public QWidget {
    Q_OBJECT
public:
    CountryFlag(const QString &countryCode, qreal size, QWidget *parent = nullptr);

    // The code as looked up ("gb" for " UK ").
    static QString normalizedCode(const QString &countryCode);
    // The flag image of a code, or a null image for the globe. Cached per code.
    static QImage flagImage(const QString &countryCode);
    // Draws the flag (or the globe) for `countryCode` at `size`, its top-left corner at `topLeft`; list
    // delegates use it so that a thousand rows need no widget each. Returns the box drawn into.
    static QRectF paint(QPainter &painter, const QPointF &topLeft, const QString &countryCode, qreal size);

    void setCountryCode(const QString &countryCode);
    QString code() const { return m_code; }
    // True when the flag image is shown, false for the globe.
    bool showsImage() const { return m_showsImage; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_code;
    qreal m_size;
    bool m_showsImage = false;
};

} // namespace vesk
