#pragma once

#include "client/app/router/app_router.h"
#include "client/core/state/provider_container.h"

#include <vector>

namespace vesk {

// The app's eleven routes in their order: "/home", "/nodes", "/policy" (asks the policy editor before it is
// left), "/node-groups", "/process-rules", "/connections", "/traffic", "/logs" (a placeholder page),
// "/deployment", "/promotion", "/settings". The container is kept for the exit hook.
std::vector<RouteDefinition> appRoutes(ProviderContainer &container);

// One router per container, starting on "/home".
extern const Provider<AppRouter> routerProvider;

} // namespace vesk
