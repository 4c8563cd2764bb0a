/*
 * Adds to the history only when the held state flips; each call succeeds.
 */
#include "runner/native/power_request.h"

namespace vesk::runner::native {

NativeError RecordedPowerRequest::setNeeded(bool needed)
{
    if (needed != m_held) {
        m_held = needed;
        m_changes.push_back(needed);
    }
    return kSuccess;
}

} // namespace vesk::runner::native
