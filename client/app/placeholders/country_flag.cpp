/*
 * Shows a country's flag image, or a globe glyph when there is none. Setting a code normalises it,
 * reloads the image and refits the widget, so painting only has to check whether an image is held.
 */
#include "client/app/placeholders/country_flag.h"

#include "client/app/shell/app_glyphs.h"
#include "client/app/theme/app_palette.h"
#include "client/app/window/app_assets.h"

#include <QPainter>
#include <QRegularExpression>

namespace vesk {

CountryFlag::CountryFlag(const QString &countryCode, int size, QWidget *parent)
    : QWidget(parent)
    , m_size(size)
{
    setObjectName(QStringLiteral("country-flag"));
    // No image is held yet, so this is the square size; setCountryCode() settles the final one.
    setFixedSize(sizeHint());
    setCountryCode(countryCode);
}

QString CountryFlag::normalizedCode(const QString &countryCode)
{
    const QString code = countryCode.trimmed().toLower();
    return code == QLatin1String("uk") ? QStringLiteral("gb") : code;
}

void CountryFlag::setCountryCode(const QString &countryCode)
{
    m_code = normalizedCode(countryCode);
    // Dropping the old image first makes a rejected code or a failed load end in the globe, not in
    // the previous flag.
    m_image = QPixmap();
    // Only two letters ever reach the file system, so the code cannot name another path.
    static const QRegularExpression twoLetters(QStringLiteral("^[a-z]{2}$"));
    if (twoLetters.match(m_code).hasMatch()) {
        const QString path = appAssetPath(QStringLiteral("flags/png/%1.png").arg(m_code));
        if (!path.isEmpty()) {
            m_image.load(path);
        }
    }
    setFixedSize(sizeHint());
    update();
}

QSize CountryFlag::sizeHint() const
{
    // Size 20 gives 20 x 15 with an image and 20 x 20 for the globe, so the fixed size must be set
    // again after each load.
    return { m_size, m_image.isNull() ? m_size : qRound(m_size * 0.75) };
}

void CountryFlag::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!m_image.isNull()) {
        painter.drawPixmap(rect(), m_image);
        return;
    }
    paintAppGlyph(painter, AppGlyph::globe, QRectF(rect()), AppPalette::color(AppPalette::textSecondary));
}

} // namespace vesk
