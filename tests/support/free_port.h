#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

namespace vesk::test {

// A TCP port on 127.0.0.1 that was free a moment ago, for a child or server a test starts on it. Taken below the
// system's ephemeral range (32768 and up by default), so that no outgoing connection of a parallel test takes it
// between this check and the bind; never one port twice per process.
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
        if (given.count(port) != 0) {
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
