/*
 * Holds an on/off state that signals each real change and can no longer be switched once shutdown
 * has run.
 */
#include "client/app/placeholders/floating_window_controller.h"

namespace vesk {

void FloatingWindowController::shutdown()
{
    if (m_shutDown) {
        return;
    }
    m_shutDown = true;
}

QCoro::Task<> FloatingWindowController::setEnabled(bool enabled)
{
    if (m_shutDown || m_enabled == enabled) {
        co_return;
    }
    m_enabled = enabled;
    Q_EMIT changed();
}

} // namespace vesk
