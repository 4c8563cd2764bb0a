/*
 * Turns one stop request into two wake-ups: a condition variable for threads in waitFor, and a
 * readable handle for threads in poll or select. The handle is a pipe on POSIX and a loopback UDP
 * pair on Windows, where select takes only sockets. The byte sent is not read here, so the handle
 * stays readable.
 */
#include "tools/standin-core/stop_signal.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <stdexcept>

namespace vesk::standin {

#ifdef _WIN32
StopSignal::StopSignal()
{
    // m_pipe[0] receives, m_pipe[1] sends it the wake-up datagram; both on 127.0.0.1.
    for (Socket &end : m_pipe) {
        end = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    // Port 0 lets the system choose; getsockname reads the choice back for connect.
    if (m_pipe[0] == kNoSocket || m_pipe[1] == kNoSocket
        || ::bind(m_pipe[0], reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || ::getsockname(m_pipe[0], reinterpret_cast<sockaddr *>(&address), &length) != 0
        || ::connect(m_pipe[1], reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        for (Socket end : m_pipe) {
            if (end != kNoSocket) {
                ::closesocket(end);
            }
        }
        throw std::runtime_error("cannot create the stop socket");
    }
}

StopSignal::~StopSignal()
{
    ::closesocket(m_pipe[0]);
    ::closesocket(m_pipe[1]);
}
#else
StopSignal::StopSignal()
{
    if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("cannot create a pipe");
    }
}

StopSignal::~StopSignal()
{
    ::close(m_pipe[0]);
    ::close(m_pipe[1]);
}
#endif

void StopSignal::trigger()
{
    {
        std::lock_guard lock(m_mutex);
        // Only the first call goes on to send the byte. Setting the flag under the mutex keeps a
        // waiter from missing it between its check and its sleep.
        if (m_set.exchange(true)) {
            return;
        }
    }
    m_condition.notify_all();
    const char byte = 1;
#ifdef _WIN32
    ::send(m_pipe[1], &byte, 1, 0);
#else
    [[maybe_unused]] const auto written = ::write(m_pipe[1], &byte, 1);
#endif
}

bool StopSignal::waitFor(std::chrono::milliseconds duration)
{
    std::unique_lock lock(m_mutex);
    return m_condition.wait_for(lock, duration, [this] { return m_set.load(); });
}

} // namespace vesk::standin
