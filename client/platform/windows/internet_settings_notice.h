#pragma once

namespace vesk::platform::windows {

// Tells WinINet (and the programs that follow it) that the per-user proxy settings changed: the options
// "settings changed" and then "refresh". Results are not checked; without WinINet nothing happens.
void notifyInternetSettingsChanged();

} // namespace vesk::platform::windows
