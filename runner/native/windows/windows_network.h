#pragma once

#include "runner/native/error_code.h"
#include "runner/native/physical_network.h"
#include "runner/native/tun_guard_plan.h"

#include <optional>
#include <string>

namespace vesk::runner::native::windows_impl {

// The physical network from IP Helper's adapter addresses and forward table; nullopt when none qualifies or the
// tables cannot be read.
std::optional<PhysicalNetwork> readWindowsPhysicalNetwork();

// The interface index of the adapter with this alias; the conversion's error when there is none.
NativeError interfaceIndexOf(const std::wstring &alias, std::uint32_t &index);

// The unicast addresses of one interface in the plan's form; the table read's error when it fails.
NativeError unicastIpv4Addresses(std::uint32_t interfaceIndex, std::vector<std::uint32_t> &addresses);
NativeError unicastIpv6Addresses(std::uint32_t interfaceIndex, std::vector<Ipv6Address> &addresses);

// The adapter is up and the best route to 8.8.8.8 or 1.0.0.1 leaves through it. No packet is sent.
bool isTunReadyOn(const std::wstring &alias);

} // namespace vesk::runner::native::windows_impl
