#pragma once

#include "client/core/state/notifier.h"
#include "client/core/state/provider_container.h"

#include <QCoro/QCoroTask>

namespace vesk {

// The floating traffic window's state and controller. The window itself comes with its own feature; until
// then the controller holds no window and its shutdown only marks it shut down. Event-loop thread only.
class FloatingWindowController : public Notifier {
    Q_OBJECT
public:
    using Notifier::Notifier;

    // Synchronous and run once: stops the controller for the app's exit.
    void shutdown();
    bool isEnabled() const { return m_enabled; }
    QCoro::Task<> setEnabled(bool enabled);
    bool isShutDown() const { return m_shutDown; }

private:
    bool m_shutDown = false;
    bool m_enabled = false;
};

inline const Provider<FloatingWindowController> floatingWindowEnabledProvider { "floatingWindowEnabled",
    [](ProviderContainer &) { return std::make_shared<FloatingWindowController>(); } };

} // namespace vesk
