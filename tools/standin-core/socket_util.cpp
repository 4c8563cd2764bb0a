/*
 * Provides TCP over POSIX sockets or Winsock behind one set of functions: resolving, listening,
 * dialing, waiting, reading, writing and describing addresses. The waits watch a stop socket next
 * to the data socket, and when both are ready the stop wins. Nothing here reads from the stop
 * socket, so once readable it ends later waits too. Operations with a time-out fix a steady-clock
 * deadline and wait only for what is left of it on each round. Errors pass through
 * lastSocketError, which must be called before another socket call replaces the code.
 */
#include "tools/standin-core/socket_util.h"

#include "tools/standin-core/text_util.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <memory>
#include <type_traits>

namespace vesk::standin {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because a negative time-out means waiting for ever to poll and selectSockets.
// Part of a millisecond is cut off: 1.9 ms left gives 1.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

struct AddrInfoDeleter {
    void operator()(addrinfo *info) const { ::freeaddrinfo(info); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// An empty host becomes a null node, which getaddrinfo turns into the wildcard address when
// `passive` is set and into loopback otherwise. The result may mix IPv4 and IPv6 entries. On
// failure `error` is non-zero and the list is empty.
AddrInfoList resolve(const std::string &host, int port, bool passive, int &error)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    error = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    return AddrInfoList(found);
}

#ifdef _WIN32
// The header declares Socket as a plain integer; the build fails here if that ever differs from
// Winsock's own type.
static_assert(std::is_same_v<Socket, SOCKET>);

// Winsock is started once for the whole process, before main.
struct WinsockSession {
    WinsockSession()
    {
        WSADATA data {};
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockSession() { ::WSACleanup(); }
};
const WinsockSession g_winsock;

Socket openSocket(int family, int type, int protocol)
{
    // Not inherited by child processes, like SOCK_CLOEXEC.
    return ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void setBlocking(Socket fd, bool blocking)
{
    // FIONBIO takes the opposite sense: 1 turns non-blocking mode on.
    u_long nonBlocking = blocking ? 0 : 1;
    ::ioctlsocket(fd, FIONBIO, &nonBlocking);
}

// select() with up to three sets over a few sockets; the count of ready ones, 0 at the time-out, negative on
// an error. Winsock's select waits on sockets only, and reports a failed connect in the exception set.
int selectSockets(fd_set *read, fd_set *write, fd_set *except, int timeoutMs)
{
    timeval timeout {};
    timeval *limit = nullptr;
    // A negative time-out leaves `limit` null, which waits for ever; 2500 ms becomes 2 s and
    // 500000 µs.
    if (timeoutMs >= 0) {
        timeout.tv_sec = timeoutMs / 1000;
        timeout.tv_usec = (timeoutMs % 1000) * 1000;
        limit = &timeout;
    }
    // Winsock ignores the first argument. The sets are overwritten with the ready sockets, so
    // callers must fill them anew before each call.
    return ::select(0, read, write, except, limit);
}
#else
Socket openSocket(int family, int type, int protocol)
{
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

void setBlocking(Socket fd, bool blocking)
{
    // The current flags are read first so that only O_NONBLOCK changes.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
    }
}
#endif

} // namespace

// Closes the held socket before taking over `fd`, so `fd` must not be the one already held.
// Without an argument it only closes.
void UniqueFd::reset(Socket fd)
{
    if (m_fd != kNoSocket) {
#ifdef _WIN32
        ::closesocket(m_fd);
#else
        ::close(m_fd);
#endif
    }
    m_fd = fd;
}

std::optional<HostPort> splitHostPort(std::string_view text)
{
    std::string host;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // In "[::1]:9090" the bracket closes at index 4, index 5 must be the colon, and the port
        // starts at index 6. "[::1]" alone is refused.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = std::string(text.substr(1, close - 1));
        portText = text.substr(close + 2);
    } else {
        // The last colon splits the text, so "::1:9090" leaves "::1" as the host, which the check
        // below refuses.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host = std::string(text.substr(0, colon));
        if (host.find(':') != std::string::npos) {
            return std::nullopt; // an IPv6 address needs brackets
        }
        portText = text.substr(colon + 1);
    }
    const auto port = parseInteger(portText);
    if (!port || *port < 0 || *port > 65535) {
        return std::nullopt;
    }
    return HostPort { host, static_cast<int>(*port) };
}

// Expects an IPv6 host without brackets: "::1" and 80 give "[::1]:80", which splitHostPort takes
// apart again.
std::string joinHostPort(const std::string &host, int port)
{
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + std::to_string(port);
    }
    return host + ":" + std::to_string(port);
}

// Binds only the first address the lookup returns. A failed lookup is reported as EADDRNOTAVAIL
// whatever the resolver said, since its codes are not errno values.
ListenOutcome listenTcp(const std::string &host, int port)
{
    ListenOutcome outcome;
    int resolveError = 0;
    const AddrInfoList list = resolve(host, port, true, resolveError);
    if (resolveError != 0 || !list) {
        outcome.error = EADDRNOTAVAIL;
        return outcome;
    }
    const addrinfo *info = list.get();
    UniqueFd fd(openSocket(info->ai_family, info->ai_socktype, info->ai_protocol));
    if (!fd) {
        outcome.error = lastSocketError();
        return outcome;
    }
    setListenOptions(fd.get());
    if (::bind(fd.get(), info->ai_addr, static_cast<int>(info->ai_addrlen)) != 0 || ::listen(fd.get(), 128) != 0) {
        // Read before `fd` is destroyed, as closing the socket can replace the error.
        outcome.error = lastSocketError();
        return outcome;
    }
    outcome.fd = std::move(fd);
    return outcome;
}

// The options count only when set before bind. On POSIX, SO_REUSEADDR gets past connections still
// in TIME_WAIT but does not take a port from an active listener.
void setListenOptions(Socket socket)
{
    const int on = 1;
#ifdef _WIN32
    // Windows lets a socket with SO_REUSEADDR take a port that another one listens on; exclusive use refuses
    // that, and a port whose old connections are closing can be bound again without any option.
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on);
#else
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
}

