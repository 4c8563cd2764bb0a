#pragma once

// Blocking TCP helpers of the stand-in. Every wait also watches the stop handle (StopSignal::pollFd) so that
// shutdown never hangs on a silent peer. POSIX sockets, or Winsock on Windows; safe from any thread. Error numbers
// are errno values on both (Winsock's own codes are translated).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace vesk::standin {

#ifdef _WIN32
using Socket = std::uintptr_t; // SOCKET
inline constexpr Socket kNoSocket = ~Socket(0); // INVALID_SOCKET
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

// Owns one socket (or descriptor) and closes it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(Socket fd)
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

    Socket get() const { return m_fd; }
    explicit operator bool() const { return m_fd != kNoSocket; }
    Socket release()
    {
        const Socket fd = m_fd;
        m_fd = kNoSocket;
        return fd;
    }
    void reset(Socket fd = kNoSocket);

private:
    Socket m_fd = kNoSocket;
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
// Options of every listening socket: a port in use fails to bind, one whose old connections are closing does not.
void setListenOptions(Socket socket);

struct DialOutcome {
    UniqueFd fd;
    std::string remoteIp;
    std::string error; // empty on success
    bool refused = false;
};
DialOutcome dialTcp(const std::string &host, int port, std::chrono::milliseconds timeout, Socket stopFd);

enum class WaitStatus { Ready, TimedOut, Stopped, Failed };
WaitStatus waitReadable(Socket fd, Socket stopFd, std::chrono::milliseconds timeout);
// Waits until one of `count` sockets has something to read (data, its end or an error; kNoSocket entries are
// left out) or the stop comes; `ready[i]` tells which. A negative `timeoutMs` waits for ever.
WaitStatus waitAnyReadable(const Socket *fds, bool *ready, int count, Socket stopFd, int timeoutMs);
// Waits until the socket takes more bytes (or has failed, which the next send tells) or the stop comes.
WaitStatus waitWritable(Socket fd, Socket stopFd, std::chrono::milliseconds timeout);
// Reads exactly `size` bytes; Failed also covers the peer closing early.
WaitStatus readExact(Socket fd, void *data, std::size_t size, Socket stopFd, std::chrono::milliseconds timeout);
// Writes everything unless the peer fails or the stop comes.
bool sendAll(Socket fd, const void *data, std::size_t size, Socket stopFd);
bool sendAll(Socket fd, std::string_view data, Socket stopFd);
// One send of as much as the socket takes at once without waiting: the bytes sent (0 when it takes none now),
// negative on an error.
long sendSome(Socket fd, const void *data, std::size_t size);
// recv: the bytes read, 0 at the peer's end, negative on an error (lastSocketError tells which).
long receiveSome(Socket fd, void *data, std::size_t size, bool peek = false);

struct SocketAddress {
    std::string ip;
    int port = 0;
    bool loopback = false;
};
SocketAddress describeAddress(const sockaddr *address);
SocketAddress localAddressOf(Socket fd);
SocketAddress peerAddressOf(Socket fd);
// The next connection of a listening socket (not inherited by child processes), with its peer's address; an
// empty one on failure (lastSocketError tells why).
UniqueFd acceptConnection(Socket listenFd, SocketAddress &peer);
// Ends the sending direction (a half close), or both.
void shutdownSending(Socket fd);
void shutdownBoth(Socket fd);

// The error of the last failed socket call on this thread, as an errno value.
int lastSocketError();
// The text a Go program prints for an errno, e.g. "address already in use".
std::string errnoText(int error);
// True when `host` is a literal IPv4 or IPv6 address.
bool isIpLiteral(const std::string &host);
// The text of an address in network order: 4 bytes (IPv4) or 16 (IPv6).
std::string ipText(const unsigned char *address, bool v4);

} // namespace vesk::standin
