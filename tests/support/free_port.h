#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

namespace vesk::test {

// Claims `port` among the test programs running on this machine, for the rest of this process: a lock on a file
// named after it, held until the process ends (the system lets go of it however the process ends), in the folder
// VESK_TEST_PORT_FOLDER names or a folder of the system's temporary folder. Two test programs run side by side
// would otherwise both find a port free before either's server binds it. False when another program holds it, or
// when a link or anything but a regular file stands under its name; true too when no such folder can be used,
// which leaves the bind check alone as before.
inline bool claimPort(int port)
{
    const char *named = std::getenv("VESK_TEST_PORT_FOLDER");
    std::error_code error;
    const std::filesystem::path folder = named && *named
        ? std::filesystem::path(named)
        : std::filesystem::temp_directory_path(error) / "vesk-test-ports";
    if (error) {
        return true;
    }
    if (std::filesystem::create_directory(folder, error) && !error) {
        // Shared by every user's tests, like the temporary folder itself.
        std::filesystem::permissions(folder, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, error);
    }
    const std::filesystem::path file = folder / std::to_string(port);
#ifdef _WIN32
    // A lock on the file's first byte rather than a sharing mode: wine keeps sharing modes per wine server (one a
    // test prefix) but takes byte-range locks on the file itself, so they reach every program on the machine.
    const HANDLE handle = ::CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return true;
    }
    OVERLAPPED at {};
    if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        ::CloseHandle(handle);
        return false;
    }
#else
    // N.B. the folder is every user's and the tests run as root too: neither it nor a name in it is followed as
    // a link (root would create a file where another user's link points), and only a regular file is taken (a
    // FIFO put there would block the open).
    const int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (at < 0) {
        return true;
    }
    const int fd
        = ::openat(at, file.filename().c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    ::close(at);
    if (fd < 0) {
        // Something that is no file of ours stands under the port's name: the port is left to whoever put it.
        return errno != ELOOP;
    }
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
#endif
    return true; // the handle stays open until the process ends
}

// A TCP port on 127.0.0.1 that was free a moment ago, for a child or server a test starts on it. Taken below the
// system's ephemeral range (32768 and up by default), so that no outgoing connection of a parallel test takes it
// between this check and the bind; never one port twice per process, nor one another test program claimed.
inline int freePort()
{
    static std::mutex mutex;
    static std::set<int> given;
    static std::mt19937 random(std::random_device {}());
    std::lock_guard lock(mutex);
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) {
        throw std::runtime_error("cannot start Winsock");
    }
#endif
    std::uniform_int_distribution<int> range(20000, 32000);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = range(random);
        if (given.count(port) != 0 || !claimPort(port)) {
            continue;
        }
#ifdef _WIN32
        // No SO_REUSEADDR here: on Windows it would let the bind succeed on a port another socket holds.
        const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
#else
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
#ifdef _WIN32
        ::closesocket(fd);
#else
        ::close(fd);
#endif
        if (bound) {
            given.insert(port);
            return port;
        }
    }
    throw std::runtime_error("cannot find a free port");
}

} // namespace vesk::test
