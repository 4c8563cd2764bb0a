#pragma once

#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace vesk {

enum class FreeOnboardingAction { free, own, later };

using OnboardingTranslate = std::function<QString(const QString &zh, const QString &en)>;

// The first-use offer over the window of `context` ("free-onboarding-dialog"): "Get free nodes"
// ("free-onboarding-free"), "I have a subscription" ("free-onboarding-own") and "Maybe later"
// ("free-onboarding-later"). Completes with the chosen action, or none when the dialog was dismissed
// (a click beside it, Escape). Texts come from `translate`.
QCoro::Task<std::optional<FreeOnboardingAction>> showFreeOnboarding(QWidget *context, OnboardingTranslate translate);

} // namespace vesk
