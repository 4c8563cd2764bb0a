#pragma once

#include "client/shared/json.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace vesk {

inline const QString kOnboardingPending = QStringLiteral("pending");
inline const QString kOnboardingComplete = QStringLiteral("complete");

// The first-use state rule, run once at start before any view: with nothing stored it writes "pending" on a
// first launch and "complete" otherwise; a stored "pending" on a later start becomes "complete"; anything
// else stays. `write` stores the text under "free_onboarding_v1".
QCoro::Task<> initializeFreeOnboarding(std::optional<Json> stored, bool firstLaunch,
                                       std::function<QCoro::Task<>(QString)> write);

} // namespace vesk
