#include "tools/standin-core/socket_util.h"

#include "tools/standin-core/text_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vesk::standin {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

struct AddrInfoDeleter {
    void operator()(addrinfo *info) const { ::freeaddrinfo(info); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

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

void setBlocking(int fd, bool blocking)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
    }
}

} // namespace

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = fd;
}

std::optional<HostPort> splitHostPort(std::string_view text)
{
    std::string host;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = std::string(text.substr(1, close - 1));
        portText = text.substr(close + 2);
    } else {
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

std::string joinHostPort(const std::string &host, int port)
{
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + std::to_string(port);
    }
    return host + ":" + std::to_string(port);
}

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
    UniqueFd fd(::socket(info->ai_family, info->ai_socktype | SOCK_CLOEXEC, info->ai_protocol));
    if (!fd) {
        outcome.error = errno;
        return outcome;
    }
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), info->ai_addr, info->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
        outcome.error = errno;
        return outcome;
    }
    outcome.fd = std::move(fd);
    return outcome;
}

DialOutcome dialTcp(const std::string &host, int port, std::chrono::milliseconds timeout, int stopFd)
{
    DialOutcome outcome;
    int resolveError = 0;
    const AddrInfoList list = resolve(host, port, false, resolveError);
    if (resolveError != 0 || !list) {
        outcome.error = "lookup " + host + ": " + ::gai_strerror(resolveError);
        return outcome;
    }
    const auto deadline = Clock::now() + timeout;
    for (const addrinfo *info = list.get(); info != nullptr; info = info->ai_next) {
        UniqueFd fd(::socket(info->ai_family, info->ai_socktype | SOCK_CLOEXEC, info->ai_protocol));
        if (!fd) {
            outcome.error = "socket: " + errnoText(errno);
            continue;
        }
        setBlocking(fd.get(), false);
        int result = ::connect(fd.get(), info->ai_addr, info->ai_addrlen);
        if (result != 0 && errno == EINPROGRESS) {
            pollfd fds[2] = { { fd.get(), POLLOUT, 0 }, { stopFd, POLLIN, 0 } };
            int ready = 0;
            do {
                ready = ::poll(fds, 2, remainingMs(deadline));
            } while (ready < 0 && errno == EINTR);
            if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
                outcome.error = "stopped";
                return outcome;
            }
            if (ready <= 0) {
                outcome.error = "dial tcp " + joinHostPort(host, port) + ": i/o timeout";
                return outcome;
            }
            int socketError = 0;
            socklen_t length = sizeof socketError;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &socketError, &length);
            result = socketError == 0 ? 0 : -1;
            errno = socketError;
        }
        if (result != 0) {
            outcome.refused = errno == ECONNREFUSED;
            outcome.error = "dial tcp " + joinHostPort(host, port) + ": connect: " + errnoText(errno);
            continue;
        }
        setBlocking(fd.get(), true);
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        outcome.remoteIp = describeAddress(info->ai_addr).ip;
        outcome.fd = std::move(fd);
        outcome.error.clear();
        outcome.refused = false;
        return outcome;
    }
    return outcome;
}

WaitStatus waitReadable(int fd, int stopFd, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (true) {
        pollfd fds[2] = { { fd, POLLIN, 0 }, { stopFd, POLLIN, 0 } };
        const int ready = ::poll(fds, 2, remainingMs(deadline));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return WaitStatus::Failed;
        }
        if (ready == 0) {
            return WaitStatus::TimedOut;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return WaitStatus::Stopped;
        }
        return WaitStatus::Ready;
    }
}

WaitStatus readExact(int fd, void *data, std::size_t size, int stopFd, std::chrono::milliseconds timeout)
{
    auto *bytes = static_cast<char *>(data);
    std::size_t done = 0;
    const auto deadline = Clock::now() + timeout;
    while (done < size) {
        const WaitStatus status = waitReadable(fd, stopFd, std::chrono::milliseconds(remainingMs(deadline)));
        if (status != WaitStatus::Ready) {
            return status;
        }
        const ssize_t got = ::recv(fd, bytes + done, size - done, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            return WaitStatus::Failed;
        }
        done += static_cast<std::size_t>(got);
    }
    return WaitStatus::Ready;
}

bool sendAll(int fd, const void *data, std::size_t size, int stopFd)
{
    const auto *bytes = static_cast<const char *>(data);
    std::size_t done = 0;
    while (done < size) {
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
}

bool sendAll(int fd, std::string_view data, int stopFd)
{
    return sendAll(fd, data.data(), data.size(), stopFd);
}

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
        result.loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)
            || (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127);
    }
    result.ip = text;
    return result;
}

SocketAddress localAddressOf(int fd)
{
    sockaddr_storage storage {};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0) {
        return {};
    }
    return describeAddress(reinterpret_cast<const sockaddr *>(&storage));
}

std::string errnoText(int error)
{
    char buffer[256] = {};
    const char *text = ::strerror_r(error, buffer, sizeof buffer);
    return toLower(text);
}

} // namespace vesk::standin
