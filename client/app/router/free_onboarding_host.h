#pragma once

#include "client/features/onboarding/ui/free_onboarding_gate_inputs.h"

#include <QWidget>

#include <functional>

namespace vesk {

class AppRouter;
class ProviderContainer;

// The gate the host builds around its child from now on; empty: the child is shown as it is.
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
