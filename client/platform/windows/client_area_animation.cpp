/*
 * Asks Windows for one user setting and returns it, keeping a failed query distinct from a setting
 * that is off.
 */
#include "client/platform/windows/client_area_animation.h"

#include <windows.h>

namespace vesk::platform::windows {

std::optional<bool> clientAreaAnimationEnabled()
{
    BOOL enabled = TRUE;
    if (!::SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &enabled, 0)) {
        return std::nullopt;
    }
    return enabled != FALSE;
}

} // namespace vesk::platform::windows
