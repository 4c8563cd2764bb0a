#pragma once

// Plain C++ (no Qt): the Uninstall keys that list the installed programs.

#include <optional>
#include <string>
#include <vector>

namespace vesk::platform::windows {

// One subkey of an Uninstall key: its text values (UTF-8), absent when missing or not text.
struct UninstallRecord {
    std::optional<std::string> displayName;
    std::optional<std::string> displayIcon;
    std::optional<std::string> publisher;
};

// The subkeys of "Software\Microsoft\Windows\CurrentVersion\Uninstall" and of its Wow6432Node twin, first
// under the local machine, then under the current user, each in the registry's order. Text values are
// plain, expandable (not expanded) and link strings. Keys or subkeys that cannot be read are skipped.
std::vector<UninstallRecord> readUninstallRecords();

} // namespace vesk::platform::windows
