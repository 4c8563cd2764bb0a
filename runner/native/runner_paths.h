#pragma once

#include <string>
#include <string_view>

namespace vesk::runner::native {

// The explicit application user model ID that groups the runner's window, its pinned shortcuts and the taskbar
// relaunch entry (on Linux the desktop file name).
inline constexpr std::u16string_view kAppUserModelId = u"online.vesk.desktop";
// Text of the relaunch entry.
inline constexpr std::u16string_view kRelaunchDisplayName = u"Vesk";

// The runner folder for the taskbar identity: the text before the last "\" or "/", with trailing separators
// removed; empty when the path has no separator.
std::u16string runnerFolderOf(std::u16string_view runnerPath);
// The rounded icon: <runner folder>\data\assets\icon\vesk-rounded.ico.
std::u16string roundedIconPathFor(std::u16string_view runnerFolder);
// <roaming app data>\Microsoft\Internet Explorer\Quick Launch\User Pinned\TaskBar.
std::u16string pinnedShortcutFolderFor(std::u16string_view roamingAppData);
// True for a file name whose extension is exactly ".lnk" (case-sensitive).
bool isShortcutFileName(std::u16string_view fileName);
// The relaunch command: the runner path in double quotation marks.
std::u16string relaunchCommandFor(std::u16string_view runnerPath);
// The relaunch icon resource: the icon path followed by ",0".
std::u16string relaunchIconFor(std::u16string_view iconPath);

// The sharing core beside the runner: the text before the last "\" or "/" of the runner path (the whole path when
// it has neither) followed by `separator` and `fileName`.
std::u16string sharingCorePathFor(
    std::u16string_view runnerPath, std::u16string_view separator, std::u16string_view fileName);

} // namespace vesk::runner::native
