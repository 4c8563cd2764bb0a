#pragma once

#include "sharing-service/result.h"

#include <windows.h>

#include <string>

// Identities and access lists of the sharing service on Windows.
namespace vesk::sharing::windows_impl {

inline constexpr const wchar_t *kPipeName = L"\\\\.\\pipe\\VeskNetworkSharing.v1";
inline constexpr const wchar_t *kServiceKey = L"SOFTWARE\\Vesk\\NetworkSharingService";
inline constexpr const wchar_t *kStateKey = L"SOFTWARE\\Vesk\\NetworkSharingService\\State";

// The service's own SID, "NT SERVICE\<name>": S-1-5-80 followed by the SHA-1 of the upper-case name in UTF-16LE
// as five little-endian 32-bit values. The service's token carries it when its SID type is unrestricted.
Result<std::string> serviceSid(const std::wstring &serviceName);

// The pipe's access list: SYSTEM, Administrators and the service's SID full access, the owner read and write,
// nobody else, nothing inherited.
std::string pipeSddl(const std::string &serviceSid, const std::string &owner);
// The protected state key's access list: SYSTEM, Administrators and the service's SID, nobody else.
std::string stateKeySddl(const std::string &serviceSid);

// A SID string in its canonical form (the conversion's error when it is not a SID).
Result<std::string> canonicalSid(const std::string &text);
// The SID string of a token's user.
Result<std::string> tokenUser(HANDLE token);
// Whether the current process runs elevated.
bool processElevated();

} // namespace vesk::sharing::windows_impl
