#pragma once

#include <QString>

#include <algorithm>
#include <optional>

namespace vesk {

// The steps of one update task, in order; the names go into the log.
enum class UpdatePhase { starting, downloading, verifying, installing, done, failed };

inline QString updatePhaseName(UpdatePhase phase)
{
    switch (phase) {
    case UpdatePhase::starting:
        return QStringLiteral("starting");
    case UpdatePhase::downloading:
        return QStringLiteral("downloading");
    case UpdatePhase::verifying:
        return QStringLiteral("verifying");
    case UpdatePhase::installing:
        return QStringLiteral("installing");
    case UpdatePhase::done:
        return QStringLiteral("done");
    case UpdatePhase::failed:
        return QStringLiteral("failed");
    }
    return QStringLiteral("starting");
}

// Where an update task stands: bytes received of the bytes expected (0: not announced), the rate, and the
// failure's text in the failed phase.
struct UpdateProgress {
    UpdatePhase phase = UpdatePhase::starting;
    qint64 received = 0;
    qint64 total = 0;
    qint64 bytesPerSecond = 0;
    std::optional<QString> error;

    bool operator==(const UpdateProgress &) const = default;

    double fraction() const
    {
        if (total < 1) {
            return 0.0;
        }
        return std::clamp(static_cast<double>(received) / static_cast<double>(total), 0.0, 1.0);
    }
};

} // namespace vesk
