#pragma once

#include "client/core/state/notifier.h"
#include "client/core/state/provider.h"

#include <QString>

#include <memory>
#include <optional>

namespace vesk {

// The login state as the makers' API client sees it. The app has no sign-in: the state only ever moves
// from unknown to loggedOut, when the API says the session is not (or no longer) valid.
enum class AuthState { unknown, loggedOut };

QString authStateKey(AuthState state);

// The bearer token for the makers' API; none (the app never sets one) sends no Authorization header.
using AuthTokenHolder = ValueNotifier<std::optional<QString>>;
using AuthStateHolder = ValueNotifier<AuthState>;

inline const Provider<AuthTokenHolder> authTokenProvider { "authToken",
    [](ProviderContainer &) { return std::make_shared<AuthTokenHolder>(std::nullopt); } };

inline const Provider<AuthStateHolder> authStateProvider { "authState",
    [](ProviderContainer &) { return std::make_shared<AuthStateHolder>(AuthState::unknown); } };

} // namespace vesk
