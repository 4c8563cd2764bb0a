#pragma once

#include "sharing-service/loopback_socket.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The per-tunnel loopback health server and the probe that must reach it through the tunnel.
namespace vesk::sharing {

// Answers GET `path` with 200, "Cache-Control: no-store" and the token as the whole body; anything else with 404
// "404 page not found". Headers must arrive within 2 s (at most 4096 bytes), the request within 3 s, the answer
// is written within 3 s; one request per connection. Serves on threads of its own until close().
class HealthServer {
public:
    HealthServer(TcpSocket listener, std::string path, std::string token);
    ~HealthServer();
    HealthServer(const HealthServer &) = delete;
    HealthServer &operator=(const HealthServer &) = delete;
    // Closes the listener and ends every connection; waits for the serving threads. Idempotent.
    void close();

private:
    void acceptLoop(std::stop_token stop);
    void serve(TcpSocket connection, std::stop_token stop);

    TcpSocket m_listener;
    std::string m_path;
    std::string m_token;
    std::mutex m_mutex;
    struct Connection {
        std::shared_ptr<std::atomic<bool>> finished;
        std::jthread thread;
    };
    std::list<Connection> m_connections;
    std::jthread m_acceptThread;
};

struct ProbeAnswer {
    int status = 0;
    std::string body; // at most maxBody bytes
};

// GET http://127.0.0.1:<port><path> with Host `host`, no proxy, no keep-alive, no redirects followed, within
// `deadline`; at most maxBody bytes of the body are read. An error when the request fails.
Result<ProbeAnswer> httpGetLoopback(std::uint16_t port, const std::string &path, const std::string &host,
    Clock::time_point deadline, std::stop_token stop, std::size_t maxBody);

} // namespace vesk::sharing
