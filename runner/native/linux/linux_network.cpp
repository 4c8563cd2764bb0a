/*
 * Reads the machine's interfaces, addresses and routes from procfs, sysfs, getifaddrs and a
 * routing netlink socket. readLinuxPhysicalNetwork parses the route tables, collects the adapters,
 * joins the two by interface name and leaves the choice to choosePhysicalNetwork.
 * isInterfaceTunReady combines an interface's flags with routeInterfaceFor, which asks the kernel
 * where a destination would leave. Nothing is cached between calls, and a source that cannot be
 * read shows up as an empty result, nullopt or false.
 */
#include "runner/native/linux/linux_network.h"

#include "runner/native/linux/unique_fd.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace vesk::runner::native::linux_impl {

namespace {

constexpr unsigned kRouteUp = 0x0001; // RTF_UP
constexpr unsigned kRouteReject = 0x0200; // RTF_REJECT

// Runs of blanks and tabs count as one separator, so padded columns give no empty fields. The
// views point into `line`, whose text must outlive them.
std::vector<std::string_view> splitFields(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t index = 0;
    while (index < line.size()) {
        while (index < line.size() && (line[index] == ' ' || line[index] == '\t')) {
            ++index;
        }
        const std::size_t start = index;
        while (index < line.size() && line[index] != ' ' && line[index] != '\t') {
            ++index;
        }
        if (index > start) {
            fields.push_back(line.substr(start, index - start));
        }
    }
    return fields;
}

template<typename T> std::optional<T> parseHex(std::string_view text)
{
    T value {};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // Comparing the end rejects trailing characters, such as the x of a "0x" prefix. An empty text
    // or a value too large for T arrives here as an error.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<Ipv6Address> parseHexAddress(std::string_view text)
{
    // The address must be 32 digits without colons, two per byte in network order: a text starting
    // with "fe80" gives the bytes 0xFE and 0x80 first.
    if (text.size() != 32) {
        return std::nullopt;
    }
    Ipv6Address address {};
    for (int i = 0; i < 16; ++i) {
        const auto byte = parseHex<unsigned>(text.substr(static_cast<std::size_t>(2 * i), 2));
        if (!byte) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*byte);
    }
    return address;
}

// /proc/net/route prints each address as the hexadecimal of its 32-bit value in memory (network order bytes).
std::array<std::uint8_t, 4> bytesOf(std::uint32_t value)
{
    std::array<std::uint8_t, 4> bytes {};
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

template<typename Visit> void forEachLine(std::string_view text, Visit visit)
{
    while (!text.empty()) {
        const auto end = text.find('\n');
        visit(text.substr(0, end));
        // The last line may lack its newline. Leaving here is necessary because npos + 1 wraps to
        // 0, and removing nothing would repeat that line forever.
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

std::optional<std::string> readSmallFile(const std::filesystem::path &path)
{
    std::ifstream file(path);
    if (!file) {
        return std::nullopt;
    }
    // Files in /proc report a size of 0, so the content is read to its end instead of being sized
    // beforehand. An empty file gives an empty text, not nullopt.
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

std::string trimmed(std::string text)
{
    // Values in sysfs end with a newline, which would make the comparisons with "up" and "1" fail.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// Kernel interface names never hold "/" and are never "." or "..", but they come from outside this program.
bool isPlainName(std::string_view name)
{
    // readAdapters appends the name to /sys/class/net, where a slash or a dot name would lead to
    // another directory.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

} // namespace

std::vector<LinuxRoute> parseIpv4Routes(std::string_view text)
{
    std::vector<LinuxRoute> routes;
    bool header = true;
    forEachLine(text, [&](std::string_view line) {
        // The first line of the IPv4 table holds the column titles.
        if (header) {
            header = false;
            return;
        }
        const auto fields = splitFields(line);
        if (fields.size() < 8) {
            return;
        }
        const auto destination = parseHex<std::uint32_t>(fields[1]);
        const auto gateway = parseHex<std::uint32_t>(fields[2]);
        const auto flags = parseHex<unsigned>(fields[3]);
        std::uint32_t metric = 0;
        // The metric is printed in decimal, unlike the hexadecimal numbers in the other columns
        // read here.
        const auto [end, error] = std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), metric);
        const auto mask = parseHex<std::uint32_t>(fields[7]);
        if (!destination || !gateway || !flags || !mask || error != std::errc()
            || end != fields[6].data() + fields[6].size()) {
            return;
        }
        // A reject route refuses its traffic, so it leads to no network even while it is up.
        if ((*flags & kRouteUp) == 0 || (*flags & kRouteReject) != 0) {
            return;
        }
        LinuxRoute route;
        route.interfaceName = std::string(fields[0]);
        route.ipv4 = true;
        route.prefixLength = static_cast<std::uint8_t>(std::popcount(*mask));
        route.nextHop = ipv4Text(bytesOf(*gateway));
        route.metric = metric;
        routes.push_back(std::move(route));
    });
    return routes;
}

std::vector<LinuxRoute> parseIpv6Routes(std::string_view text)
{
    std::vector<LinuxRoute> routes;
    // The IPv6 table has no title line, so parsing starts with the first one.
    forEachLine(text, [&](std::string_view line) {
        const auto fields = splitFields(line);
        if (fields.size() < 10) {
            return;
        }
        // The prefix length is hexadecimal too: "40" means 64, and "80" means 128, the largest
        // value accepted below.
        const auto prefixLength = parseHex<unsigned>(fields[1]);
        const auto nextHop = parseHexAddress(fields[4]);
        const auto metric = parseHex<std::uint32_t>(fields[5]);
        const auto flags = parseHex<unsigned>(fields[8]);
        // The destination is parsed only to validate the row; LinuxRoute is filled without it.
        if (!parseHexAddress(fields[0]) || !prefixLength || *prefixLength > 128 || !nextHop || !metric || !flags) {
            return;
        }
        if ((*flags & kRouteUp) == 0 || (*flags & kRouteReject) != 0) {
            return;
        }
        LinuxRoute route;
        route.interfaceName = std::string(fields[9]);
        route.ipv4 = false;
        route.prefixLength = static_cast<std::uint8_t>(*prefixLength);
        route.nextHop = ipv6Text(*nextHop);
        route.metric = *metric;
        routes.push_back(std::move(route));
    });
    return routes;
}

std::vector<AdapterInfo> readAdapters()
{
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return {};
    }
    // getifaddrs returns an entry per address, so an interface can appear several times. The map
    // merges its entries and puts the adapters in index order.
    std::map<unsigned, AdapterInfo> byIndex;
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name || !isPlainName(entry->ifa_name)) {
            continue;
        }
        const unsigned index = ::if_nametoindex(entry->ifa_name);
        // The name no longer resolves when the interface disappeared after the list was taken.
        if (index == 0) {
            continue;
        }
        AdapterInfo &adapter = byIndex[index];
        adapter.id = index;
        adapter.friendlyName = entry->ifa_name;
        // The adapter is already recorded at this point, so an interface without an address is
        // still listed.
        if (!entry->ifa_addr) {
            continue;
        }
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
            std::array<std::uint8_t, 4> bytes {};
            std::memcpy(bytes.data(), &address->sin_addr, 4);
            adapter.unicastAddresses.push_back(ipv4Text(bytes));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto *address = reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr);
            std::array<std::uint8_t, 16> bytes {};
            std::memcpy(bytes.data(), &address->sin6_addr, 16);
            adapter.unicastAddresses.push_back(ipv6Text(bytes));
        }
    }
    ::freeifaddrs(list);

    std::vector<AdapterInfo> adapters;
    for (auto &[index, adapter] : byIndex) {
        const std::filesystem::path sys = std::filesystem::path("/sys/class/net") / adapter.friendlyName;
        // Passing an error_code selects the overload of exists that does not throw for file system
        // errors; such an error then counts as absent.
        std::error_code ignored;
        const auto operstate = readSmallFile(sys / "operstate");
        const auto type = readSmallFile(sys / "type");
        // Only "up" counts. A missing file or the state "unknown", which TUN devices report, reads
        // as not up.
        adapter.operationalUp = operstate && trimmed(*operstate) == "up";
        adapter.rowReadable = type.has_value();
        if (type && trimmed(*type) == "1") { // ARPHRD_ETHER
            const bool wireless = std::filesystem::exists(sys / "wireless", ignored)
                || std::filesystem::exists(sys / "phy80211", ignored);
            adapter.interfaceType = wireless ? kInterfaceTypeWireless : kInterfaceTypeEthernet;
        }
        // sysfs has a "device" entry for interfaces backed by a device; purely virtual ones such
        // as bridges and TUN interfaces lack it.
        adapter.hardware = std::filesystem::exists(sys / "device", ignored);
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

std::optional<PhysicalNetwork> readLinuxPhysicalNetwork()
{
    const auto ipv4 = readSmallFile("/proc/net/route");
    // The IPv4 table is required, while a missing IPv6 table merely adds no rows.
    if (!ipv4) {
        return std::nullopt;
    }
    std::vector<LinuxRoute> rows = parseIpv4Routes(*ipv4);
    if (const auto ipv6 = readSmallFile("/proc/net/ipv6_route")) { // absent when IPv6 is off
        auto more = parseIpv6Routes(*ipv6);
        rows.insert(rows.end(), more.begin(), more.end());
    }
    const std::vector<AdapterInfo> adapters = readAdapters();
    std::vector<RouteInfo> routes;
    for (const LinuxRoute &row : rows) {
        const auto adapter = std::find_if(adapters.begin(), adapters.end(),
            [&](const AdapterInfo &candidate) { return candidate.friendlyName == row.interfaceName; });
        // The routes were read before the adapters, so an interface may have gone in between; its
        // routes are dropped because there is no id to give them.
        if (adapter == adapters.end()) {
            continue;
        }
        routes.push_back({ adapter->id, row.ipv4, row.prefixLength, row.nextHop, row.metric });
    }
    return choosePhysicalNetwork(adapters, routes);
}

InterfaceAddresses interfaceAddresses(unsigned interfaceIndex)
{
    InterfaceAddresses result;
    ifaddrs *list = nullptr;
    // Index 0 names no interface. Testing it first skips getifaddrs, so this return leaves no list
    // to free.
    if (interfaceIndex == 0 || ::getifaddrs(&list) != 0) {
        return result;
    }
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name || !entry->ifa_addr || ::if_nametoindex(entry->ifa_name) != interfaceIndex) {
            continue;
        }
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
            result.ipv4.push_back(ntohl(address->sin_addr.s_addr));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto *address = reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr);
            Ipv6Address bytes {};
            std::memcpy(bytes.data(), &address->sin6_addr, 16);
            result.ipv6.push_back(bytes);
        }
    }
    ::freeifaddrs(list);
    return result;
}

