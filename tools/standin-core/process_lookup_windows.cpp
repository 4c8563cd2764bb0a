/*
 * Maps a pair of TCP ports to the process that owns the client socket, using the Windows IP
 * helper. The IPv4 table is searched first, then the IPv6 one; the owning process is then opened
 * to read its image path, which is converted to UTF-8 and cut down to the file name. No state is
 * kept between calls, and a failure at any step ends in an empty result.
 */
#include "tools/standin-core/process_lookup.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

namespace vesk::standin {

namespace {

// The connection table of one address family with the owning process of each row; empty on failure.
std::vector<unsigned char> tcpTable(ULONG family)
{
    std::vector<unsigned char> table;
    DWORD size = 0;
    // The first call passes no buffer and size 0, so it reports the size needed; a later call
    // fills the table. Four attempts bound the loop when the table keeps growing.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD result = ::GetExtendedTcpTable(
            table.empty() ? nullptr : table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (result == NO_ERROR) {
            return table;
        }
        if (result != ERROR_INSUFFICIENT_BUFFER) {
            break;
        }
        table.resize(size); // connections may come between the two calls: ask again
    }
    return {};
}

// The low 16 bits hold the port in network order: port 80 is stored as 0x5000 and comes back as
// 80.
int portOf(DWORD networkOrder)
{
    return ntohs(static_cast<u_short>(networkOrder & 0xFFFF));
}

std::optional<DWORD> owningProcess(int clientPort, int serverPort)
{
    const std::vector<unsigned char> v4 = tcpTable(AF_INET);
    if (!v4.empty()) {
        const auto *rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(v4.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID &row = rows->table[i];
            // A loopback connection has a row for each end, with the ports swapped; this order
            // picks the client's.
            if (portOf(row.dwLocalPort) == clientPort && portOf(row.dwRemotePort) == serverPort) {
                return row.dwOwningPid;
            }
        }
    }
    const std::vector<unsigned char> v6 = tcpTable(AF_INET6);
    if (!v6.empty()) {
        const auto *rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *>(v6.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID &row = rows->table[i];
            if (portOf(row.dwLocalPort) == clientPort && portOf(row.dwRemotePort) == serverPort) {
                return row.dwOwningPid;
            }
        }
    }
    return std::nullopt;
}

// With an explicit `length` no terminator is converted or counted.
std::string utf8(const wchar_t *text, int length)
{
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string result(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text, length, result.data(), size, nullptr, nullptr);
    }
    return result;
}

} // namespace

std::optional<LocalProcess> findProcessOfConnection(int clientPort, int serverPort)
{
    const std::optional<DWORD> pid = owningProcess(clientPort, serverPort);
    if (!pid || *pid == 0) {
        return std::nullopt;
    }
    LocalProcess process;
    process.pid = static_cast<int>(*pid);
    // Reading a process's image name needs only the limited right, which other users' processes grant too.
    if (HANDLE handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid)) {
        wchar_t path[MAX_PATH * 4];
        // In: the capacity in characters. Out: the path's length without its terminator.
        DWORD length = static_cast<DWORD>(sizeof path / sizeof path[0]);
        if (::QueryFullProcessImageNameW(handle, 0, path, &length)) {
            process.path = utf8(path, static_cast<int>(length));
        }
        ::CloseHandle(handle);
    }
    const std::size_t slash = process.path.find_last_of("\\/");
    process.name = slash == std::string::npos ? process.path : process.path.substr(slash + 1);
    if (process.name.empty()) {
        return std::nullopt; // a process that ended meanwhile, or one whose image cannot be read
    }
    return process;
}

} // namespace vesk::standin
