/*
 * Turns the stored state and the first-launch flag into at most one awaited write, so a failing
 * write reaches the caller.
 */
#include "client/packages/free_subscriptions/onboarding_state.h"

namespace vesk {

QCoro::Task<> initializeFreeOnboarding(std::optional<Json> stored, bool firstLaunch,
                                       std::function<QCoro::Task<>(QString)> write)
{
    // Named tasks: GCC 12 mishandles temporaries inside a co_await expression.
    if (!stored || stored->is_null()) {
        auto writing = write(firstLaunch ? kOnboardingPending : kOnboardingComplete);
        co_await std::move(writing);
        co_return;
    }
    // A pending state found on another first launch stays pending; a stored value that is not a
    // string is left alone.
    if (stored->is_string() && stored->get<std::string>() == kOnboardingPending.toStdString() && !firstLaunch) {
        auto writing = write(kOnboardingComplete);
        co_await std::move(writing);
    }
}

} // namespace vesk
