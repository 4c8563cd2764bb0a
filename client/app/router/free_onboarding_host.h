#pragma once

#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>

namespace vesk {

class AppRouter;
class ProviderContainer;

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

// Builds the gate view around `inputs.child`. Installed by the free-subscription feature; without one the host
// shows its child as it is.
using FreeOnboardingGateFactory = std::function<QWidget *(FreeOnboardingGateInputs)>;
void setFreeOnboardingGateFactory(FreeOnboardingGateFactory factory);
// The background-refresh switch the host hands the gate (the subscription scheduler's); may be empty.
void setFreeOnboardingRefreshSwitch(std::function<void(bool)> setActive);

// The first-use host around the app's routed view ("free-onboarding-host"): gives the first-use gate the stored
// first-use state, the test for existing content, the import dialog for the user's answer, the translation of
// texts and the refresh switch. Keeps no state of its own. GUI thread only.
class FreeOnboardingHost : public QWidget {
    Q_OBJECT
public:
    FreeOnboardingHost(ProviderContainer &container, AppRouter *router, QWidget *child, QWidget *parent = nullptr);

    QWidget *child() const { return m_child; }
    // The inputs the gate was (or would be) built with.
    const FreeOnboardingGateInputs &inputs() const { return m_inputs; }

private:
    QWidget *m_child;
    FreeOnboardingGateInputs m_inputs;
};

// The inputs of the host's gate over the app's providers, for `child` shown under `navigatorHost`.
FreeOnboardingGateInputs freeOnboardingInputs(
    ProviderContainer &container, AppRouter *router, QWidget *child, QWidget *navigatorHost);

} // namespace vesk
