#pragma once

#include "sharing-service/result.h"

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

// Loopback TCP sockets for the health server and the probe (Winsock on Windows, BSD sockets elsewhere). Every
// blocking step is bounded by a deadline and ends early when the stop token is raised.
namespace vesk::sharing {

using Clock = std::chrono::steady_clock;

class TcpSocket {
public:
#ifdef _WIN32
    using Native = std::uintptr_t;
#else
    using Native = int;
#endif
    TcpSocket() = default;
    explicit TcpSocket(Native handle);
    ~TcpSocket();
    TcpSocket(TcpSocket &&other) noexcept;
    TcpSocket &operator=(TcpSocket &&other) noexcept;
    TcpSocket(const TcpSocket &) = delete;
    TcpSocket &operator=(const TcpSocket &) = delete;

    bool valid() const;
    void close();

    // A listener on 127.0.0.1 with a port chosen by the system.
    static Result<TcpSocket> listenLoopback();
    std::uint16_t localPort() const;
    // Waits for a connection until `deadline`; an invalid socket when none came in time or the token stopped.
    Result<TcpSocket> accept(Clock::time_point deadline, std::stop_token stop) const;
    static Result<TcpSocket> connectLoopback(std::uint16_t port, Clock::time_point deadline, std::stop_token stop);

    // Some bytes (0 at the end of the stream) or an error ("timeout" at the deadline, "cancelled" on stop).
    Result<std::size_t> read(char *buffer, std::size_t size, Clock::time_point deadline, std::stop_token stop);
    Status writeAll(std::string_view data, Clock::time_point deadline, std::stop_token stop);

private:
    Status waitFor(bool readable, Clock::time_point deadline, std::stop_token stop) const;
    Native m_handle;
    bool m_valid = false;
};

} // namespace vesk::sharing
