#pragma once

#include <string>

namespace vesk::platform::windows {

// Whether the process runs with an elevated (administrator) token. False when the token cannot be read.
bool isProcessElevated();

// The full path of the running executable.
std::wstring currentExecutablePath();

// The outcome of asking Windows to start a program elevated.
struct ElevatedLaunch {
    bool started = false;
    // The Windows error number when not started (ERROR_CANCELLED when the user declined the prompt).
    unsigned long error = 0;
};

// Starts `executable` with `parameters` through the "runas" verb (the UAC prompt). The path goes to the shell
// as a file name and the parameters as the parameter text, never as command text. Blocks until the prompt
// is answered: call it off the UI thread.
ElevatedLaunch launchElevated(const std::wstring &executable, const std::wstring &parameters);

} // namespace vesk::platform::windows
