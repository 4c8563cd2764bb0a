#pragma once

// Plain C++ (no Qt).

#include <cstdint>

namespace vesk::platform::windows {

// Adds a running child process to this process's kill-on-close job object: one anonymous job made by the
// first call and never closed by hand, so that the system closes it when this process ends, however it
// ends, and then ends every process in it. Returns 0, or the Windows error code (87 for an id below 1).
// A failure to set the job up is retried by the next call. Any thread.
std::uint32_t addToKillOnCloseJob(std::uint32_t processId);

} // namespace vesk::platform::windows
