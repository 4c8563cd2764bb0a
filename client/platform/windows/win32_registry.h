#pragma once

#include "client/platform/registry.h"

namespace vesk::platform::windows {

// The real Windows registry (64-bit view of the running process). Every call opens its key with the least
// access it needs and closes it again, also on failure.
class Win32Registry final : public Registry {
public:
    std::optional<RegistryValue> read(RegistryHive hive, const std::string &key, const std::string &name) override;
    void write(RegistryHive hive, const std::string &key, const std::string &name, const RegistryValue &value) override;
    void remove(RegistryHive hive, const std::string &key, const std::string &name) override;
};

} // namespace vesk::platform::windows