// Tries the resolved addresses in order until one connects. A failed address moves on to the next,
// while a stop or the time-out ends the whole dial. The `timeout` is shared by all the connection
// attempts and starts after the lookup.
DialOutcome dialTcp(const std::string &host, int port, std::chrono::milliseconds timeout, Socket stopFd)
{
    DialOutcome outcome;
    int resolveError = 0;
    const AddrInfoList list = resolve(host, port, false, resolveError);
    if (resolveError != 0 || !list) {
#ifdef _WIN32
        outcome.error = "lookup " + host + ": " + ::gai_strerrorA(resolveError);
#else
        outcome.error = "lookup " + host + ": " + ::gai_strerror(resolveError);
#endif
        return outcome;
    }
    const auto deadline = Clock::now() + timeout;
    for (const addrinfo *info = list.get(); info != nullptr; info = info->ai_next) {
        UniqueFd fd(openSocket(info->ai_family, info->ai_socktype, info->ai_protocol));
        if (!fd) {
            outcome.error = "socket: " + errnoText(lastSocketError());
            continue;
        }
        // In non-blocking mode connect returns at once, so the wait below can watch `stopFd` and
        // the deadline as well.
        setBlocking(fd.get(), false);
        int result = ::connect(fd.get(), info->ai_addr, static_cast<int>(info->ai_addrlen));
        int error = result == 0 ? 0 : lastSocketError();
#ifdef _WIN32
        const bool pending = result != 0 && error == EWOULDBLOCK;
#else
        // Winsock reports a connect under way as "would block", POSIX as "in progress". An
        // immediate success or failure skips the wait.
        const bool pending = result != 0 && error == EINPROGRESS;
#endif
        if (pending) {
#ifdef _WIN32
            fd_set stop;
            fd_set writable;
            fd_set failed;
            FD_ZERO(&stop);
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(stopFd, &stop);
            FD_SET(fd.get(), &writable);
            FD_SET(fd.get(), &failed);
            const int ready = selectSockets(&stop, &writable, &failed, remainingMs(deadline));
            const bool stopped = ready > 0 && FD_ISSET(stopFd, &stop);
#else
            pollfd fds[2] = { { fd.get(), POLLOUT, 0 }, { stopFd, POLLIN, 0 } };
            int ready = 0;
            do {
                // The time left is worked out again after each signal, so interruptions do not
                // extend the deadline.
                ready = ::poll(fds, 2, remainingMs(deadline));
            } while (ready < 0 && errno == EINTR);
            const bool stopped = ready > 0 && (fds[1].revents & POLLIN) != 0;
#endif
            // Checked before the connect's result: a connection completed at the same moment is
            // dropped, and `fd` closes it.
            if (stopped) {
                outcome.error = "stopped";
                return outcome;
            }
            if (ready <= 0) {
                outcome.error = "dial tcp " + joinHostPort(host, port) + ": i/o timeout";
                return outcome;
            }
            // Being woken only means that the attempt has ended; SO_ERROR holds its outcome, with
            // 0 for success.
            int socketError = 0;
            socklen_t length = sizeof socketError;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&socketError), &length);
            result = socketError == 0 ? 0 : -1;
#ifdef _WIN32
            ::WSASetLastError(socketError);
            // SO_ERROR gives a Winsock code here. Storing it as the thread's last error lets
            // lastSocketError translate it, so the ECONNREFUSED test below works on both
            // platforms.
            error = socketError == 0 ? 0 : lastSocketError();
#else
            error = socketError;
#endif
        }
        if (result != 0) {
            // Set anew by each failed connect, so a later address that fails for another reason
            // replaces an earlier refusal.
            outcome.refused = error == ECONNREFUSED;
            outcome.error = "dial tcp " + joinHostPort(host, port) + ": connect: " + errnoText(error);
            continue;
        }
        // The caller gets a blocking socket, with Nagle's delay turned off so that small writes
        // leave at once.
        setBlocking(fd.get(), true);
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
        outcome.remoteIp = describeAddress(info->ai_addr).ip;
        outcome.fd = std::move(fd);
        outcome.error.clear();
        outcome.refused = false;
        return outcome;
    }
    return outcome;
}

