/*
 * Reads, writes and deletes generic entries in the Windows Credential Manager. Callers pass UTF-8,
 * which is widened for the Win32 calls, and system messages are narrowed on the way back. Failures
 * are returned as text instead of thrown; reading and writing also flag the one error that means
 * there is no store to use.
 */
#include "client/core/storage/windows_credentials.h"

#include <windows.h>

#include <wincred.h>

#include <memory>
#include <vector>

namespace vesk::storage::windows {

namespace {

std::wstring widen(const std::string &text)
{
    // The conversion call rejects a zero length, so empty text is answered here.
    if (text.empty()) {
        return {};
    }
    // The first call only measures. The length is given explicitly, so no terminator is counted or
    // written.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(size_t(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), size);
    return wide;
}

std::string narrow(const wchar_t *text, size_t length)
{
    if (length == 0) {
        return {};
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, int(length), out.data(), size, nullptr, nullptr);
    return out;
}

std::string errorText(DWORD code)
{
    wchar_t *buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer through this argument, hence the cast; the
    // buffer must go back through LocalFree.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::string text = buffer ? narrow(buffer, length) : std::string();
    if (buffer) {
        ::LocalFree(buffer);
    }
    // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
    // is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) {
        text = "Windows error " + std::to_string(code);
    }
    return text;
}

struct CredFreer {
    void operator()(CREDENTIALW *credential) const { ::CredFree(credential); }
};

} // namespace

bool storeUnavailable(unsigned long code)
{
    return code == ERROR_NO_SUCH_LOGON_SESSION;
}

GenericCredential readGenericCredential(const std::string &target)
{
    const std::wstring name = widen(target);
    CREDENTIALW *raw = nullptr;
    if (!::CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
        const DWORD code = ::GetLastError();
        // An absent entry is no failure: the result has neither a value nor an error.
        if (code == ERROR_NOT_FOUND) {
            return {};
        }
        return { std::nullopt, errorText(code), storeUnavailable(code) };
    }
    const std::unique_ptr<CREDENTIALW, CredFreer> credential(raw);
    const auto *bytes = reinterpret_cast<const char *>(credential->CredentialBlob);
    // An entry with an empty blob gives an empty string, distinct from no entry.
    return { std::string(bytes, bytes ? credential->CredentialBlobSize : 0), {}, false };
}

CredentialFailure writeGenericCredential(
    const std::string &target, const std::string &userName, const std::string &comment, const std::string &blob)
{
    // The structure below holds bare, non-const pointers, so these local copies must live until
    // CredWriteW returns.
    std::wstring name = widen(target);
    std::wstring user = widen(userName);
    std::wstring note = widen(comment);
    std::vector<BYTE> bytes(blob.begin(), blob.end());
    CREDENTIALW credential {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = name.data();
    credential.UserName = user.data();
    credential.Comment = note.data();
    credential.CredentialBlobSize = DWORD(bytes.size());
    credential.CredentialBlob = bytes.data();
    // N.B. this computer only: what the credential unlocks is kept in this computer's local application data.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!::CredWriteW(&credential, 0)) {
        const DWORD code = ::GetLastError();
        return { errorText(code), storeUnavailable(code) };
    }
    return {};
}

std::string deleteGenericCredential(const std::string &target)
{
    const std::wstring name = widen(target);
    if (!::CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0)) {
        const DWORD code = ::GetLastError();
        // Deleting an absent entry counts as success, so a deletion can be repeated.
        return code == ERROR_NOT_FOUND ? std::string() : errorText(code);
    }
    return {};
}

} // namespace vesk::storage::windows
