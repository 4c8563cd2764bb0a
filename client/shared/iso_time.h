#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>

namespace vesk {

// UTC time as ISO-8601 with milliseconds, microseconds only when they are not zero, and "Z":
// 2026-03-01T08:05:09.120Z or 2026-03-01T08:05:09.120450Z.
QString formatIsoUtc(std::chrono::system_clock::time_point time);
QString formatIsoUtc(const QDateTime &time);

// Parses an ISO-8601 time with an optional fraction (up to microseconds) and zone; none when it
// does not parse. Fractions beyond milliseconds are dropped (QDateTime keeps milliseconds).
std::optional<QDateTime> parseIsoTime(const QString &text);

} // namespace vesk
