#pragma once

#include "client/features/onboarding/ui/free_onboarding_gate_inputs.h"

namespace vesk {

// The first-use gate around the app's pages; the app installs it with setFreeOnboardingGateFactory.
QWidget *makeFreeOnboardingGate(FreeOnboardingGateInputs inputs);

// Puts the free-subscription panel into the import dialog's free tab. The app calls it as it builds itself.
void installFreeSubscriptionPanel();

} // namespace vesk
