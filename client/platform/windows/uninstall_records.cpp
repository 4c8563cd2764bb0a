/*
 * Collects the display name, icon and publisher from the subkeys of four Uninstall locations: two
 * paths under each of two hives. One vector is passed through the four walks and grows in that
 * order. Nothing is sorted or merged, so a program registered in two places appears twice.
 */
#include "client/platform/windows/uninstall_records.h"

#include "client/platform/windows/unique_key.h"
#include "client/platform/windows/wide_text.h"

#include <windows.h>

namespace vesk::platform::windows {

namespace {

std::optional<std::string> readText(HKEY key, const wchar_t *name)
{
    DWORD type = 0;
    DWORD bytes = 0;
    if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_LINK) {
        return std::nullopt;
    }
    // The extra element rounds an odd byte count up and leaves room to spare. For "abc" stored
    // with its terminator, 8 bytes give 5 elements; the read reports 8 again, the resize leaves 4,
    // and the loop strips the NUL to leave 3.
    std::wstring buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = DWORD(buffer.size() * sizeof(wchar_t));
    // A value that outgrew the buffer since the size query fails here and counts as absent; there
    // is no retry.
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    buffer.resize(size / sizeof(wchar_t));
    while (!buffer.empty() && buffer.back() == L'\0') {
        buffer.pop_back();
    }
    return narrow(buffer);
}

void readKey(HKEY hive, const wchar_t *path, std::vector<UninstallRecord> &records)
{
    UniqueKey key;
    if (::RegOpenKeyExW(hive, path, 0, KEY_READ, key.receive()) != ERROR_SUCCESS) {
        return;
    }
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        // In-out: the call replaces the capacity with the name's length, so it is set afresh for
        // each subkey. Key names have at most 255 characters, which leaves room for the
        // terminator.
        DWORD length = 256;
        const LONG status = ::RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (status != ERROR_SUCCESS) {
            continue;
        }
        UniqueKey subkey;
        if (::RegOpenKeyExW(key.get(), name, 0, KEY_READ, subkey.receive()) != ERROR_SUCCESS) {
            continue;
        }
        // A subkey with none of the three values still yields a record, with all fields absent.
        records.push_back({ readText(subkey.get(), L"DisplayName"), readText(subkey.get(), L"DisplayIcon"),
            readText(subkey.get(), L"Publisher") });
    }
}

} // namespace

std::vector<UninstallRecord> readUninstallRecords()
{
    std::vector<UninstallRecord> records;
    const wchar_t *paths[] = { L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
        L"Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall" };
    for (HKEY hive : { HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER }) {
        for (const wchar_t *path : paths) {
            readKey(hive, path, records);
        }
    }
    return records;
}

} // namespace vesk::platform::windows
