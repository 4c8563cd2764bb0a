#pragma once

#include <windows.h>

#include <string>

namespace vesk::runner::native::windows_impl {

// The running executable's full path (read into 32,768 units); empty when it cannot be read or fills the buffer.
std::wstring moduleFileName();

// True when both paths name the same file: both made weakly canonical, then compared as ordinal text ignoring case.
// A path that cannot be made canonical counts as different.
bool sameFile(const std::wstring &first, const std::wstring &second);

// Sets the explicit AppUserModelID "online.vesk.desktop" of the process; the shell's result.
HRESULT setExplicitAppUserModelId();

// Sets the explicit AppUserModelID "online.vesk.desktop", then repairs the user's pinned taskbar shortcuts that
// start the runner. Every failure is silent. Needs COM on this thread.
void setProcessIdentityAndRepairShortcuts();

// Gives one pinned shortcut to the runner the rounded icon and the AppUserModelID. Does nothing when the icon file
// is missing, the shortcut starts another program, or it is already right. True when it was rewritten (and the
// shell told so).
bool repairPinnedShortcut(
    const std::wstring &shortcutPath, const std::wstring &runnerPath, const std::wstring &iconPath);

// The taskbar relaunch properties of a window: command, display name, icon and AppUserModelID, in that order, each
// only after the previous one was set. True when all four were set; false when the runner path is empty or the
// icon file is missing.
bool setRelaunchProperties(HWND window, const std::wstring &runnerPath, const std::wstring &iconPath);
// Sets the same four properties to empty values; failures are ignored.
void clearRelaunchProperties(HWND window);

} // namespace vesk::runner::native::windows_impl
