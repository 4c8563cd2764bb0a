// How the machine's traffic reaches the core: the system-proxy switch, the kill switch and the LAN
// listener.

#include "client/features/connect/controller/desktop_connection_controller.h"

#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/storage/app_storage.h"
#include "client/features/connect/providers/listener_providers.h"
#include "client/platform/system_proxy.h"

#include <exception>

namespace vesk {

// Stores the choice first, then brings the system in line with the core state read after that
// write. The proxy is set while the core runs without TUN; otherwise it is taken off, so switching
// it on while disconnected just stores the wish.
QCoro::Task<> DesktopConnectionController::setSystemProxyEnabled(bool enabled)
{
    const auto self = shared_from_this();
    const std::shared_ptr<SystemProxy> systemProxy = read(systemProxyProvider);
    co_await m_storage->setSystemProxyEnabled(enabled);
    const MihomoState &state = m_bridge->state().value();
    const bool running = mihomoRuns(state.status());
    if (enabled && running && !state.tunEnabled()) {
        const QString host = QStringLiteral("127.0.0.1");
        const int port = static_cast<int>(m_storage->mihomoMixedPort());
        co_await systemProxy->enable(host, port);
    } else {
        co_await systemProxy->disable();
    }
}

// The setting is written before the check for administrator rights, so it is already stored when a
// restart with those rights begins. Switching off, or switching on with an idle core, needs no
// rights check and goes straight to refreshing the protection.
QCoro::Task<> DesktopConnectionController::setKillSwitchEnabled(bool enabled)
{
    const auto self = shared_from_this();
    co_await m_storage->setKillSwitch(enabled);
    const MihomoStatus status = m_bridge->state().value().status();
    const bool active
        = status == MihomoStatus::connected || status == MihomoStatus::connecting || status == MihomoStatus::recovering;
    if (enabled && active) {
        const bool administrator = co_await m_options.isAdministrator();
        if (!administrator) {
            co_await restartElevatedFor(QStringLiteral("Kill switch switched on while connected"));
            co_return; // the elevated instance takes over
        }
    }
    if (m_disposed) {
        co_return;
    }
    const std::shared_ptr<MihomoBridge> bridge = m_bridge;
    co_await bridge->refreshProtection();
}

// Works like a transaction: validate, check the address, store, apply, and after a failed apply
// store and apply the old settings again. The updating flag admits one change at a time; a second
// call returns without an error and without storing its settings.
QCoro::Task<> DesktopConnectionController::setProxyListeners(ProxyListenerSettings settings)
{
    const auto self = shared_from_this();
    const std::shared_ptr<ValueNotifier<bool>> updating = read(proxyListenerUpdatingProvider);
    if (updating->value()) {
        co_return; // another change is being applied
    }
    const MihomoStatus status = m_bridge->state().value().status();
    if (status == MihomoStatus::connecting || status == MihomoStatus::disconnecting) {
        throw StateError(AppI18n::pickCurrent(QStringLiteral("The connection is changing. Please try again shortly."),
            QStringLiteral("连接状态正在变化，请稍后重试")));
    }
    // Raised after the status check, whose exception would otherwise leave the flag set and block
    // later changes.
    updating->setValue(true);
    const bool running = mihomoRuns(status);

    std::exception_ptr failure;
    try {
        const ProxyListenerSettings old = m_storage->proxyListeners();
        // The address counts as a change while LAN access is on both before and after. With LAN
        // off on both sides, a different address is stored but the core is not configured again.
        const bool changed = old.lanEnabled != settings.lanEnabled
            || (old.lanEnabled && settings.lanEnabled && old.lanAddress != settings.lanAddress);

        co_await validateProxyListeners(settings);
        // Skipped when the running core already has LAN access on this same address, where the
        // core itself may be holding the port.
        if (settings.lanEnabled && (!running || !old.lanEnabled || old.lanAddress != settings.lanAddress)) {
            const std::shared_ptr<LanProxyBindingCheck> bindingCheck = read(lanProxyBindingCheckProvider);
            const QString address = settings.lanAddress;
            const int port = static_cast<int>(m_storage->mihomoMixedPort());
            co_await bindingCheck->check(address, port);
        }
        co_await m_storage->setProxyListeners(settings);

        if (running && changed) {
            // C++ does not allow co_await inside a catch handler, so the failure is kept here and
            // the rollback runs after the handler has ended.
            std::exception_ptr applyFailure;
            try {
                co_await applyConfiguration(true, false);
            } catch (...) {
                applyFailure = std::current_exception();
            }
            if (applyFailure) {
                co_await m_storage->setProxyListeners(old);
                try {
                    co_await applyConfiguration(true, false);
                } catch (...) {
                    // The new listener's failure is the one to report.
                }
                std::rethrow_exception(applyFailure);
            }
        }
        log(QStringLiteral("INFO"), QStringLiteral("proxy"),
            QStringLiteral("LAN proxy ")
                + (settings.lanEnabled ? QStringLiteral("enabled") : QStringLiteral("disabled"))
                + QStringLiteral(" address=") + settings.lanAddress);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log(QStringLiteral("ERROR"), QStringLiteral("proxy"),
            QStringLiteral("LAN proxy change failed: ") + errorText(failure));
    }
    // Lowered on success and on failure alike, and before the failure is raised, so the caller can
    // try again at once.
    updating->setValue(false);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace vesk