// Sends one RTM_GETROUTE request and takes the outgoing interface's index from the reply. A failed
// socket call, a timeout and a destination without a route all give nullopt.
std::optional<unsigned> routeInterfaceFor(const std::array<std::uint8_t, 4> &destination)
{
    UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!socket.valid()) {
        return std::nullopt;
    }
    // Limits the wait in recv to one second, so a reply that never comes cannot block the caller.
    timeval timeout { 1, 0 };
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    // Netlink expects the header, the route message and the attributes in one contiguous block;
    // RTA_SPACE(4) leaves room for one IPv4 address.
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[RTA_SPACE(4)];
    } request {};
    // The length is set twice. Here it covers header and route message, 16 + 12 = 28 bytes, which
    // locates the attribute; afterwards the attribute's 8 bytes bring it to 36.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET;
    // A prefix of 32 bits asks about this single address.
    request.route.rtm_dst_len = 32;
    auto *attribute
        = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = RTA_DST;
    attribute->rta_len = RTA_LENGTH(4);
    std::memcpy(RTA_DATA(attribute), destination.data(), 4);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);

    // The port id stays 0, which addresses the kernel itself.
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr *>(&kernel),
            sizeof(kernel))
        < 0) {
        return std::nullopt;
    }
    // The buffer is read through nlmsghdr pointers, so it needs that type's alignment.
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t received = ::recv(socket.get(), buffer, sizeof(buffer), 0);
    if (received <= 0) {
        return std::nullopt;
    }
    auto remaining = static_cast<unsigned>(received);
    // Each path through the body returns, so only the first message is examined; NLMSG_OK makes
    // sure it lies completely within the received bytes.
    for (auto *message = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
        if (message->nlmsg_type != RTM_NEWROUTE) {
            return std::nullopt; // an error reply: no route
        }
        auto *route = static_cast<rtmsg *>(NLMSG_DATA(message));
        auto length = static_cast<int>(RTM_PAYLOAD(message));
        for (auto *item = RTM_RTA(route); RTA_OK(item, length); item = RTA_NEXT(item, length)) {
            // The payload size is checked before four bytes are copied from it.
            if (item->rta_type == RTA_OIF && RTA_PAYLOAD(item) >= sizeof(std::uint32_t)) {
                std::uint32_t index = 0;
                std::memcpy(&index, RTA_DATA(item), sizeof(index));
                return index;
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Ready means that the interface exists, is up and running, and already receives the route of at
// least one probe address.
bool isInterfaceTunReady(const std::string &interfaceName)
{
    // ifr_name holds IFNAMSIZ bytes including the terminating zero, which the zero-initialised
    // request supplies after the copy.
    if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ) {
        return false;
    }
    const unsigned index = ::if_nametoindex(interfaceName.c_str());
    if (index == 0) {
        return false;
    }
    // The socket only gives the ioctl something to act on; no data passes through it.
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        return false;
    }
    ifreq request {};
    std::memcpy(request.ifr_name, interfaceName.data(), interfaceName.size());
    if (::ioctl(socket.get(), SIOCGIFFLAGS, &request) != 0) {
        return false;
    }
    // A TUN device reports its operational state as "unknown"; running is the kernel's "up" for it.
    if ((request.ifr_flags & IFF_UP) == 0 || (request.ifr_flags & IFF_RUNNING) == 0) {
        return false;
    }
    // These addresses are only looked up in the routing table and nothing is sent to them. A
    // failed lookup gives nullopt, which never equals the index, so the other probe can still
    // succeed.
    for (const std::array<std::uint8_t, 4> probe :
        { std::array<std::uint8_t, 4> { 8, 8, 8, 8 }, std::array<std::uint8_t, 4> { 1, 0, 0, 1 } }) {
        if (routeInterfaceFor(probe) == index) {
            return true;
        }
    }
    return false;
}

} // namespace vesk::runner::native::linux_impl