// The one-socket form of waitAnyReadable. The flag can be dropped because the returned status
// already says that `fd` is ready.
WaitStatus waitReadable(Socket fd, Socket stopFd, std::chrono::milliseconds timeout)
{
    bool ready = false;
    return waitAnyReadable(&fd, &ready, 1, stopFd, static_cast<int>(timeout.count()));
}

WaitStatus waitAnyReadable(const Socket *fds, bool *ready, int count, Socket stopFd, int timeoutMs)
{
    constexpr int kMaxSockets = 4;
    // The limit matches the size of the `polled` array below, which has one more slot for the stop
    // handle.
    if (count < 0 || count > kMaxSockets) {
        return WaitStatus::Failed;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    while (true) {
        // Worked out on each round, so a poll restarted after a signal waits only for the
        // remainder; -1 keeps an endless wait endless.
        const int wait = timeoutMs < 0 ? -1 : remainingMs(deadline);
#ifdef _WIN32
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(stopFd, &readable);
        for (int i = 0; i < count; ++i) {
            // FD_SET has no notion of an absent socket, so empty entries must be skipped here and
            // again when the results are read.
            if (fds[i] != kNoSocket) {
                FD_SET(fds[i], &readable);
            }
        }
        const int result = selectSockets(&readable, nullptr, nullptr, wait);
        if (result < 0) {
            return WaitStatus::Failed;
        }
        if (result == 0) {
            return WaitStatus::TimedOut;
        }
        // Returns without touching `ready`; callers may read the flags only after Ready.
        if (FD_ISSET(stopFd, &readable)) {
            return WaitStatus::Stopped;
        }
        for (int i = 0; i < count; ++i) {
            ready[i] = fds[i] != kNoSocket && FD_ISSET(fds[i], &readable);
        }
        return WaitStatus::Ready;
#else
        pollfd polled[kMaxSockets + 1];
        for (int i = 0; i < count; ++i) {
            // An entry of kNoSocket is -1, and poll ignores negative descriptors and leaves their
            // `revents` at 0.
            polled[i] = { fds[i], POLLIN, 0 };
        }
        polled[count] = { stopFd, POLLIN, 0 };
        const int result = ::poll(polled, static_cast<nfds_t>(count + 1), wait);
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            return WaitStatus::Failed;
        }
        if (result == 0) {
            return WaitStatus::TimedOut;
        }
        if ((polled[count].revents & POLLIN) != 0) {
            return WaitStatus::Stopped;
        }
        for (int i = 0; i < count; ++i) {
            // Counts any event, not just POLLIN: a hang-up or error must also lead the caller to a
            // receive, which then reports it.
            ready[i] = polled[i].revents != 0;
        }
        return WaitStatus::Ready;
#endif
    }
}

