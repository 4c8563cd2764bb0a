/*
 * Converts between times and ISO-8601 text, with UTC on both sides: the formatters write it with
 * "Z" and the parser turns whatever zone it reads into it. Parsing goes in stages: a pattern
 * settles the shape, Qt's date and time classes settle the ranges, then the zone suffix decides
 * how the clock time is understood. A failure at any stage gives none.
 */
#include "client/shared/iso_time.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace vesk {

QString formatIsoUtc(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    // Rounds down, also before 1970, so that the rest stays within 0 to 999: -1 µs gives -1 ms and
    // 999 µs, where plain division would give 0 ms and -1 µs.
    const qint64 millis = micros >= 0 ? micros / 1000 : (micros - 999) / 1000;
    const int extraMicros = static_cast<int>(micros - millis * 1000);
    const QDateTime dt = QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC);
    QString text = dt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (extraMicros != 0) {
        // Padded to three digits because it continues the milliseconds: 120 ms and 5 µs give
        // ".120005".
        text += QStringLiteral("%1").arg(extraMicros, 3, 10, QLatin1Char('0'));
    }
    text += QLatin1Char('Z');
    return text;
}

QString formatIsoUtc(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

std::optional<QDateTime> parseIsoTime(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?(Z|[+-]\d{2}:?\d{2})?$)"));
    const auto match = pattern.match(text.trimmed());
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    QString fraction = match.captured(7);
    // Padding on the right keeps the decimal place: "5" becomes "500", thus 500 ms, and "123456"
    // is cut to 123.
    const int millis = fraction.isEmpty() ? 0 : (fraction + QStringLiteral("00")).left(3).toInt();
    // Seconds left out capture as empty text, which toInt() reads as 0.
    const QTime clock(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt(), millis);
    if (!date.isValid() || !clock.isValid()) {
        return std::nullopt;
    }
    const QString zone = match.captured(8);
    QDateTime result;
    if (zone.isEmpty()) {
        // A time without zone is local time, as the ISO form defines it.
        result = QDateTime(date, clock, Qt::LocalTime);
    } else if (zone == QLatin1String("Z")) {
        result = QDateTime(date, clock, Qt::UTC);
    } else {
        QString digits = zone.mid(1);
        digits.remove(QLatin1Char(':'));
        // "+05:30" and "+0530" both leave "0530": (5 * 60 + 30) * 60 = 19800 seconds.
        const int seconds = (digits.left(2).toInt() * 60 + digits.mid(2, 2).toInt()) * 60;
        result = QDateTime(date, clock, Qt::OffsetFromUTC, zone.startsWith(QLatin1Char('-')) ? -seconds : seconds);
    }
    if (!result.isValid()) {
        return std::nullopt;
    }
    return result.toUTC();
}

} // namespace vesk
