#pragma once

#include <filesystem>

// Where the Linux stand-in of the service keeps its state. One folder (VESK_SHARING_ROOT, default
// /var/lib/vesk-sharing-service) holds the service record, the owner, the protected state, the socket, the
// service's lock ("instance.lock"), its published identity ("service.pid") and the commands' lock
// ("commands.lock", see linux_service_lock.h), and the service log ("service.log").
// Further development settings of the stand-in, read from the environment:
//   VESK_SHARE_PATH            the tunnel core (default: "vesk-share" beside the program)
//   VESK_SHARING_FAKE_NETWORK  a JSON file {"name","signature","ipv4","ipv6"} used as the physical network;
//                              a missing file is a lost network (default: the real adapters and routes)
//   VESK_SHARING_CYCLE_MS      the engine cycle (default 8000)
namespace vesk::sharing::linux_impl {

std::filesystem::path root();
inline std::filesystem::path serviceRecordPath()
{
    return root() / "service.json";
}
inline std::filesystem::path ownerPath()
{
    return root() / "owner";
}
inline std::filesystem::path stateFolder()
{
    return root() / "state";
}
inline std::filesystem::path settingsPath()
{
    return stateFolder() / "settings";
}
inline std::filesystem::path socketPath()
{
    return root() / "VeskNetworkSharing.v1.sock";
}

} // namespace vesk::sharing::linux_impl
