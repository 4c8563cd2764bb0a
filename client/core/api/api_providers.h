#pragma once

#include "client/core/api/api_client.h"
#include "client/core/state/provider.h"

#include <QLatin1String>
#include <QString>

namespace vesk {

// Settings key of the makers' API base address (text, e.g. "https://api.example.com/api"). No address
// is built in: until it is set, every API request fails with a clear message.
inline constexpr QLatin1String kApiBaseUrlSetting { "api_base_url" };

// The platform name the User-Agent carries.
QString apiPlatformName();

// The one ApiClient of the scope: its token source reads authTokenProvider, and its unauthorized
// handler clears the token and sets authStateProvider to loggedOut. The base address is read from the
// settings at every request.
extern const Provider<ApiClient> apiClientProvider;

} // namespace vesk
