#include "client/app/placeholders/floating_window_controller.h"

namespace vesk {

void FloatingWindowController::shutdown()
{
    if (m_shutDown) {
        return;
    }
    m_shutDown = true;
}

} // namespace vesk
