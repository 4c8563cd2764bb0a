/*
 * Filters proxy settings out of an environment block, keeping the order of the remaining entries.
 */
#include "sharing-service/child_process.h"

#include <algorithm>
#include <cctype>

namespace vesk::sharing {

std::vector<std::string> withoutProxyVariables(const std::vector<std::string> &environment)
{
    std::vector<std::string> kept;
    for (const auto &entry : environment) {
        // Without "=", find() gives npos and the whole entry counts as the name.
        std::string name = entry.substr(0, entry.find('='));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name.find("proxy") == std::string::npos) {
            kept.push_back(entry);
        }
    }
    return kept;
}

} // namespace vesk::sharing
