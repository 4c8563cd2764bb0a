#pragma once

namespace vesk::runner::native {

// Name of the network-sharing background service.
inline constexpr const char *kSharingServiceName = "VeskNetworkSharing";

// Whether a service is installed; Unknown when the service registry could not be asked.
enum class ServiceState { Installed, Absent, Unknown };

} // namespace vesk::runner::native
