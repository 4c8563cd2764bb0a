/*
 * Finds the local process that owns the client end of a TCP connection, using Linux's /proc. The
 * port pair leads to a socket inode in the kernel's TCP tables, and that inode is then searched
 * for among the open descriptors of the running processes. Entries that cannot be read are passed
 * over, and a failed search yields no value.
 */
#include "tools/standin-core/process_lookup.h"

#include "tools/standin-core/text_util.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace vesk::standin {

namespace {

namespace fs = std::filesystem;

// Takes the hexadecimal port after the last colon: "0100007F:1F90" gives 8080. Text without a
// usable port gives -1, which matches no real port.
int hexPort(const std::string &address)
{
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        return -1;
    }
    try {
        return std::stoi(address.substr(colon + 1), nullptr, 16);
    } catch (const std::exception &) {
        return -1;
    }
}

// The socket inode of the connection whose local end is clientPort and remote end serverPort.
std::optional<std::string> findInode(const char *table, int clientPort, int serverPort)
{
    std::ifstream file(table);
    std::string line;
    std::getline(file, line); // header
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        std::string part;
        while (fields >> part) {
            parts.push_back(part);
        }
        if (parts.size() < 10) {
            continue;
        }
        // Fields 1 and 2 are the local and remote address and field 9 is the inode. Inode 0 marks
        // a connection no longer tied to an open socket, so no process could be found for it.
        if (hexPort(parts[1]) == clientPort && hexPort(parts[2]) == serverPort && parts[9] != "0") {
            return parts[9];
        }
    }
    return std::nullopt;
}

std::string readLink(const fs::path &path)
{
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    return error ? std::string() : target.string();
}

std::optional<LocalProcess> findProcessThrowing(int clientPort, int serverPort)
{
    // A client using an IPv6 socket, even for an IPv4 destination, is listed only in the second
    // table.
    auto inode = findInode("/proc/net/tcp", clientPort, serverPort);
    if (!inode) {
        inode = findInode("/proc/net/tcp6", clientPort, serverPort);
    }
    if (!inode) {
        return std::nullopt;
    }
    const std::string socketLink = "socket:[" + *inode + "]";
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator("/proc", error)) {
        const auto pid = parseInteger(entry.path().filename().string());
        if (!pid || *pid <= 0) {
            continue;
        }
        // A descriptor directory that may not be opened sets this error and gives an empty loop,
        // so the search goes on with the next process.
        std::error_code fdError;
        for (const fs::directory_entry &fd : fs::directory_iterator(entry.path() / "fd", fdError)) {
            if (readLink(fd.path()) != socketLink) {
                continue;
            }
            LocalProcess process;
            process.pid = static_cast<int>(*pid);
            process.path = readLink(entry.path() / "exe");
            process.name = fs::path(process.path).filename().string();
            // Without a readable exe link the path stays empty, and the name comes from comm,
            // which the kernel cuts to 15 characters.
            if (process.name.empty()) {
                std::ifstream comm(entry.path() / "comm");
                std::getline(comm, process.name);
            }
            return process;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<LocalProcess> findProcessOfConnection(int clientPort, int serverPort)
{
    try {
        return findProcessThrowing(clientPort, serverPort);
    } catch (const std::exception &) {
        return std::nullopt; // a process that ended while /proc was read
    }
}

} // namespace vesk::standin
