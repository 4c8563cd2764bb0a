/*
 * Builds the identities and access lists that the pipe and the registry state rely on, as SID and
 * SDDL strings. serviceSid computes the service's SID from its name alone, and the two SDDL
 * functions put it into their lists. tokenUser and canonicalSid both end in the system's own SID
 * formatting, so their results can be compared as text.
 */
#include "sharing-service/windows/windows_security.h"

#include "sharing-service/windows/windows_error.h"

#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <cwctype>
#include <vector>

namespace vesk::sharing::windows_impl {

Result<std::string> serviceSid(const std::wstring &serviceName)
{
    std::wstring upper = serviceName;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](wchar_t c) { return std::towupper(c); });
    std::vector<unsigned char> bytes;
    // Low byte first: 'V' (0x0056) adds 56 and then 00. Another byte order would give another SID.
    for (wchar_t c : upper) {
        bytes.push_back(static_cast<unsigned char>(c & 0xff));
        bytes.push_back(static_cast<unsigned char>((c >> 8) & 0xff));
    }
    unsigned char digest[20];
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0))) {
        return Error { "SHA-1 unavailable" };
    }
    const bool hashed = BCRYPT_SUCCESS(
        ::BCryptHash(algorithm, nullptr, 0, bytes.data(), static_cast<ULONG>(bytes.size()), digest, sizeof digest));
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!hashed) {
        return Error { "SHA-1 failed" };
    }
    std::string sid = "S-1-5-80";
    for (int i = 0; i < 5; ++i) {
        // Each group of four digest bytes is read with its lowest byte first: 01 02 00 00 gives 1
        // + 2 * 256 = 513.
        const unsigned long value = static_cast<unsigned long>(digest[4 * i])
            | static_cast<unsigned long>(digest[4 * i + 1]) << 8 | static_cast<unsigned long>(digest[4 * i + 2]) << 16
            | static_cast<unsigned long>(digest[4 * i + 3]) << 24;
        sid += "-" + std::to_string(value);
    }
    return sid;
}

std::string pipeSddl(const std::string &serviceSid, const std::string &owner)
{
    return "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + serviceSid + ")(A;;GRGW;;;" + owner + ")";
}

std::string stateKeySddl(const std::string &serviceSid)
{
    return "D:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KA;;;" + serviceSid + ")";
}

Result<std::string> canonicalSid(const std::string &text)
{
    PSID sid = nullptr;
    // Also accepts the SDDL short forms: "BA" comes back as S-1-5-32-544.
    if (!::ConvertStringSidToSidW(widen(text).c_str(), &sid)) {
        return lastError();
    }
    LocalMemory sidMemory(sid);
    wchar_t *canonical = nullptr;
    if (!::ConvertSidToStringSidW(sid, &canonical)) {
        return lastError();
    }
    LocalMemory canonicalMemory(canonical);
    return narrow(canonical);
}

Result<std::string> tokenUser(HANDLE token)
{
    // The first call has no buffer and only asks for the size. If even that fails, size stays 0
    // and the second call returns the error.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size ? size : 1);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        return lastError();
    }
    wchar_t *text = nullptr;
    // The SID pointer leads into buffer, which must therefore live until the conversion is done.
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &text)) {
        return lastError();
    }
    LocalMemory memory(text);
    return narrow(text);
}

// A failed query counts as not elevated.
bool processElevated()
{
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        return false;
    }
    Handle token(raw);
    TOKEN_ELEVATION elevation {};
    DWORD size = sizeof elevation;
    return ::GetTokenInformation(token.get(), TokenElevation, &elevation, size, &size) && elevation.TokenIsElevated;
}

} // namespace vesk::sharing::windows_impl
