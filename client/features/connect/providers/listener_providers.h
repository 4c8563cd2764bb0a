#pragma once

#include "client/core/async/generation.h"
#include "client/core/async/shared_future.h"
#include "client/core/mihomo/listener/lan_proxy_address.h"
#include "client/core/mihomo/listener/proxy_listener_settings.h"
#include "client/core/state/async_value.h"
#include "client/core/state/notifier.h"
#include "client/core/state/provider_container.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <vector>

namespace vesk {

class AppStorage;

// The stored LAN listener choice as a stream: read when created, and read again (and emitted, also
// when unchanged) on every change of "proxy_listeners_v1" or "mihomo_mixed_port". A stored value of
// the wrong type gives an error state. Event-loop thread only.
class ProxyListenerSettingsNotifier : public Notifier {
    Q_OBJECT
public:
    explicit ProxyListenerSettingsNotifier(std::shared_ptr<AppStorage> storage);
    const AsyncValue<ProxyListenerSettings> &state() const { return m_state; }

private:
    void read();

    std::shared_ptr<AppStorage> m_storage;
    AsyncValue<ProxyListenerSettings> m_state = AsyncValue<ProxyListenerSettings>::loading();
};

// The operation that lists this computer's LAN addresses (replaceable in tests).
struct LanProxyAddressLoader {
    std::function<QCoro::Task<std::vector<LanProxyAddress>>()> load;
};

// The operation that checks that an address and port can be bound (replaceable in tests).
struct LanProxyBindingCheck {
    std::function<QCoro::Task<>(QString address, int port)> check;
};

// The LAN addresses from one call of the loader; refresh() lists them again (the listener controls'
// refresh button). While a refresh runs the state is loading. Event-loop thread only.
class LanProxyAddressesNotifier : public Notifier {
    Q_OBJECT
public:
    explicit LanProxyAddressesNotifier(std::shared_ptr<LanProxyAddressLoader> loader);
    const AsyncValue<std::vector<LanProxyAddress>> &state() const { return m_state; }
    // Completes with the result of the latest listing (fails with its error).
    QCoro::Task<std::vector<LanProxyAddress>> addresses() const;
    void refresh();

private:
    QCoro::Task<std::vector<LanProxyAddress>> run(Generation::Token token);

    std::shared_ptr<LanProxyAddressLoader> m_loader;
    AsyncValue<std::vector<LanProxyAddress>> m_state = AsyncValue<std::vector<LanProxyAddress>>::loading();
    SharedFuture<std::vector<LanProxyAddress>> m_listing;
    Generation m_generation;
};

extern const Provider<ProxyListenerSettingsNotifier> proxyListenerSettingsProvider;
extern const Provider<LanProxyAddressLoader> lanProxyAddressLoaderProvider;
extern const Provider<LanProxyAddressesNotifier> lanProxyAddressesProvider;
extern const Provider<LanProxyBindingCheck> lanProxyBindingCheckProvider;
// True while the connection controller validates, stores and applies a listener change.
extern const Provider<ValueNotifier<bool>> proxyListenerUpdatingProvider;

} // namespace vesk
