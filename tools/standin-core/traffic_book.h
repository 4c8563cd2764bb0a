#pragma once

// Open connections and byte counters of one stand-in run. The connections report carries the per-outbound
// counter object "veskTraffic": version 1, one session text per process run, and upload/download bytes per
// outbound name since the run began; those counters only grow, also when connections close. Thread-safe.

#include "tools/standin-core/socket_util.h"
#include "tools/standin-core/text_util.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::standin {

struct ConnectionMeta {
    std::string type; // "HTTP", "HTTPS" (CONNECT) or "Socks5"
    std::string sourceIp;
    int sourcePort = 0;
    std::string destinationIp;
    int destinationPort = 0;
    std::string host; // the requested name; empty when an address was requested
    std::string inboundName;
    std::string inboundIp;
    int inboundPort = 0;
    std::string inboundUser;
    std::string process;
    std::string processPath;
    std::string specialProxy; // the listener's own target, if it has one
};

// One relayed connection. The relay thread owns the sockets; closing from the controller only shuts them down.
class TrackedConnection {
public:
    TrackedConnection(ConnectionMeta meta, std::vector<std::string> chains, std::string rule, std::string rulePayload);

    const std::string &id() const { return m_id; }
    const std::string &outbound() const { return m_chains.front(); }
    void attachSockets(Socket first, Socket second);
    // Wakes the relay thread by shutting both sockets down; harmless once detached.
    void shutdownSockets();
    void detachSockets();
    Json toJson() const;

    std::atomic<std::uint64_t> upload { 0 };
    std::atomic<std::uint64_t> download { 0 };

private:
    std::string m_id;
    ConnectionMeta m_meta;
    std::vector<std::string> m_chains;
    std::string m_rule;
    std::string m_rulePayload;
    std::chrono::system_clock::time_point m_start;
    std::mutex m_mutex;
    Socket m_sockets[2] = { kNoSocket, kNoSocket };
};

class TrafficBook {
public:
    TrafficBook();

    const std::string &session() const { return m_session; }
    // Lists a connection whose two sockets are already open, so a close request can reach it from the start.
    std::shared_ptr<TrackedConnection> open(ConnectionMeta meta, std::vector<std::string> chains, std::string rule,
        std::string rulePayload, Socket clientSocket, Socket remoteSocket);
    void countUpload(TrackedConnection &connection, std::uint64_t bytes);
    void countDownload(TrackedConnection &connection, std::uint64_t bytes);
    // Unlists a connection before its sockets are closed.
    void finish(const std::shared_ptr<TrackedConnection> &connection);
    // False when no open connection has this id.
    bool close(const std::string &id);
    void closeAll();

    std::uint64_t uploadTotal() const { return m_uploadTotal.load(); }
    std::uint64_t downloadTotal() const { return m_downloadTotal.load(); }
    // The GET /connections reply.
    Json connectionsJson() const;

private:
    struct Counter {
        std::uint64_t upload = 0;
        std::uint64_t download = 0;
    };

    const std::string m_session;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<TrackedConnection>> m_open;
    std::map<std::string, Counter> m_outbounds;
    std::atomic<std::uint64_t> m_uploadTotal { 0 };
    std::atomic<std::uint64_t> m_downloadTotal { 0 };
};

} // namespace vesk::standin
