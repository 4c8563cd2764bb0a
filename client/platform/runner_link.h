#pragma once

#include "client/core/errors/app_exception.h"
#include "client/core/state/provider.h"
#include "engine/binary_messenger.h"

#include <memory>

namespace vesk {

// The app's end of the method channels to the runner. Start-up puts the engine host's messenger in place
// with ProviderContainer::overrideWith (tests put an in-memory messenger's app end there); reading it
// before that is a StateError. The messenger outlives the container.
inline const Provider<BinaryMessenger> runnerMessengerProvider { "runnerMessenger",
    [](ProviderContainer &) -> std::shared_ptr<BinaryMessenger> {
        throw StateError(QStringLiteral("The link to the runner has not been set up"));
    } };

// A shared pointer that does not own `messenger`, for overrideWith.
inline std::shared_ptr<BinaryMessenger> borrowMessenger(BinaryMessenger &messenger)
{
    return std::shared_ptr<BinaryMessenger>(&messenger, [](BinaryMessenger *) {});
}

} // namespace vesk
