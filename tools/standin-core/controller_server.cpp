#include "tools/standin-core/controller_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

namespace vesk::standin {

namespace {

// One client connection as the library's request handling reads and writes it, with every wait also ending at
// the stop. Reads are buffered, since the library reads a request's lines a byte at a time.
class ClientStream final : public httplib::Stream {
public:
    ClientStream(Socket socket, const StopSignal &stopping, std::chrono::milliseconds readTimeout,
        std::chrono::milliseconds writeTimeout)
        : m_socket(socket)
        , m_stopping(stopping)
        , m_stopFd(stopping.pollFd())
        , m_readTimeout(readTimeout)
        , m_writeTimeout(writeTimeout)
    { }

    // Bytes of the client's that were read and not yet taken (the start of a next request).
    bool hasBuffered() const { return m_offset < m_filled; }

    bool is_readable() const override
    {
        return hasBuffered() || waitReadable(m_socket, m_stopFd, m_readTimeout) == WaitStatus::Ready;
    }

    bool is_writable() const override
    {
        if (waitWritable(m_socket, m_stopFd, m_writeTimeout) != WaitStatus::Ready) {
            return false;
        }
        // Still connected: nothing to read, or something other than the client's end.
        switch (waitReadable(m_socket, m_stopFd, std::chrono::milliseconds(0))) {
        case WaitStatus::TimedOut:
            return !m_stopping.isSet();
        case WaitStatus::Ready: {
            char byte = 0;
            return receiveSome(m_socket, &byte, 1, true) > 0;
        }
        case WaitStatus::Stopped:
        case WaitStatus::Failed:
            break;
        }
        return false;
    }

    ssize_t read(char *ptr, size_t size) override
    {
        if (m_offset == m_filled) {
            if (waitReadable(m_socket, m_stopFd, m_readTimeout) != WaitStatus::Ready) {
                return -1;
            }
            const long received = receiveSome(m_socket, m_buffer.data(), m_buffer.size());
            if (received <= 0) {
                return received;
            }
            m_offset = 0;
            m_filled = static_cast<std::size_t>(received);
        }
        const std::size_t count = std::min(size, m_filled - m_offset);
        std::memcpy(ptr, m_buffer.data() + m_offset, count);
        m_offset += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        // One send as far as the socket takes it; the library writes the rest.
        if (waitWritable(m_socket, m_stopFd, m_writeTimeout) != WaitStatus::Ready) {
            return -1;
        }
        return sendSome(m_socket, ptr, size);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        const SocketAddress address = peerAddressOf(m_socket);
        ip = address.ip;
        port = address.port;
    }

    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        const SocketAddress address = localAddressOf(m_socket);
        ip = address.ip;
        port = address.port;
    }

    socket_t socket() const override { return m_socket; }

private:
    Socket m_socket;
    const StopSignal &m_stopping;
    Socket m_stopFd;
    std::chrono::milliseconds m_readTimeout;
    std::chrono::milliseconds m_writeTimeout;
    std::array<char, 4096> m_buffer {};
    std::size_t m_offset = 0;
    std::size_t m_filled = 0;
};

std::chrono::milliseconds duration(time_t seconds, time_t microseconds)
{
    return std::chrono::milliseconds(seconds * 1000 + microseconds / 1000);
}

} // namespace

ControllerServer::ControllerServer(const StopSignal &stopping)
    : m_stopping(stopping)
{ }

bool ControllerServer::process_and_close_socket(socket_t sock)
{
    // N.B. the library's own loop, with the waits the stop ends.
    UniqueFd owned(sock);
    ClientStream stream(sock, m_stopping, duration(read_timeout_sec_, read_timeout_usec_),
        duration(write_timeout_sec_, write_timeout_usec_));
    bool handled = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        // The client's next request (or its end), unless the keep-alive time runs out or the stop comes first.
        if (!stream.hasBuffered()
            && waitReadable(sock, m_stopping.pollFd(), std::chrono::seconds(keep_alive_timeout_sec_))
                != WaitStatus::Ready) {
            break;
        }
        bool closed = false;
        handled = process_request(stream, left == 1, closed, nullptr);
        if (!handled || closed) {
            break;
        }
    }
    shutdownBoth(sock);
    return handled;
}

} // namespace vesk::standin
