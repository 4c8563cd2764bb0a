#pragma once

#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>

namespace vesk {

// What the first-use gate is given by its host: the view it wraps and every decision and action of this app.
struct FreeOnboardingGateInputs {
    QWidget *child = nullptr; // the routed pages; the gate takes ownership
    QWidget *navigatorHost = nullptr; // the view above all pages on which the gate opens its dialog
    std::function<bool()> isPending; // synchronous: "free_onboarding_v1" holds "pending"
    std::function<QCoro::Task<>()> markComplete; // writes "complete"
    std::function<QCoro::Task<bool>()> hasExistingData; // nodes, groups or subscriptions exist
    std::function<bool()> canOfferFree; // the build can deliver free subscriptions; empty: it can
    std::function<QCoro::Task<>(bool free)> onChoice; // opens the import dialog on the chosen tab
    std::function<QString(const QString &zh, const QString &en)> translate; // the app's active language
    std::function<void(bool)> setRefreshActive; // background subscription refresh; may be empty
};

// Builds the gate view around `inputs.child`. The app installs the free-subscription feature's gate with its
// first-use host; without one the host shows its child as it is.
using FreeOnboardingGateFactory = std::function<QWidget *(FreeOnboardingGateInputs)>;

} // namespace vesk
