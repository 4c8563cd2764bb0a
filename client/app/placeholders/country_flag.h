#pragma once

#include <QString>
#include <QWidget>

namespace vesk {

// A flag view for a country code at a size: the code is trimmed and lower-cased and "uk" is read as "gb"; a
// two-letter code shows the image asset "flags/png/<code>.png" (width = size, height = 0.75 x size); any
// other code, or an image that does not load, shows a globe icon of the same size. GUI thread only.
class CountryFlag : public QWidget {
    Q_OBJECT
public:
    CountryFlag(const QString &countryCode, int size, QWidget *parent = nullptr);

    // The code as looked up ("gb" for " UK ").
    static QString normalizedCode(const QString &countryCode);

    void setCountryCode(const QString &countryCode);
    QString code() const { return m_code; }
    // True when the flag image is shown, false for the globe.
    bool showsImage() const { return !m_image.isNull(); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_code;
    int m_size;
    QPixmap m_image;
};

} // namespace vesk