// Unlike waitAnyReadable, a negative `timeout` does not wait for ever: remainingMs turns it into
// 0, a single check.
WaitStatus waitWritable(Socket fd, Socket stopFd, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (true) {
        const int wait = remainingMs(deadline);
#ifdef _WIN32
        fd_set stop;
        fd_set writable;
        fd_set failed;
        FD_ZERO(&stop);
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(stopFd, &stop);
        FD_SET(fd, &writable);
        // A failed socket wakes the wait as well and still yields Ready. The POSIX branch gets
        // this from poll, which reports errors and hang-ups unasked.
        FD_SET(fd, &failed);
        const int result = selectSockets(&stop, &writable, &failed, wait);
        if (result < 0) {
            return WaitStatus::Failed;
        }
        if (result == 0) {
            return WaitStatus::TimedOut;
        }
        return FD_ISSET(stopFd, &stop) ? WaitStatus::Stopped : WaitStatus::Ready;
#else
        pollfd polled[2] = { { fd, POLLOUT, 0 }, { stopFd, POLLIN, 0 } };
        const int result = ::poll(polled, 2, wait);
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            return WaitStatus::Failed;
        }
        if (result == 0) {
            return WaitStatus::TimedOut;
        }
        return (polled[1].revents & POLLIN) != 0 ? WaitStatus::Stopped : WaitStatus::Ready;
#endif
    }
}

// With `peek` the bytes stay queued, and the next receive returns them again.
long receiveSome(Socket fd, void *data, std::size_t size, bool peek)
{
#ifdef _WIN32
    // Winsock takes an int length, so larger requests are cut to the largest int; callers have to
    // cope with short reads anyway.
    const int chunk = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    return ::recv(fd, static_cast<char *>(data), chunk, peek ? MSG_PEEK : 0);
#else
    return static_cast<long>(::recv(fd, data, size, peek ? MSG_PEEK : 0));
#endif
}

// The deadline covers the whole read, not each piece. Size 0 gives Ready without waiting. When
// another status is returned, bytes already received are gone from the socket, and their count is
// not reported.
WaitStatus readExact(Socket fd, void *data, std::size_t size, Socket stopFd, std::chrono::milliseconds timeout)
{
    auto *bytes = static_cast<char *>(data);
    std::size_t done = 0;
    const auto deadline = Clock::now() + timeout;
    while (done < size) {
        const WaitStatus status = waitReadable(fd, stopFd, std::chrono::milliseconds(remainingMs(deadline)));
        if (status != WaitStatus::Ready) {
            return status;
        }
        // Continues where the last piece ended: if 4 of 10 bytes have come, this asks for 6 at
        // offset 4.
        const long got = receiveSome(fd, bytes + done, size - done);
        if (got < 0 && (lastSocketError() == EINTR || lastSocketError() == EAGAIN)) {
            continue;
        }
        // A result of 0 is the peer's end of stream, a failure here because bytes are still owed.
        if (got <= 0) {
            return WaitStatus::Failed;
        }
        done += static_cast<std::size_t>(got);
    }
    return WaitStatus::Ready;
}

