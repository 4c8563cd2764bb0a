#pragma once

#include <filesystem>

// Where the Linux stand-in of the service keeps its state. One folder (VESK_SHARING_ROOT, default
// /var/lib/vesk-sharing-service) holds the service record, the owner, the protected state and the socket.
namespace vesk::sharing::linux_impl {

std::filesystem::path root();
inline std::filesystem::path serviceRecordPath() { return root() / "service.json"; }
inline std::filesystem::path ownerPath() { return root() / "owner"; }
inline std::filesystem::path stateFolder() { return root() / "state"; }
inline std::filesystem::path settingsPath() { return stateFolder() / "settings"; }
inline std::filesystem::path socketPath() { return root() / "VeskNetworkSharing.v1.sock"; }

} // namespace vesk::sharing::linux_impl
