/*
 * Reads, writes and deletes single registry values, converting key and value names from UTF-8 to
 * UTF-16 on the way in. Each operation holds its key in an owning handle, so a throw from a later
 * step still closes it. Reading reports an absent key or value, or an unsupported type, as no
 * value, and deleting treats absence as done; other failures become a RegistryError carrying the
 * Windows status. Numbers, bytes and text map to REG_DWORD, REG_BINARY and REG_SZ.
 */
#include "client/platform/windows/win32_registry.h"

#include "client/platform/windows/unique_key.h"
#include "client/platform/windows/wide_text.h"

#include <windows.h>

#include <vector>

namespace vesk::platform::windows {

namespace {

HKEY rootOf(RegistryHive hive)
{
    return hive == RegistryHive::currentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// Registry functions return their status directly, so it is passed in rather than taken from
// GetLastError. Because this never returns, callers need no return after it, and read() can end
// with it.
[[noreturn]] void fail(const std::string &what, const std::string &key, LSTATUS status)
{
    throw RegistryError(what + " " + key + " failed: " + std::to_string(status), status);
}

bool isMissing(LSTATUS status)
{
    return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

} // namespace

std::optional<RegistryValue> Win32Registry::read(RegistryHive hive, const std::string &key, const std::string &name)
{
    UniqueKey opened;
    LSTATUS status = ::RegOpenKeyExW(rootOf(hive), widen(key).c_str(), 0, KEY_QUERY_VALUE, opened.receive());
    if (isMissing(status)) {
        return std::nullopt;
    }
    if (status != ERROR_SUCCESS) {
        fail("Opening registry key", key, status);
    }
    const std::wstring valueName = widen(name);
    // N.B. the value may change between the size query and the read: retry while it grew.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Type and size are queried afresh on each attempt, since the value may have been replaced
        // by one of another type.
        DWORD type = 0;
        DWORD size = 0;
        status = ::RegQueryValueExW(opened.get(), valueName.c_str(), nullptr, &type, nullptr, &size);
        if (isMissing(status)) {
            return std::nullopt;
        }
        if (status != ERROR_SUCCESS) {
            fail("Reading registry value in", key, status);
        }
        if (type == REG_DWORD) {
            DWORD value = 0;
            size = sizeof value;
            status = ::RegQueryValueExW(
                opened.get(), valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(&value), &size);
            if (status == ERROR_MORE_DATA) {
                continue;
            }
            if (status != ERROR_SUCCESS) {
                fail("Reading registry value in", key, status);
            }
            // The read sets the type again. A value swapped between the two calls can still fit:
            // the text "a" with its terminator is also 4 bytes, but it is not a number and gives
            // no value.
            return type == REG_DWORD ? std::optional<RegistryValue>(static_cast<std::uint32_t>(value)) : std::nullopt;
        }
        if (type == REG_BINARY) {
            RegistryBytes bytes(size);
            DWORD read = size;
            status = ::RegQueryValueExW(opened.get(), valueName.c_str(), nullptr, &type,
                bytes.empty() ? nullptr : bytes.data(), &read);
            if (status == ERROR_MORE_DATA) {
                continue;
            }
            if (status != ERROR_SUCCESS) {
                fail("Reading registry value in", key, status);
            }
            if (type != REG_BINARY) {
                return std::nullopt;
            }
            // The value may have shrunk since the size query; the count from the second call is
            // the real one.
            bytes.resize(read);
            return RegistryValue(std::move(bytes));
        }
        // Other types, REG_EXPAND_SZ among them, are reported as no value, not as an error.
        if (type != REG_SZ) {
            return std::nullopt;
        }
        // Stored text need not end in a NUL, and its byte count may be odd: 7 bytes give 3 + 1
        // elements, which is 8 bytes and enough for the read.
        std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
        DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
        status = ::RegQueryValueExW(
            opened.get(), valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), &bytes);
        if (status == ERROR_MORE_DATA) {
            continue;
        }
        if (status != ERROR_SUCCESS) {
            fail("Reading registry value in", key, status);
        }
        if (type != REG_SZ) {
            return std::nullopt;
        }
        std::wstring text(buffer.data(), bytes / sizeof(wchar_t));
        // A stored terminator is part of the size, so "on" arrives as 3 elements and loses the
        // last. Only trailing NULs go; embedded ones stay.
        while (!text.empty() && text.back() == L'\0') {
            text.pop_back();
        }
        return RegistryValue(narrow(text));
    }
    // Reached only after four attempts in a row each found the value larger than the size just
    // queried.
    fail("Reading a changing registry value in", key, ERROR_MORE_DATA);
}

void Win32Registry::write(
    RegistryHive hive, const std::string &key, const std::string &name, const RegistryValue &value)
{
    UniqueKey opened;
    // Opens the key or creates it, including missing parents, so unlike read() and remove() an
    // absent key is no special case here.
    LSTATUS status = ::RegCreateKeyExW(rootOf(hive), widen(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
        KEY_SET_VALUE, nullptr, opened.receive(), nullptr);
    if (status != ERROR_SUCCESS) {
        fail("Opening registry key", key, status);
    }
    const std::wstring valueName = widen(name);
    if (const auto *number = std::get_if<std::uint32_t>(&value)) {
        const DWORD data = *number;
        status = ::RegSetValueExW(
            opened.get(), valueName.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&data), sizeof data);
    } else if (const auto *bytes = std::get_if<RegistryBytes>(&value)) {
        status = ::RegSetValueExW(opened.get(), valueName.c_str(), 0, REG_BINARY, bytes->data(),
            static_cast<DWORD>(bytes->size()));
    } else {
        const std::wstring text = widen(std::get<std::string>(value));
        // The size of REG_SZ data is in bytes and includes the terminator: "ab" is (2 + 1) * 2 = 6
        // bytes, and empty text is 2.
        status = ::RegSetValueExW(opened.get(), valueName.c_str(), 0, REG_SZ,
            reinterpret_cast<const BYTE *>(text.c_str()), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    if (status != ERROR_SUCCESS) {
        fail("Writing registry value in", key, status);
    }
}

void Win32Registry::remove(RegistryHive hive, const std::string &key, const std::string &name)
{
    UniqueKey opened;
    LSTATUS status = ::RegOpenKeyExW(rootOf(hive), widen(key).c_str(), 0, KEY_SET_VALUE, opened.receive());
    if (isMissing(status)) {
        return;
    }
    if (status != ERROR_SUCCESS) {
        fail("Opening registry key", key, status);
    }
    status = ::RegDeleteValueW(opened.get(), widen(name).c_str());
    // An absent value counts as deleted, so removing the same value twice succeeds.
    if (status != ERROR_SUCCESS && !isMissing(status)) {
        fail("Deleting registry value in", key, status);
    }
}

} // namespace vesk::platform::windows
