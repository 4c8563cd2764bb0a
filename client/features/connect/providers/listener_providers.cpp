/*
 * Publishes the stored listener settings and this computer's LAN addresses as observable states,
 * and registers the providers that build them. The settings notifier reads storage synchronously
 * whenever a relevant key changes. The address notifier starts one asynchronous listing per
 * refresh(), whose result goes to m_state if no newer refresh has begun, and to whoever waits in
 * addresses().
 */
#include "client/features/connect/providers/listener_providers.h"

#include "client/core/storage/app_storage.h"
#include "client/core/storage/box.h"

#include <QPointer>

namespace vesk {

ProxyListenerSettingsNotifier::ProxyListenerSettingsNotifier(std::shared_ptr<AppStorage> storage)
    : m_storage(std::move(storage))
{
    connect(&m_storage->box(), &Box::changed, this, [this](const QString &key) {
        if (key == settings_keys::kProxyListeners || key == settings_keys::kMihomoMixedPort) {
            read();
        }
    });
    read();
}

void ProxyListenerSettingsNotifier::read()
{
    // A failed read becomes the error state instead of an exception inside the box's signal, and
    // the next relevant change can replace it with data.
    try {
        m_state = AsyncValue<ProxyListenerSettings>::data(m_storage->proxyListeners());
    } catch (...) {
        m_state = AsyncValue<ProxyListenerSettings>::error(std::current_exception());
    }
    Q_EMIT changed();
}

LanProxyAddressesNotifier::LanProxyAddressesNotifier(std::shared_ptr<LanProxyAddressLoader> loader)
    : m_loader(std::move(loader))
{
    refresh();
}

QCoro::Task<std::vector<LanProxyAddress>> LanProxyAddressesNotifier::addresses() const
{
    // The copy keeps this caller on the listing that was current at the call, even if refresh()
    // replaces m_listing during the wait.
    const SharedFuture<std::vector<LanProxyAddress>> listing = m_listing;
    co_return co_await listing.wait();
}

void LanProxyAddressesNotifier::refresh()
{
    // The new token outdates a run still in progress, so of two overlapping refreshes only the
    // second may set m_state.
    const Generation::Token token = m_generation.next();
    if (!m_state.isLoading()) {
        m_state = AsyncValue<std::vector<LanProxyAddress>>::loading();
        Q_EMIT changed();
    }
    m_listing = SharedFuture<std::vector<LanProxyAddress>>(run(token));
}

QCoro::Task<std::vector<LanProxyAddress>> LanProxyAddressesNotifier::run(Generation::Token token)
{
    QPointer<LanProxyAddressesNotifier> self(this);
    const std::shared_ptr<LanProxyAddressLoader> loader = m_loader;
    try {
        std::vector<LanProxyAddress> found = co_await loader->load();
        // `self` must be tested first: the notifier may be gone after the await, and m_generation
        // is its member. An outdated run leaves the state alone but still returns its result to
        // its own waiters.
        if (self && m_generation.isCurrent(token)) {
            m_state = AsyncValue<std::vector<LanProxyAddress>>::data(found);
            Q_EMIT changed();
        }
        co_return found;
    } catch (...) {
        if (self && m_generation.isCurrent(token)) {
            m_state = AsyncValue<std::vector<LanProxyAddress>>::error(std::current_exception());
            Q_EMIT changed();
        }
        // Rethrown so that addresses() fails with the error the state shows.
        throw;
    }
}

const Provider<ProxyListenerSettingsNotifier> proxyListenerSettingsProvider { "proxyListenerSettings",
    [](ProviderContainer &container) {
        return std::make_shared<ProxyListenerSettingsNotifier>(container.read(appStorageProvider));
    } };

const Provider<LanProxyAddressLoader> lanProxyAddressLoaderProvider { "lanProxyAddressLoader",
    [](ProviderContainer &) {
        return std::make_shared<LanProxyAddressLoader>(LanProxyAddressLoader { &LanProxyAddress::load });
    } };

const Provider<LanProxyAddressesNotifier> lanProxyAddressesProvider { "lanProxyAddresses",
    [](ProviderContainer &container) {
        return std::make_shared<LanProxyAddressesNotifier>(container.read(lanProxyAddressLoaderProvider));
    } };

const Provider<LanProxyBindingCheck> lanProxyBindingCheckProvider { "lanProxyBindingCheck",
    [](ProviderContainer &) {
        return std::make_shared<LanProxyBindingCheck>(LanProxyBindingCheck { &LanProxyAddress::checkBinding });
    } };

const Provider<ValueNotifier<bool>> proxyListenerUpdatingProvider { "proxyListenerUpdating",
    [](ProviderContainer &) { return std::make_shared<ValueNotifier<bool>>(false); } };

} // namespace vesk
