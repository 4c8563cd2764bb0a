#pragma once

#include "client/shared/json.h"

#include <QString>
#include <QtGlobal>

namespace vesk {

// One sample of the core's live traffic stream: bytes per second up and down.
struct TrafficStats {
    qint64 up = 0;
    qint64 down = 0;

    // The value shown while no core runs.
    static TrafficStats zero() { return {}; }

    // "up" and "down" of one stream line: numbers (a fraction is cut toward zero), 0 when absent or null.
    // A present value that is not a number is a TypeError.
    static TrafficStats fromJson(const Json &json);

    // "<size>/s", e.g. "1.5 KB/s".
    static QString formatRate(qint64 bytesPerSecond);
    // Size text in units of 1024: "512 B", "1.5 KB", "3.2 MB", "1.25 GB".
    static QString formatBytes(qint64 bytes);

    friend bool operator==(const TrafficStats &, const TrafficStats &) = default;
};

} // namespace vesk
