#pragma once

#include "sharing-service/result.h"

#include <string>
#include <vector>

// The service's registry state: the "Owner" value and the protected "State" subkey with the "Settings" value.
namespace vesk::sharing::windows_impl {

// Machine-scope data protection, no user interface; `protect` false unprotects. Non-empty input only.
Result<std::vector<unsigned char>> protectState(const std::vector<unsigned char> &data, bool protect);
// Writes "Owner", creates "State" with its protected access list (replacing any) and removes stored settings.
Status prepareRegistry(const std::string &owner, const std::string &serviceSid);
// Removes "State" and then the service key (failures ignored).
void removeRegistry();

} // namespace vesk::sharing::windows_impl
