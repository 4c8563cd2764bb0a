/*
 * Shows a country's flag, or a globe where there is none, both as a widget and through a static
 * painter for list rows. Both ways normalise the code and take the image from one cache shared by
 * the whole process. The widget remembers whether an image was found, because its height depends
 * on it.
 */
#include "client/ui/components/country_flag.h"

#include "client/ui/theme/app_icons.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>

namespace vesk {

namespace {

const QColor kGlobeColor = QColor::fromRgba(0xFF718096);

} // namespace

CountryFlag::CountryFlag(const QString &countryCode, qreal size, QWidget *parent)
    : QWidget(parent)
    , m_size(size)
{
    setObjectName(QStringLiteral("country-flag"));
    setCountryCode(countryCode);
}

QString CountryFlag::normalizedCode(const QString &countryCode)
{
    const QString code = countryCode.trimmed().toLower();
    return code == QLatin1String("uk") ? QStringLiteral("gb") : code;
}

QImage CountryFlag::flagImage(const QString &countryCode)
{
    const QString code = normalizedCode(countryCode);
    // Only two letters ever name a resource, so the code cannot point anywhere else.
    static const QRegularExpression twoLetters(QStringLiteral("^[a-z]{2}$"));
    if (!twoLetters.match(code).hasMatch()) {
        return {};
    }
    static QHash<QString, QImage> cache;
    const auto found = cache.constFind(code);
    if (found != cache.constEnd()) {
        return *found;
    }
    const QImage image = AppIcons::readPng(QStringLiteral(":/vesk/flags/png/%1.png").arg(code));
    // A null image is cached too, so a code without a flag is looked up once.
    cache.insert(code, image);
    return image;
}

QRectF CountryFlag::paint(QPainter &painter, const QPointF &topLeft, const QString &countryCode, qreal size)
{
    const QImage image = flagImage(countryCode);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF box;
    if (!image.isNull()) {
        box = QRectF(topLeft, QSizeF(size, size * 0.75));
        QPainterPath clip;
        clip.addRoundedRect(box, 2, 2);
        // Intersecting keeps the clip the caller already set, such as a list's visible area.
        painter.setClipPath(clip, Qt::IntersectClip);
        painter.drawImage(box, image);
    } else {
        box = QRectF(topLeft, QSizeF(size, size));
        const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
        const QPixmap globe = AppIcons::pixmap(QStringLiteral("globe"), kGlobeColor, qRound(size), ratio);
        // The source rectangle is in the pixmap's own pixels, so the whole globe fills the box at
        // any device pixel ratio.
        painter.drawPixmap(box, globe, QRectF(QPointF(0, 0), QSizeF(globe.size())));
    }
    painter.restore();
    return box;
}

void CountryFlag::setCountryCode(const QString &countryCode)
{
    m_code = normalizedCode(countryCode);
    // Must be set before sizeHint() is called: a size of 20 gives 20 x 15 for a flag but 20 x 20
    // for the globe.
    m_showsImage = !flagImage(m_code).isNull();
    setFixedSize(sizeHint());
    update();
}

QSize CountryFlag::sizeHint() const
{
    return { qRound(m_size), m_showsImage ? qRound(m_size * 0.75) : qRound(m_size) };
}

void CountryFlag::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paint(painter, QPointF(0, 0), m_code, m_size);
}

} // namespace vesk
