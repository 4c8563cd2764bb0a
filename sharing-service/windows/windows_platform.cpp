/*
 * Supplies the sharing code with facts about its Windows surroundings: the user it runs as, where
 * its executables lie, the engine's interval and the physical network. corePath builds on
 * ownExecutablePath; the others stand alone.
 */
#include "sharing-service/platform.h"
#include "sharing-service/windows/windows_error.h"
#include "sharing-service/windows/windows_security.h"

#include "runner/native/windows/windows_network.h"

namespace vesk::sharing {

using namespace windows_impl;

Result<std::string> currentOwner()
{
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        return lastError();
    }
    Handle token(raw);
    return tokenUser(token.get());
}

Result<std::string> ownExecutablePath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // A buffer that is too small gives a cut path and a return value equal to its size. A path
        // of 300 characters fills the first 260, so the loop doubles to 520 and then gets 300.
        const DWORD written = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (written == 0) {
            return lastError();
        }
        if (written < path.size()) {
            path.resize(written);
            return narrow(path);
        }
        path.resize(path.size() * 2);
    }
}

std::string corePath()
{
    auto own = ownExecutablePath();
    std::string path = own ? *own : std::string();
    const auto slash = path.find_last_of("\\/");
    // The slash is kept. If the own path is unknown, the bare file name remains.
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "vesk-share.exe";
}

std::chrono::milliseconds engineInterval()
{
    return kEngineInterval;
}

Result<Network> physicalNetwork()
{
    const auto network = runner::native::windows_impl::readWindowsPhysicalNetwork();
    if (!network || network->name.empty()) {
        return Error { "no physical network" };
    }
    return Network { network->name, network->signature, network->ipv4, network->ipv6 };
}

} // namespace vesk::sharing
