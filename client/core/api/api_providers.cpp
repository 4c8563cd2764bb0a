/*
 * Builds the API client and ties it to the login state. The client receives callbacks instead of
 * fixed values: requests pull the address and token through them, and an unauthorized reply flows
 * back to reset the login.
 */
#include "client/core/api/api_providers.h"

#include "client/core/api/api_host.h"
#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/features/auth/providers/auth_state.h"

#include <QCoreApplication>
#include <QSysInfo>

namespace vesk {

QString apiPlatformName()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("Linux");
#else
    // Elsewhere Qt's kernel name is used, for example "darwin" on macOS.
    return QSysInfo::kernelType();
#endif
}

const Provider<ApiClient> apiClientProvider { "apiClient",
    [](ProviderContainer &container) {
        std::shared_ptr<AuthTokenHolder> token = container.read(authTokenProvider);
        std::shared_ptr<AuthStateHolder> state = container.read(authStateProvider);
        std::shared_ptr<AppStorage> settings = container.read(appStorageProvider);

        ApiClientConfig config;
        config.baseUrl = [settings] { return makersApiBaseUrl(&settings->box()); };
        // The client builds its User-Agent once, in its constructor, so the application version
        // must be set before this provider is first read.
        config.appVersion = QCoreApplication::applicationVersion();
        config.platform = apiPlatformName();
        config.osVersion = QSysInfo::kernelVersion();

        // Weak pointers keep the callbacks from prolonging the holders' lives. Once a holder is
        // gone, the handler skips it and the token source reports no token.
        std::weak_ptr<AuthTokenHolder> weakToken = token;
        std::weak_ptr<AuthStateHolder> weakState = state;
        auto onUnauthorized = [weakToken, weakState] {
            if (auto holder = weakToken.lock()) {
                // The token is cleared before the state changes, so code reacting to loggedOut no
                // longer finds the old one.
                holder->setValue(std::nullopt);
            }
            if (auto holder = weakState.lock()) {
                holder->setValue(AuthState::loggedOut);
            }
        };
        auto tokenSource = [weakToken]() -> std::optional<QString> {
            auto holder = weakToken.lock();
            return holder ? holder->value() : std::nullopt;
        };
        return ApiClient::create(std::move(onUnauthorized), std::move(tokenSource), std::move(config));
    } };

} // namespace vesk
