#pragma once

// Plain C++ (no Qt): the Windows build runs it against the real registry, other systems against the
// registry emulation.

#include "client/platform/registry.h"

#include <memory>
#include <optional>
#include <string>

namespace vesk::settings {

inline constexpr const char *kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char *kStartupApprovedKey
    = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The approval value written with the entry: enabled, no time stamp.
platform::RegistryBytes approvedStartupBytes();

// Whether the approval bytes let the entry run: none or empty counts as approved, otherwise bit 0x01 of the
// first byte (set by the system's startup settings) means switched off.
bool isStartupApproved(const std::optional<platform::RegistryBytes> &approval);

// An entry that earlier versions wrote without quotes may be rewritten only when it names exactly this
// executable and the user has not switched it off.
bool canRepairLegacyStartupEntry(const std::optional<std::string> &runValue, const std::string &executablePath,
    const std::optional<platform::RegistryBytes> &approval);

// The sign-in entry of the current user: the Run value `name` holding `command` (the quoted executable path),
// and the approval value of the same name. Every call reads or writes the registry afresh; failures of the
// registry arrive as platform::RegistryError. One caller at a time.
class StartupEntry {
public:
    StartupEntry(std::shared_ptr<platform::Registry> registry, std::string name, std::string command);

    // Registered: the Run value equals the command exactly and the entry is approved.
    bool isEnabled() const;
    // Writes the Run value, then the approval value.
    void enable() const;
    // Deletes both values (quietly when absent).
    void disable() const;

    // The Run value as text, none when absent or of another kind.
    std::optional<std::string> runValue() const;
    // The approval bytes, none when absent or of another kind.
    std::optional<platform::RegistryBytes> approval() const;

private:
    std::shared_ptr<platform::Registry> m_registry;
    std::string m_name;
    std::string m_command;
};

} // namespace vesk::settings
