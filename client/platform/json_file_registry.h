#pragma once

// Plain C++ (no Qt).

#include "client/platform/registry.h"

#include <filesystem>

namespace vesk::platform {

// The registry of systems that have none: one JSON file per hive in a folder ("HKEY_CURRENT_USER.json",
// "HKEY_LOCAL_MACHINE.json"), mapping key paths to values {"type": "REG_DWORD" | "REG_SZ" | other, "data": ...}.
// Same key paths, value names and kinds as the real registry; a value of another kind reads as none. Every
// change rewrites the hive's file through a private (user only) temporary file renamed over it, so a crash
// never leaves half a file and an older file others could read is replaced by a private one. A damaged file
// is an error, never silently replaced. POSIX systems only.
class JsonFileRegistry final : public Registry {
public:
    explicit JsonFileRegistry(std::filesystem::path folder);

    std::optional<RegistryValue> read(RegistryHive hive, const std::string &key, const std::string &name) override;
    void write(RegistryHive hive, const std::string &key, const std::string &name, const RegistryValue &value) override;
    void remove(RegistryHive hive, const std::string &key, const std::string &name) override;

    const std::filesystem::path &folder() const { return m_folder; }
    std::filesystem::path hiveFile(RegistryHive hive) const;

private:
    std::filesystem::path m_folder;
};

} // namespace vesk::platform
