/*
 * Keeps the list of open connections and the byte counts behind the connections report. A
 * connection is entered by open, fed through countUpload and countDownload while it relays, and
 * taken out by finish; close and closeAll only shut its sockets down and leave the unlisting to
 * finish. The book's mutex guards the list and the per-outbound counters, while each connection
 * has its own mutex for its sockets. No method here holds both at once, so the two can't deadlock.
 */
#include "tools/standin-core/traffic_book.h"

#include <algorithm>

namespace vesk::standin {

// An empty chain list becomes "DIRECT", so outbound(), which reads the first element, always has
// one to return.
TrackedConnection::TrackedConnection(
    ConnectionMeta meta, std::vector<std::string> chains, std::string rule, std::string rulePayload)
    : m_id(randomUuid())
    , m_meta(std::move(meta))
    , m_chains(chains.empty() ? std::vector<std::string> { "DIRECT" } : std::move(chains))
    , m_rule(std::move(rule))
    , m_rulePayload(std::move(rulePayload))
    , m_start(std::chrono::system_clock::now())
{ }

void TrackedConnection::attachSockets(Socket first, Socket second)
{
    std::lock_guard lock(m_mutex);
    m_sockets[0] = first;
    m_sockets[1] = second;
}

// The lock is held across the shutdown calls, so detachSockets can't return in the middle of them.
// Without that, the owner could close a socket and the system could reuse its number for another
// connection before it is shut down here.
void TrackedConnection::shutdownSockets()
{
    std::lock_guard lock(m_mutex);
    for (const Socket fd : m_sockets) {
        if (fd != kNoSocket) {
            shutdownBoth(fd);
        }
    }
}

void TrackedConnection::detachSockets()
{
    std::lock_guard lock(m_mutex);
    m_sockets[0] = kNoSocket;
    m_sockets[1] = kNoSocket;
}

// Takes no lock: the fields it reads are set in the constructor and not changed afterwards, and
// the two counters are atomic. Ports are written as strings, byte counts as numbers.
Json TrackedConnection::toJson() const
{
    Json metadata = Json::object();
    metadata["network"] = "tcp";
    metadata["type"] = m_meta.type;
    metadata["sourceIP"] = m_meta.sourceIp;
    metadata["destinationIP"] = m_meta.destinationIp;
    metadata["sourcePort"] = std::to_string(m_meta.sourcePort);
    metadata["destinationPort"] = std::to_string(m_meta.destinationPort);
    metadata["inboundIP"] = m_meta.inboundIp;
    metadata["inboundPort"] = std::to_string(m_meta.inboundPort);
    metadata["inboundName"] = m_meta.inboundName;
    metadata["inboundUser"] = m_meta.inboundUser;
    metadata["host"] = m_meta.host;
    metadata["dnsMode"] = "normal";
    metadata["process"] = m_meta.process;
    metadata["processPath"] = m_meta.processPath;
    metadata["specialProxy"] = m_meta.specialProxy;
    metadata["remoteDestination"] = m_meta.destinationIp;

    Json json = Json::object();
    json["id"] = m_id;
    json["metadata"] = std::move(metadata);
    json["upload"] = upload.load();
    json["download"] = download.load();
    json["start"] = rfc3339(m_start);
    json["chains"] = m_chains;
    json["rule"] = m_rule;
    json["rulePayload"] = m_rulePayload;
    return json;
}

TrafficBook::TrafficBook()
    : m_session(randomHex(16))
{ }

std::shared_ptr<TrackedConnection> TrafficBook::open(ConnectionMeta meta, std::vector<std::string> chains,
    std::string rule, std::string rulePayload, Socket clientSocket, Socket remoteSocket)
{
    auto connection = std::make_shared<TrackedConnection>(
        std::move(meta), std::move(chains), std::move(rule), std::move(rulePayload));
    // Attached before the connection is listed, so a close that finds it in the list also finds
    // its sockets.
    connection->attachSockets(clientSocket, remoteSocket);
    std::lock_guard lock(m_mutex);
    m_open.push_back(connection);
    return connection;
}

// Adds the bytes to the connection, the grand total and the outbound's counter. The first two are
// atomics updated before the lock, so a report made in between can show a total slightly ahead of
// the outbound sums.
void TrafficBook::countUpload(TrackedConnection &connection, std::uint64_t bytes)
{
    connection.upload += bytes;
    m_uploadTotal += bytes;
    std::lock_guard lock(m_mutex);
    // Creates a zeroed counter the first time a name appears. The bytes go to the first name of
    // the chain alone: with chains "A", "B" only "A" grows.
    m_outbounds[connection.outbound()].upload += bytes;
}

void TrafficBook::countDownload(TrackedConnection &connection, std::uint64_t bytes)
{
    connection.download += bytes;
    m_downloadTotal += bytes;
    std::lock_guard lock(m_mutex);
    m_outbounds[connection.outbound()].download += bytes;
}

void TrafficBook::finish(const std::shared_ptr<TrackedConnection> &connection)
{
    connection->detachSockets(); // the sockets are closed next; a late close request must not touch them
    std::lock_guard lock(m_mutex);
    // Compares pointers, so finishing a connection that is no longer listed removes nothing. The
    // outbound counters stay, which keeps them growing across closed connections.
    m_open.erase(std::remove(m_open.begin(), m_open.end(), connection), m_open.end());
}

bool TrafficBook::close(const std::string &id)
{
    std::shared_ptr<TrackedConnection> found;
    {
        std::lock_guard lock(m_mutex);
        const auto it = std::find_if(m_open.begin(), m_open.end(), [&](const auto &c) { return c->id() == id; });
        if (it == m_open.end()) {
            return false;
        }
        // The copied pointer keeps the connection alive after the lock is released, even if finish
        // unlists it meanwhile; its sockets are then detached and the shutdown does nothing, yet
        // the result is still true.
        found = *it;
    }
    found->shutdownSockets();
    return true;
}

void TrafficBook::closeAll()
{
    std::vector<std::shared_ptr<TrackedConnection>> all;
    {
        std::lock_guard lock(m_mutex);
        // Works on a snapshot, so the book isn't locked during the shutdowns. A connection opened
        // after the copy is not reached.
        all = m_open;
    }
    for (const auto &connection : all) {
        connection->shutdownSockets();
    }
}

Json TrafficBook::connectionsJson() const
{
    // One lock covers the list and the outbound counters, so neither changes while the report is
    // built; the atomic totals can still move.
    std::lock_guard lock(m_mutex);
    Json connections = Json::array();
    for (const auto &connection : m_open) {
        connections.push_back(connection->toJson());
    }
    Json outbounds = Json::object();
    for (const auto &[name, counter] : m_outbounds) {
        // The JSON library reads a braced list of string-first pairs as an object, not as an array
        // of arrays.
        outbounds[name] = { { "upload", counter.upload }, { "download", counter.download } };
    }
    Json reply = Json::object();
    reply["downloadTotal"] = m_downloadTotal.load();
    reply["uploadTotal"] = m_uploadTotal.load();
    reply["connections"] = std::move(connections);
    reply["memory"] = 0;
    reply["veskTraffic"] = { { "version", 1 }, { "session", m_session }, { "outbounds", std::move(outbounds) } };
    return reply;
}

} // namespace vesk::standin
