/*
 * Reads adapters, routes and addresses from the Windows IP Helper API and turns them into the
 * runner's own types. readWindowsPhysicalNetwork gathers all adapters and routes and leaves the
 * choice to choosePhysicalNetwork. The other functions answer single questions about one
 * interface: its index, its addresses, and whether the system would route through it. Tables that
 * the system allocates are held by a unique_ptr, so early returns free them too.
 */
#include "runner/native/windows/windows_network.h"

#include "runner/native/text_conversion.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <memory>
#include <vector>

namespace vesk::runner::native::windows_impl {

namespace {

// These tables are allocated by the API and must go back through FreeMibTable, not delete.
struct MibTableFree {
    void operator()(void *table) const
    {
        if (table) {
            ::FreeMibTable(table);
        }
    }
};

// The address bytes are copied in network order, which is also the order in which they are written
// as text. A null pointer or another address family gives an empty string.
std::string addressText(const SOCKADDR *address)
{
    if (!address) {
        return {};
    }
    if (address->sa_family == AF_INET) {
        std::array<std::uint8_t, 4> bytes {};
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, 4);
        return ipv4Text(bytes);
    }
    if (address->sa_family == AF_INET6) {
        std::array<std::uint8_t, 16> bytes {};
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, 16);
        return ipv6Text(bytes);
    }
    return {};
}

std::string addressText(const SOCKADDR_INET &address)
{
    return addressText(reinterpret_cast<const SOCKADDR *>(&address));
}

} // namespace

std::optional<PhysicalNetwork> readWindowsPhysicalNetwork()
{
    // The adapter list, with gateways, in a buffer that grows once to the size the system asks for.
    ULONG size = 16384;
    // Sized in 8-byte elements and rounded up: 16384 bytes make 2048 elements.
    std::vector<std::uint64_t> buffer((size + 7) / 8); // 8-byte alignment for the records
    ULONG result = ::GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_INCLUDE_GATEWAYS, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
    // The failed call has put the needed size into size. If the list grows again before the second
    // call, that one fails as well and the function returns nullopt.
    if (result == ERROR_BUFFER_OVERFLOW) {
        buffer.assign((size + 7) / 8, 0);
        result = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_GATEWAYS, nullptr,
            reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
    }
    if (result != NO_ERROR) {
        return std::nullopt;
    }
    MIB_IPFORWARD_TABLE2 *rawTable = nullptr;
    if (::GetIpForwardTable2(AF_UNSPEC, &rawTable) != NO_ERROR) {
        return std::nullopt;
    }
    std::unique_ptr<MIB_IPFORWARD_TABLE2, MibTableFree> table(rawTable);

    std::vector<AdapterInfo> adapters;
    // The records are a linked list inside buffer, and their names and addresses point into it
    // too, so buffer must stay unchanged during this loop.
    for (auto *adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()); adapter; adapter = adapter->Next) {
        AdapterInfo info;
        // The LUID is the key that ties an adapter to its routes, which carry the same value in
        // adapterId.
        info.id = adapter->Luid.Value;
        info.friendlyName = adapter->FriendlyName
            ? utf16ToUtf8Lenient(reinterpret_cast<const char16_t *>(adapter->FriendlyName))
            : std::string();
        info.operationalUp = adapter->OperStatus == IfOperStatusUp;
        info.interfaceType = adapter->IfType;
        info.ipv4Metric = adapter->Ipv4Metric;
        info.ipv6Metric = adapter->Ipv6Metric;
        // Only running Ethernet and wireless adapters get the extra query; for the others
        // rowReadable and hardware keep their defaults.
        if (info.operationalUp
            && (info.interfaceType == kInterfaceTypeEthernet || info.interfaceType == kInterfaceTypeWireless)) {
            MIB_IF_ROW2 row {};
            row.InterfaceLuid = adapter->Luid;
            info.rowReadable = ::GetIfEntry2(&row) == NO_ERROR;
            // The flag counts only when the row could be read, so an unreadable adapter is not
            // reported as hardware.
            info.hardware = info.rowReadable && row.InterfaceAndOperStatusFlags.HardwareInterface;
        }
        for (auto *unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            info.unicastAddresses.push_back(addressText(unicast->Address.lpSockaddr));
        }
        adapters.push_back(std::move(info));
    }

    std::vector<RouteInfo> routes;
    for (ULONG index = 0; index < table->NumEntries; ++index) {
        const MIB_IPFORWARD_ROW2 &row = table->Table[index];
        RouteInfo route;
        route.adapterId = row.InterfaceLuid.Value;
        // The table was requested for both families, so each row has to say which one it belongs
        // to.
        route.ipv4 = row.DestinationPrefix.Prefix.si_family == AF_INET;
        route.prefixLength = row.DestinationPrefix.PrefixLength;
        route.nextHop = addressText(row.NextHop);
        route.metric = row.Metric;
        routes.push_back(std::move(route));
    }
    return choosePhysicalNetwork(adapters, routes);
}

