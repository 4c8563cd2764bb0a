#pragma once

#include "client/core/state/provider.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace vesk {

// The operating system's proxy setting as the app drives it.
class SystemProxy {
public:
    virtual ~SystemProxy() = default;
    // At start: undoes a system proxy that a crashed run left pointing at the app.
    virtual QCoro::Task<> recoverStaleProxy() = 0;
    // Restores the proxy setting the app replaced, when the app's own setting is still in place.
    virtual QCoro::Task<> disable() = 0;
};

// Until the platform's proxy service is wired in, the app never changes the system proxy, so there is
// nothing to recover or restore.
class InactiveSystemProxy final : public SystemProxy {
public:
    QCoro::Task<> recoverStaleProxy() override { co_return; }
    QCoro::Task<> disable() override { co_return; }
};

inline const Provider<SystemProxy> systemProxyProvider{
    "systemProxy", [](ProviderContainer &) -> std::shared_ptr<SystemProxy> {
        return std::make_shared<InactiveSystemProxy>();
    }};

} // namespace vesk
