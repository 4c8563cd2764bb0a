/*
 * Keeps the service's owner and settings in the registry under HKEY_LOCAL_MACHINE. prepareRegistry
 * must have run first: it creates both keys, and the functions that read and write later only open
 * them. Settings go from JSON text through protectState into one binary value, and loadSettings
 * takes the same way back. The owner is stored as plain text in the outer key, outside the
 * restricted subkey.
 */
#include "sharing-service/windows/windows_state.h"

#include "sharing-service/platform.h"
#include "sharing-service/windows/windows_error.h"
#include "sharing-service/windows/windows_security.h"

#include <aclapi.h>
#include <dpapi.h>
#include <sddl.h>

namespace vesk::sharing::windows_impl {

namespace {

constexpr DWORD kMaxStoredBytes = 262144;

} // namespace

// Machine scope does not bind the bytes to an account, so what one account has protected another
// on the same machine can unprotect. The unprotect call needs no scope flag.
Result<std::vector<unsigned char>> protectState(const std::vector<unsigned char> &data, bool protect)
{
    if (data.empty()) {
        return Error { "nothing to protect" };
    }
    DATA_BLOB input { static_cast<DWORD>(data.size()), const_cast<BYTE *>(data.data()) };
    DATA_BLOB output {};
    const BOOL ok = protect
        ? ::CryptProtectData(
            &input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &output)
        : ::CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output);
    if (!ok) {
        return lastError();
    }
    // The system allocated the output, so it is copied and then released with LocalFree.
    std::vector<unsigned char> result(output.pbData, output.pbData + output.cbData);
    ::LocalFree(output.pbData);
    return result;
}

// Stops at the first failure and leaves the steps before it done.
Status prepareRegistry(const std::string &owner, const std::string &serviceSid)
{
    HKEY raw = nullptr;
    LSTATUS status
        = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &raw, nullptr);
    if (status != ERROR_SUCCESS) {
        return win32Error(static_cast<DWORD>(status));
    }
    KeyHandle serviceKey(raw);
    const std::wstring ownerText = widen(owner);
    // The size counts bytes and includes the terminator: 10 characters are stored as 22 bytes.
    status = ::RegSetValueExW(serviceKey.get(), L"Owner", 0, REG_SZ, reinterpret_cast<const BYTE *>(ownerText.c_str()),
        static_cast<DWORD>((ownerText.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) {
        return win32Error(static_cast<DWORD>(status));
    }
    // This opens the key if it exists and then keeps its old access list, which is why the list is
    // set separately below.
    status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kStateKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &raw, nullptr);
    if (status != ERROR_SUCCESS) {
        return win32Error(static_cast<DWORD>(status));
    }
    KeyHandle stateKey(raw);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            widen(stateKeySddl(serviceSid)).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return lastError();
    }
    LocalMemory descriptorMemory(descriptor);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    // Will point into descriptor, which must stay allocated until SetSecurityInfo has returned.
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    // Protected: nothing inherited from the parent key.
    const DWORD applied = ::SetSecurityInfo(stateKey.get(), SE_REGISTRY_KEY,
        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
    // Old settings are removed only once the new access list is in place. That result is not
    // checked, so a missing value is no error.
    if (applied != ERROR_SUCCESS) {
        return win32Error(applied);
    }
    ::RegDeleteValueW(stateKey.get(), L"Settings");
    return std::nullopt;
}

// The subkey goes first because RegDeleteKeyW refuses a key that still has subkeys.
void removeRegistry()
{
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kStateKey);
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kServiceKey);
}

} // namespace vesk::sharing::windows_impl

namespace vesk::sharing {

using namespace windows_impl;

Result<std::string> ownerSid()
{
    HKEY raw = nullptr;
    LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_QUERY_VALUE, &raw);
    if (status != ERROR_SUCCESS) {
        return win32Error(static_cast<DWORD>(status));
    }
    KeyHandle key(raw);
    DWORD type = 0;
    DWORD size = 0;
    status = ::RegQueryValueExW(key.get(), L"Owner", nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS) {
        return win32Error(static_cast<DWORD>(status));
    }
    if (type != REG_SZ) {
        return win32Error(ERROR_INVALID_DATA);
    }
    // The registry does not promise a terminator, so there is one zero character more than the
    // data needs: 20 bytes get 11 characters. The text is then cut at its first zero.
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    status = ::RegQueryValueExW(key.get(), L"Owner", nullptr, &type, reinterpret_cast<BYTE *>(value.data()), &size);
    if (status != ERROR_SUCCESS) {
        return win32Error(static_cast<DWORD>(status));
    }
    value.resize(wcsnlen(value.c_str(), value.size()));
    // The canonical form, so that it compares equal to the SID string of a client's token.
    auto canonical = canonicalSid(narrow(value));
    // Text that is not a SID is returned as it was stored, not as an error.
    return canonical ? *canonical : narrow(value);
}

Status saveSettings(const Settings &settings)
{
    const std::string json = compactJson(settings.toJson());
    // Protecting comes before the key is opened, so a failure here leaves the stored settings as
    // they were.
    auto protectedBytes = protectState(std::vector<unsigned char>(json.begin(), json.end()), true);
    if (!protectedBytes) {
        return protectedBytes.error();
    }
    HKEY raw = nullptr;
    LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStateKey, 0, KEY_SET_VALUE, &raw);
    if (status != ERROR_SUCCESS) {
        return win32Error(static_cast<DWORD>(status));
    }
    KeyHandle key(raw);
    status = ::RegSetValueExW(
        key.get(), L"Settings", 0, REG_BINARY, protectedBytes->data(), static_cast<DWORD>(protectedBytes->size()));
    if (status != ERROR_SUCCESS) {
        return win32Error(static_cast<DWORD>(status));
    }
    return std::nullopt;
}

// An empty optional means that nothing has been saved yet. A missing State key is an error, as are
// data that cannot be unprotected or parsed.
Result<std::optional<Settings>> loadSettings()
{
    HKEY raw = nullptr;
    LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStateKey, 0, KEY_QUERY_VALUE, &raw);
    if (status != ERROR_SUCCESS) {
        return win32Error(static_cast<DWORD>(status));
    }
    KeyHandle key(raw);
    DWORD type = 0;
    DWORD size = 0;
    status = ::RegQueryValueExW(key.get(), L"Settings", nullptr, &type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) {
        return std::optional<Settings>();
    }
    if (status != ERROR_SUCCESS) {
        return win32Error(static_cast<DWORD>(status));
    }
    // The size comes from the registry, so it is bounded before it decides an allocation; 0 is
    // refused because protectState takes no empty input.
    if (size == 0 || size > kMaxStoredBytes) {
        return Error { "invalid stored state" };
    }
    std::vector<unsigned char> stored(size);
    status = ::RegQueryValueExW(key.get(), L"Settings", nullptr, &type, stored.data(), &size);
    if (status != ERROR_SUCCESS) {
        return win32Error(static_cast<DWORD>(status));
    }
    // The value may have become shorter between the two queries. If it has grown, the second query
    // fails instead.
    stored.resize(size);
    auto plain = protectState(stored, false);
    if (!plain) {
        return plain.error();
    }
    // With false as the last argument bad JSON gives a discarded value and no exception.
    auto value = Json::parse(plain->begin(), plain->end(), nullptr, false);
    if (value.is_discarded()) {
        return Error { "invalid stored state" };
    }
    auto settings = settingsFromJson(value, KeyPolicy::Lenient);
    if (!settings) {
        return settings.error();
    }
    return std::optional<Settings>(std::move(*settings));
}

} // namespace vesk::sharing