// Has no time-out: it lasts until everything is handed over, the socket fails or the stop comes.
// After false, part of the data may already be sent, so the stream cannot be resumed from the
// start of `data`.
bool sendAll(Socket fd, const void *data, std::size_t size, Socket stopFd)
{
    const auto *bytes = static_cast<const char *>(data);
    std::size_t done = 0;
#ifdef _WIN32
    // Winsock has no per-call non-blocking flag: wait until the socket takes more, then hand it a slice. A stop
    // shuts the relayed sockets down, which also ends a send that waits for room.
    constexpr std::size_t kSlice = 64 * 1024;
    while (done < size) {
        fd_set stop;
        fd_set writable;
        fd_set failed;
        FD_ZERO(&stop);
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(stopFd, &stop);
        FD_SET(fd, &writable);
        FD_SET(fd, &failed);
        const int ready = selectSockets(&stop, &writable, &failed, -1);
        if (ready <= 0 || FD_ISSET(stopFd, &stop) || FD_ISSET(fd, &failed)) {
            return false;
        }
        // At most 64 KiB per round: 150000 bytes are offered as 65536, 65536 and 18928 when each
        // send takes its full slice.
        const std::size_t slice = size - done < kSlice ? size - done : kSlice;
        const int sent = ::send(fd, bytes + done, static_cast<int>(slice), 0);
        if (sent <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
#else
    while (done < size) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // process. MSG_DONTWAIT makes a full buffer return EAGAIN, so the wait happens in poll,
        // where the stop is seen.
        const ssize_t sent = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd fds[2] = { { fd, POLLOUT, 0 }, { stopFd, POLLIN, 0 } };
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0 || (fds[1].revents & POLLIN) != 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0) {
                return false;
            }
            continue;
        }
        return false;
    }
    return true;
#endif
}

// A short count is normal: the caller keeps the unsent rest and offers it again, for example after
// waitWritable.
long sendSome(Socket fd, const void *data, std::size_t size)
{
#ifdef _WIN32
    // Winsock has no per-call non-blocking flag: a slice that a socket found writable takes without a long wait.
    constexpr std::size_t kSlice = 64 * 1024;
    const int sent = ::send(fd, static_cast<const char *>(data), static_cast<int>(size < kSlice ? size : kSlice), 0);
    return sent < 0 ? -1 : sent;
#else
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full buffer and a signal both mean "nothing sent yet", so they must not look like a broken
    // connection.
    if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        return 0;
    }
    return static_cast<long>(sent);
#endif
}

bool sendAll(Socket fd, std::string_view data, Socket stopFd)
{
    return sendAll(fd, data.data(), data.size(), stopFd);
}

// `address` must point to a complete structure of the family it names. Other families give an
// empty ip, port 0 and no loopback.
SocketAddress describeAddress(const sockaddr *address)
{
    SocketAddress result;
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        result.port = ntohs(v4->sin_port);
        result.loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    } else if (address->sa_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        result.port = ntohs(v6->sin6_port);
        // Besides ::1, an IPv4 loopback peer can show up on an IPv6 socket as ::ffff:127.0.0.1.
        // Byte 12 is the first byte of the embedded IPv4 address.
        result.loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)
            || (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127);
    }
    result.ip = text;
    return result;
}

SocketAddress localAddressOf(Socket fd)
{
    // Large enough for either family, which is known only after the call.
    sockaddr_storage storage {};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0) {
        return {};
    }
    return describeAddress(reinterpret_cast<const sockaddr *>(&storage));
}

SocketAddress peerAddressOf(Socket fd)
{
    sockaddr_storage storage {};
    socklen_t length = sizeof storage;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0) {
        return {};
    }
    return describeAddress(reinterpret_cast<const sockaddr *>(&storage));
}

