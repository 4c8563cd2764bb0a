#include "client/packages/free_subscriptions/onboarding_state.h"

namespace vesk {

QCoro::Task<> initializeFreeOnboarding(std::optional<Json> stored, bool firstLaunch,
                                       std::function<QCoro::Task<>(QString)> write)
{
    if (!stored || stored->is_null()) {
        co_await write(firstLaunch ? kOnboardingPending : kOnboardingComplete);
        co_return;
    }
    if (stored->is_string() && stored->get<std::string>() == kOnboardingPending.toStdString() && !firstLaunch) {
        co_await write(kOnboardingComplete);
    }
}

} // namespace vesk
