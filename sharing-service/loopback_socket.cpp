#include "sharing-service/loopback_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vesk::sharing {

namespace {

// The longest single poll, and so roughly how long a raised stop token can go unnoticed.
constexpr auto kSlice = std::chrono::milliseconds(50);

#ifdef _WIN32
using PollFd = WSAPOLLFD;
int pollOne(PollFd *fd, int milliseconds)
{
    return WSAPoll(fd, 1, milliseconds);
}
int lastError()
{
    return WSAGetLastError();
}
bool wouldBlock(int error)
{
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
}
void closeNative(TcpSocket::Native handle)
{
    closesocket(static_cast<SOCKET>(handle));
}
bool setNonBlocking(TcpSocket::Native handle)
{
    u_long on = 1;
    return ioctlsocket(static_cast<SOCKET>(handle), FIONBIO, &on) == 0;
}
struct WinsockStart {
    WinsockStart()
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};
// The function-local static runs WSAStartup once, on the first socket, even when several threads
// open sockets together.
void ensureStarted()
{
    static WinsockStart started;
}
std::string errorText(int error)
{
    return "socket error " + std::to_string(error);
}
constexpr TcpSocket::Native kInvalid = static_cast<TcpSocket::Native>(INVALID_SOCKET);
#else
using PollFd = pollfd;
int pollOne(PollFd *fd, int milliseconds)
{
    return ::poll(fd, 1, milliseconds);
}
int lastError()
{
    return errno;
}
// EINPROGRESS is what a non-blocking connect reports while the connection is still being made;
// connectLoopback waits on it instead of failing.
bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS;
}
void closeNative(TcpSocket::Native handle)
{
    ::close(handle);
}
bool setNonBlocking(TcpSocket::Native handle)
{
    // F_SETFL replaces the whole set of flags, so the current ones are read first and kept.
    const int flags = ::fcntl(handle, F_GETFL);
    return flags >= 0 && ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) == 0;
}
void ensureStarted() { }
std::string errorText(int error)
{
    return std::strerror(error);
}
constexpr TcpSocket::Native kInvalid = -1;
#endif

TcpSocket::Native openSocket()
{
    ensureStarted();
#ifdef _WIN32
    SOCKET handle = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return handle == INVALID_SOCKET ? kInvalid : static_cast<TcpSocket::Native>(handle);
#else
    // SOCK_CLOEXEC keeps the descriptor out of programs this process executes.
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
#endif
}