// `peer` is written only when a connection was accepted; on failure it keeps its earlier value.
UniqueFd acceptConnection(Socket listenFd, SocketAddress &peer)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
#ifdef _WIN32
    // An accepted socket takes its listener's attributes; the listener is not inheritable.
    UniqueFd client(::accept(listenFd, reinterpret_cast<sockaddr *>(&address), &length));
#else
    // Sets close-on-exec in the same step as the accept, leaving no gap in which another thread's
    // fork and exec could inherit the socket.
    UniqueFd client(::accept4(listenFd, reinterpret_cast<sockaddr *>(&address), &length, SOCK_CLOEXEC));
#endif
    if (client) {
        peer = describeAddress(reinterpret_cast<const sockaddr *>(&address));
    }
    return client;
}

void shutdownSending(Socket fd)
{
#ifdef _WIN32
    ::shutdown(fd, SD_SEND);
#else
    ::shutdown(fd, SHUT_WR);
#endif
}

// Wakes threads blocked on the socket but does not close it; its owner still has to.
void shutdownBoth(Socket fd)
{
#ifdef _WIN32
    ::shutdown(fd, SD_BOTH);
#else
    ::shutdown(fd, SHUT_RDWR);
#endif
}

int lastSocketError()
{
#ifdef _WIN32
    switch (const int code = ::WSAGetLastError()) {
    case WSAEINTR:
        return EINTR;
    case WSAEWOULDBLOCK:
        return EWOULDBLOCK;
    case WSAEINPROGRESS:
        return EINPROGRESS;
    case WSAEACCES:
        return EACCES;
    case WSAEMFILE:
        return EMFILE;
    case WSAENOBUFS:
        return ENOBUFS;
    case WSAEADDRINUSE:
        return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
        return EADDRNOTAVAIL;
    case WSAENETUNREACH:
        return ENETUNREACH;
    case WSAECONNABORTED:
        return ECONNABORTED;
    case WSAECONNRESET:
        return ECONNRESET;
    case WSAENOTCONN:
        return ENOTCONN;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAEHOSTUNREACH:
        return EHOSTUNREACH;
    default:
        // Other codes pass through untranslated, and errnoText prints them by number: 10038
        // becomes "winsock error 10038".
        return code;
    }
#else
    return errno;
#endif
}

std::string errnoText(int error)
{
#ifdef _WIN32
    // The C library here knows only the classic errno texts; the socket ones read as on other systems.
    switch (error) {
    case EADDRINUSE:
        return "address already in use";
    case EADDRNOTAVAIL:
        return "cannot assign requested address";
    case ECONNREFUSED:
        return "connection refused";
    case ECONNRESET:
        return "connection reset by peer";
    case ECONNABORTED:
        return "software caused connection abort";
    case ETIMEDOUT:
        return "connection timed out";
    case ENETUNREACH:
        return "network is unreachable";
    case EHOSTUNREACH:
        return "no route to host";
    case ENOTCONN:
        return "transport endpoint is not connected";
    case EACCES:
        return "permission denied";
    case EMFILE:
        return "too many open files";
    case ENOBUFS:
        return "no buffer space available";
    default:
        break;
    }
    if (error >= WSABASEERR) {
        return "winsock error " + std::to_string(error);
    }
    return toLower(std::strerror(error));
#else
    char buffer[256] = {};
    // This variant of strerror_r returns the text and may leave `buffer` unused, so only the
    // returned pointer is read.
    const char *text = ::strerror_r(error, buffer, sizeof buffer);
    return toLower(text);
#endif
}

std::string ipText(const unsigned char *address, bool v4)
{
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v4 ? AF_INET : AF_INET6, address, text, sizeof text);
    return text;
}

// Names and bracketed addresses such as "[::1]" give false. The buffer fits the larger IPv6 form.
bool isIpLiteral(const std::string &host)
{
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

} // namespace vesk::standin
