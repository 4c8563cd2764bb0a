#pragma once

#include <optional>

namespace vesk::platform::windows {

// Whether Windows animates controls and elements inside windows (the user's "Animation effects" choice,
// which is off when the user asks for reduced motion). Empty when the setting cannot be read.
std::optional<bool> clientAreaAnimationEnabled();

} // namespace vesk::platform::windows