// Goes from alias to LUID to index, as there is no direct step here. On failure the Windows error
// code is returned and index keeps its old value.
NativeError interfaceIndexOf(const std::wstring &alias, std::uint32_t &index)
{
    NET_LUID luid {};
    DWORD error = ::ConvertInterfaceAliasToLuid(alias.c_str(), &luid);
    if (error != NO_ERROR) {
        return error;
    }
    NET_IFINDEX found = 0;
    error = ::ConvertInterfaceLuidToIndex(&luid, &found);
    if (error != NO_ERROR) {
        return error;
    }
    index = found;
    return kSuccess;
}

// Appends to addresses without clearing it, so the caller decides what it starts with. An
// interface without IPv4 addresses adds nothing and still gives kSuccess.
NativeError unicastIpv4Addresses(std::uint32_t interfaceIndex, std::vector<std::uint32_t> &addresses)
{
    MIB_UNICASTIPADDRESS_TABLE *rawTable = nullptr;
    if (const DWORD error = ::GetUnicastIpAddressTable(AF_INET, &rawTable); error != NO_ERROR) {
        return error;
    }
    std::unique_ptr<MIB_UNICASTIPADDRESS_TABLE, MibTableFree> table(rawTable);
    for (ULONG index = 0; index < table->NumEntries; ++index) {
        const MIB_UNICASTIPADDRESS_ROW &row = table->Table[index];
        if (row.InterfaceIndex == interfaceIndex && row.Address.si_family == AF_INET) {
            addresses.push_back(ntohl(row.Address.Ipv4.sin_addr.s_addr));
        }
    }
    return kSuccess;
}

NativeError unicastIpv6Addresses(std::uint32_t interfaceIndex, std::vector<Ipv6Address> &addresses)
{
    MIB_UNICASTIPADDRESS_TABLE *rawTable = nullptr;
    if (const DWORD error = ::GetUnicastIpAddressTable(AF_INET6, &rawTable); error != NO_ERROR) {
        return error;
    }
    std::unique_ptr<MIB_UNICASTIPADDRESS_TABLE, MibTableFree> table(rawTable);
    for (ULONG index = 0; index < table->NumEntries; ++index) {
        const MIB_UNICASTIPADDRESS_ROW &row = table->Table[index];
        if (row.InterfaceIndex == interfaceIndex && row.Address.si_family == AF_INET6) {
            Ipv6Address bytes {};
            // Unlike the IPv4 case there is no byte swap, since Ipv6Address is a byte array in
            // network order.
            std::memcpy(bytes.data(), &row.Address.Ipv6.sin6_addr, 16);
            addresses.push_back(bytes);
        }
    }
    return kSuccess;
}

// Ready means that the adapter exists, is up, and is the system's choice for at least one of the
// probe addresses. Any lookup that fails counts as not ready.
bool isTunReadyOn(const std::wstring &alias)
{
    NET_LUID luid {};
    if (alias.empty() || ::ConvertInterfaceAliasToLuid(alias.c_str(), &luid) != NO_ERROR) {
        return false;
    }
    MIB_IF_ROW2 row {};
    row.InterfaceLuid = luid;
    if (::GetIfEntry2(&row) != NO_ERROR || row.OperStatus != IfOperStatusUp) {
        return false;
    }
    for (const std::array<std::uint8_t, 4> probe :
        { std::array<std::uint8_t, 4> { 8, 8, 8, 8 }, std::array<std::uint8_t, 4> { 1, 0, 0, 1 } }) {
        SOCKADDR_INET destination {};
        destination.Ipv4.sin_family = AF_INET;
        std::memcpy(&destination.Ipv4.sin_addr, probe.data(), 4);
        MIB_IPFORWARD_ROW2 route {};
        SOCKADDR_INET source {};
        // With no interface given, the system chooses among all of them, so a match shows that the
        // adapter wins the route and does not merely have one.
        if (::GetBestRoute2(nullptr, 0, nullptr, &destination, 0, &route, &source) == NO_ERROR
            && route.InterfaceLuid.Value == luid.Value) {
            return true;
        }
    }
    return false;
}

} // namespace vesk::runner::native::windows_impl
