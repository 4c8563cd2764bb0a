#pragma once

// Plain C++ (no Qt): generic credentials of the signed-in user in the Windows Credential Manager. Any thread.

#include <optional>
#include <string>

namespace vesk::storage::windows {

// What reading one generic credential found.
struct GenericCredential {
    std::optional<std::string> blob; // the credential's bytes, when it exists
    std::string error; // the system's text when the read failed for another reason than absence
    bool unavailable = false; // with `error`: this sign-in has no Credential Manager at all (storeUnavailable)
};

// What writing a credential found: empty on success.
struct CredentialFailure {
    std::string error; // the system's text
    bool unavailable = false; // this sign-in has no Credential Manager at all (storeUnavailable)
};

// Whether a failure with the system's error `code` means that the Credential Manager cannot be used at all by this
// sign-in (ERROR_NO_SUCH_LOGON_SESSION: a logon session without a credential set, as a network or service logon
// has, or one whose saving of credentials a policy forbids), not that one credential was refused.
bool storeUnavailable(unsigned long code);

// The blob of the generic credential named `target` (UTF-8). Absent: neither blob nor error.
GenericCredential readGenericCredential(const std::string &target);

// Creates or replaces the generic credential `target`, kept on this computer for this user (it does not roam).
CredentialFailure writeGenericCredential(
    const std::string &target, const std::string &userName, const std::string &comment, const std::string &blob);

// Deletes the generic credential `target`; one that does not exist counts as deleted. Returns the system's text on
// failure, empty on success.
std::string deleteGenericCredential(const std::string &target);

} // namespace vesk::storage::windows
