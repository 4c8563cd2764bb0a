#pragma once

namespace vesk::channels {

// The five method channels between the runner and the app.
inline constexpr const char *kWindowActivation = "vesk/window_activation";
inline constexpr const char *kTunGuard = "vesk/tun_guard";
inline constexpr const char *kNetworkPower = "vesk/network_power";
inline constexpr const char *kNetworkSharing = "vesk/network_sharing";
inline constexpr const char *kFloatingTraffic = "vesk/floating_traffic";

} // namespace vesk::channels
