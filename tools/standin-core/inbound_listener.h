#pragma once

// One local proxy listener of the stand-in: the mixed port or a named entry of "listeners". It accepts HTTP
// CONNECT, plain HTTP proxy requests (absolute-form URIs) and SOCKS5 CONNECT, checks the listener's users
// (SOCKS5 user/password, HTTP Proxy-Authorization Basic) and relays to the destination directly. The outbound a
// connection is counted under is the leaf of the listener's target: its own "proxy", else the configuration's
// default route (the selected member of "Proxy"). A leaf that is a reject outbound, or whose configured delay is
// 0, refuses the connection. One accept thread plus one thread per connection; stop() joins them all.

#include "tools/standin-core/config.h"
#include "tools/standin-core/socket_util.h"
#include "tools/standin-core/stop_signal.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vesk::standin {

class Outbounds;
class TrafficBook;
class TrackedConnection;

// Where a client asked to go.
struct Destination {
    std::string host;
    int port = 0;
};

struct RelayContext {
    Outbounds &outbounds;
    TrafficBook &traffic;
    std::function<bool()> findProcessEnabled;
};

class InboundListener {
public:
    InboundListener(InboundSettings settings, RelayContext &context);
    ~InboundListener();
    InboundListener(const InboundListener &) = delete;
    InboundListener &operator=(const InboundListener &) = delete;

    const InboundSettings &settings() const { return m_settings; }
    // "Mixed(http+socks)" for the mixed port, "HTTP[name]" and so on for named listeners; used in log lines.
    std::string label() const;
    // Binds the port; returns 0 or the errno of the failure.
    int bind();
    void start();
    // Ends the accept loop and every relayed connection, and joins their threads.
    void stop();

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done { false };
    };
    struct Route;

    void acceptLoop();
    void reapWorkers(bool all);
    void serve(UniqueFd client, SocketAddress peer);
    void serveHttp(UniqueFd client, const SocketAddress &peer);
    void serveSocks(UniqueFd client, const SocketAddress &peer);
    Route route(const std::string &host, int port) const;
    // Lists the connection (with its process when it comes from this machine) and logs it.
    std::shared_ptr<TrackedConnection> track(const char *type, const SocketAddress &peer, Socket clientFd,
        const DialOutcome &dial, const Destination &destination, bool named, const std::string &user,
        const Route &path);
    void relay(UniqueFd client, UniqueFd remote, const std::shared_ptr<TrackedConnection> &connection,
        const std::string &pending);
    bool authorised(const std::string &user, const std::string &password) const;

    InboundSettings m_settings;
    RelayContext &m_context;
    UniqueFd m_listenFd;
    StopSignal m_stop;
    std::thread m_acceptThread;
    std::mutex m_workersMutex;
    std::list<std::unique_ptr<Worker>> m_workers;
    bool m_stopped = false;
};

} // namespace vesk::standin