sockaddr_in loopbackAddress(std::uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

TcpSocket::TcpSocket(Native handle)
    : m_handle(handle)
    , m_valid(handle != kInvalid)
{ }

TcpSocket::~TcpSocket()
{
    close();
}

TcpSocket::TcpSocket(TcpSocket &&other) noexcept
    : m_handle(other.m_handle)
    , m_valid(std::exchange(other.m_valid, false))
{ }

TcpSocket &TcpSocket::operator=(TcpSocket &&other) noexcept
{
    if (this != &other) {
        // Releases the handle held so far. Without the self-assignment check this would close the
        // very handle about to be kept.
        close();
        m_handle = other.m_handle;
        m_valid = std::exchange(other.m_valid, false);
    }
    return *this;
}

bool TcpSocket::valid() const
{
    return m_valid;
}

// May be called repeatedly. The old number stays in m_handle, so m_valid must be cleared: the
// system can give the same number to another socket, which a second close would hit.
void TcpSocket::close()
{
    if (m_valid) {
        closeNative(m_handle);
        m_valid = false;
    }
}

Result<TcpSocket> TcpSocket::listenLoopback()
{
    TcpSocket socket(openSocket());
    if (!socket.valid()) {
        return Error { errorText(lastError()) };
    }
    const auto address = loopbackAddress(0);
    if (::bind(socket.m_handle, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || ::listen(socket.m_handle, 64) != 0 || !setNonBlocking(socket.m_handle)) {
        // The error is read before `socket` goes out of scope, because closing the handle could
        // overwrite it.
        return Error { errorText(lastError()) };
    }
    return socket;
}

std::uint16_t TcpSocket::localPort() const
{
    sockaddr_in address {};
    socklen_t size = sizeof address;
    if (!m_valid || ::getsockname(m_handle, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// Returns nullopt once the socket is ready. Stop is tested before the deadline, and both before
// polling, so an expired deadline gives "timeout" even when data is already there. accept compares
// these two message texts, so they must change together.
Status TcpSocket::waitFor(bool readable, Clock::time_point deadline, std::stop_token stop) const
{
    for (;;) {
        if (stop.stop_requested()) {
            return fail("cancelled");
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return fail("timeout");
        }
        const auto slice = std::min<Clock::duration>(deadline - now, kSlice);
        PollFd fd {};
        fd.fd = m_handle;
        fd.events = readable ? POLLIN : POLLOUT;
        // Rounded up because a remainder below 1 ms would become a zero timeout and spin. With 120
        // ms left the polls last about 50, 50 and 20 ms.
        const int ready = pollOne(&fd, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
        // Errors and hang-ups also count as ready; the caller's next socket call brings them to
        // light.
        if (ready > 0) {
            return std::nullopt;
        }
        if (ready < 0 && lastError() != EINTR) {
            return fail(errorText(lastError()));
        }
    }
}

Result<TcpSocket> TcpSocket::accept(Clock::time_point deadline, std::stop_token stop) const
{
    for (;;) {
        if (auto failed = waitFor(true, deadline, stop)) {
            // Running out of time or being stopped is a normal result here, told apart from real
            // failures by the invalid socket.
            if (failed->message == "timeout" || failed->message == "cancelled") {
                return TcpSocket();
            }
            return *failed;
        }
        const auto handle = ::accept(m_handle, nullptr, nullptr);
        if (handle == kInvalid) {
            // The pending connection can vanish between the poll and the accept, so wait for
            // another one.
            if (wouldBlock(lastError())) {
                continue;
            }
            return Error { errorText(lastError()) };
        }
        TcpSocket accepted(static_cast<Native>(handle));
        // Set explicitly because Linux does not pass the listener's non-blocking mode on to
        // accepted sockets.
        setNonBlocking(accepted.m_handle);
        return accepted;
    }
}

Result<TcpSocket> TcpSocket::connectLoopback(std::uint16_t port, Clock::time_point deadline, std::stop_token stop)
{
    TcpSocket socket(openSocket());
    if (!socket.valid() || !setNonBlocking(socket.m_handle)) {
        return Error { errorText(lastError()) };
    }
    const auto address = loopbackAddress(port);
    if (::connect(socket.m_handle, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (!wouldBlock(lastError())) {
            return Error { errorText(lastError()) };
        }
        // A pending connect makes the socket writable when it ends, whether it succeeded or
        // failed.
        if (auto failed = socket.waitFor(false, deadline, stop)) {
            return *failed;
        }
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(socket.m_handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &size);
        // SO_ERROR holds the outcome of the connect: 0 means connected, anything else is the
        // reason it failed.
        if (error != 0) {
            return Error { errorText(error) };
        }
    }
    return socket;
}

Result<std::size_t> TcpSocket::read(char *buffer, std::size_t size, Clock::time_point deadline, std::stop_token stop)
{
    for (;;) {
        if (auto failed = waitFor(true, deadline, stop)) {
            return *failed;
        }
        const auto count = ::recv(m_handle, buffer, static_cast<int>(size), 0);
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (!wouldBlock(lastError()) && lastError() != EINTR) {
            return Error { errorText(lastError()) };
        }
    }
}

Status TcpSocket::writeAll(std::string_view data, Clock::time_point deadline, std::stop_token stop)
{
    // The deadline covers the whole of `data`, not each send. Empty data succeeds without looking
    // at the deadline or the token.
    while (!data.empty()) {
        if (auto failed = waitFor(false, deadline, stop)) {
            return failed;
        }
#ifdef _WIN32
        const int flags = 0;
#else
        // Without this flag, writing to a connection the peer has closed raises SIGPIPE, which
        // ends the process by default.
        const int flags = MSG_NOSIGNAL;
#endif
        const auto count = ::send(m_handle, data.data(), static_cast<int>(data.size()), flags);
        if (count < 0) {
            if (wouldBlock(lastError()) || lastError() == EINTR) {
                continue;
            }
            return fail(errorText(lastError()));
        }
        // A send may take only part: if 4 of 10 bytes went out, the next round sends the remaining
        // 6.
        data.remove_prefix(static_cast<std::size_t>(count));
    }
    return std::nullopt;
}

} // namespace vesk::sharing
