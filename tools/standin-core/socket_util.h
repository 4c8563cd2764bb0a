#pragma once

// Blocking TCP helpers of the stand-in. Every wait also watches a stop pipe (StopSignal::pollFd) so that
// shutdown never hangs on a silent peer. Plain POSIX; safe from any thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace vesk::standin {

// Owns one file descriptor and closes it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    { }
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept
        : m_fd(other.release())
    { }
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

struct HostPort {
    std::string host;
    int port = 0;
};

// "127.0.0.1:9090", "[::1]:9090", "name:80" or ":9090" (empty host). None without a port in 0..65535.
std::optional<HostPort> splitHostPort(std::string_view text);
// Puts IPv6 addresses in brackets.
std::string joinHostPort(const std::string &host, int port);

struct ListenOutcome {
    UniqueFd fd;
    int error = 0; // errno of the failed step; 0 on success
};
ListenOutcome listenTcp(const std::string &host, int port);

struct DialOutcome {
    UniqueFd fd;
    std::string remoteIp;
    std::string error; // empty on success
    bool refused = false;
};
DialOutcome dialTcp(const std::string &host, int port, std::chrono::milliseconds timeout, int stopFd);

enum class WaitStatus { Ready, TimedOut, Stopped, Failed };
WaitStatus waitReadable(int fd, int stopFd, std::chrono::milliseconds timeout);
// Reads exactly `size` bytes; Failed also covers the peer closing early.
WaitStatus readExact(int fd, void *data, std::size_t size, int stopFd, std::chrono::milliseconds timeout);
// Writes everything unless the peer fails or the stop comes.
bool sendAll(int fd, const void *data, std::size_t size, int stopFd);
bool sendAll(int fd, std::string_view data, int stopFd);

struct SocketAddress {
    std::string ip;
    int port = 0;
    bool loopback = false;
};
SocketAddress describeAddress(const sockaddr *address);
SocketAddress localAddressOf(int fd);

// The text a Go program prints for an errno, e.g. "address already in use".
std::string errnoText(int error);

} // namespace vesk::standin
