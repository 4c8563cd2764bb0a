#pragma once

// Plain C++ (no Qt): generic credentials of the signed-in user in the Windows Credential Manager. Any thread.

#include <optional>
#include <string>

namespace vesk::storage::windows {

// What reading one generic credential found.
struct GenericCredential {
    std::optional<std::string> blob; // the credential's bytes, when it exists
    std::string error; // the system's text when the read failed for another reason than absence
};

// The blob of the generic credential named `target` (UTF-8). Absent: neither blob nor error.
GenericCredential readGenericCredential(const std::string &target);

// Creates or replaces the generic credential `target`, kept on this computer for this user (it does not roam).
// Returns the system's text on failure, empty on success.
std::string writeGenericCredential(
    const std::string &target, const std::string &userName, const std::string &comment, const std::string &blob);

// Deletes the generic credential `target`; one that does not exist counts as deleted. Returns the system's text on
// failure, empty on success.
std::string deleteGenericCredential(const std::string &target);

} // namespace vesk::storage::windows
