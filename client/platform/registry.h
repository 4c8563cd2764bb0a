#pragma once

// Plain C++ (no Qt): the Windows implementation and the file emulation of other systems both implement it.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace vesk::platform {

enum class RegistryHive { currentUser, localMachine };

// The bytes of a REG_BINARY value.
using RegistryBytes = std::vector<std::uint8_t>;

// The value kinds the app reads and writes: a REG_DWORD, a REG_SZ (UTF-8 here) and a REG_BINARY.
using RegistryValue = std::variant<std::uint32_t, std::string, RegistryBytes>;

// A registry operation that failed; `code` is the system error number (0 when there is none).
class RegistryError : public std::runtime_error {
public:
    RegistryError(const std::string &message, long code)
        : std::runtime_error(message)
        , m_code(code)
    { }
    long code() const noexcept { return m_code; }

private:
    long m_code;
};

// Values under registry keys. Key paths use backslashes ("Software\\Vesk"); key and value names compare
// without regard to ASCII letter case, as the registry does. Every call opens and closes what it needs.
// Not thread-safe: one caller at a time.
class Registry {
public:
    virtual ~Registry() = default;

    // The value, or none when the key or the value is missing or the value is of another kind
    // (REG_EXPAND_SZ, REG_QWORD, ...). Throws RegistryError when the key cannot be read.
    virtual std::optional<RegistryValue> read(RegistryHive hive, const std::string &key, const std::string &name) = 0;
    // Writes the value (creating the key), replacing a value of any kind. Throws RegistryError.
    virtual void write(RegistryHive hive, const std::string &key, const std::string &name, const RegistryValue &value)
        = 0;
    // Deletes the value; nothing happens when it or its key is missing. Throws RegistryError.
    virtual void remove(RegistryHive hive, const std::string &key, const std::string &name) = 0;
};

} // namespace vesk::platform
