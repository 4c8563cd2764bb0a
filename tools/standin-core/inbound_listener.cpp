/*
 * Accepts proxy clients on one port, speaks HTTP or SOCKS5 with them and carries their bytes to
 * the destination. An accept thread hands each client to a worker thread, which picks the protocol
 * from the first byte, checks credentials, asks route() for a verdict, dials, records the
 * connection through track() and stays in relay() until it ends. The dial goes straight to the
 * destination whichever outbound was picked; the outbound decides the verdict and the names
 * recorded. bind() has to succeed before start(), and stop() ends the threads through a stop
 * descriptor their waits share.
 */
#include "tools/standin-core/inbound_listener.h"

#include "tools/standin-core/log.h"
#include "tools/standin-core/outbounds.h"
#include "tools/standin-core/process_lookup.h"
#include "tools/standin-core/text_util.h"
#include "tools/standin-core/traffic_book.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vesk::standin {

namespace {

using namespace std::chrono_literals;

// Applies anew to each wait for handshake bytes, not to the handshake as a whole; the relay does
// not use it.
constexpr auto kHandshakeTimeout = 30s;
constexpr auto kDialTimeout = 5s;
// Tested only while the end of the head has not been found, so a head completed by the last read
// may exceed it by up to one 4096-byte buffer.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxConnections = 1024;
constexpr std::size_t kRelayBuffer = 32 * 1024;

void replyHttp(Socket fd, Socket stopFd, int code, const char *reason, const std::string &extraHeaders = {})
{
    const std::string response = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n" + extraHeaders
        + "Content-Length: 0\r\nConnection: close\r\n\r\n";
    sendAll(fd, response, stopFd);
}

// The ten bytes are version, reply code, a reserved zero, address type IPv4, then four address and
// two port bytes. The bound address is sent as zeros, on success too.
void replySocks(Socket fd, Socket stopFd, unsigned char code)
{
    const unsigned char reply[10] = { 0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0 };
    sendAll(fd, reply, sizeof reply, stopFd);
}

// The first header of that name wins; a missing one gives an empty string, the same as an empty
// value.
std::string headerValue(const std::vector<std::pair<std::string, std::string>> &headers, std::string_view name)
{
    for (const auto &[key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return {};
}

} // namespace

// The verdict for one destination. The target is the name the connection was sent to, the front of
// chains is the outbound it ended at, and the reason is set only when the kind is not Allowed.
struct InboundListener::Route {
    enum class Kind { Allowed, Blocked, Unreachable };
    Kind kind = Kind::Allowed;
    std::string target;
    std::vector<std::string> chains;
    std::string reason;
};

InboundListener::InboundListener(InboundSettings settings, RelayContext &context)
    : m_settings(std::move(settings))
    , m_context(context)
{ }

InboundListener::~InboundListener()
{
    stop();
}

std::string InboundListener::label() const
{
    if (m_settings.name.empty()) {
        return "Mixed(http+socks)";
    }
    switch (m_settings.kind) {
    case InboundKind::Mixed:
        return "Mixed(http+socks)[" + m_settings.name + "]";
    case InboundKind::Http:
        return "HTTP[" + m_settings.name + "]";
    case InboundKind::Socks:
        return "SOCKS5[" + m_settings.name + "]";
    }
    return m_settings.name;
}

// Returns 0 or an errno-style code that the caller prints. The descriptor is stored before start()
// creates the accept thread, which reads it without a lock.
int InboundListener::bind()
{
    ListenOutcome outcome = listenTcp(m_settings.host, m_settings.port);
    if (outcome.error != 0) {
        return outcome.error;
    }
    m_listenFd = std::move(outcome.fd);
    return 0;
}

void InboundListener::start()
{
    m_acceptThread = std::thread(&InboundListener::acceptLoop, this);
}

// The order matters: the accept thread is joined first because it alone adds workers, so the list
// can no longer grow when they are reaped. The listening socket is closed last, once nothing waits
// on it. A repeated call, such as the destructor's after an explicit stop, returns at once.
void InboundListener::stop()
{
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    m_stop.trigger();
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    reapWorkers(true);
    m_listenFd.reset();
}

// With all set, this also joins workers still serving, which return because their waits watch the
// stop descriptor. The mutex is held during the joins, so a worker must not take it. Without all,
// only workers past their last statement are joined, which hardly blocks.
void InboundListener::reapWorkers(bool all)
{
    std::lock_guard lock(m_workersMutex);
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (all || (*it)->done.load()) {
            if ((*it)->thread.joinable()) {
                (*it)->thread.join();
            }
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

void InboundListener::acceptLoop()
{
    while (true) {
        // The one-second limit lets finished workers be reaped even when no new client arrives.
        const WaitStatus wait = waitReadable(m_listenFd.get(), m_stop.pollFd(), 1000ms);
        if (wait == WaitStatus::Failed || wait == WaitStatus::Stopped) {
            return;
        }
        reapWorkers(false);
        if (wait != WaitStatus::Ready) {
            continue;
        }
        SocketAddress peer;
        UniqueFd client = acceptConnection(m_listenFd.get(), peer);
        if (!client) {
            const int error = lastSocketError();
            // Out of descriptors, the client stays in the queue and the socket stays readable, so
            // the loop would spin without this pause. Waiting on the stop signal keeps a stop from
            // being held up.
            if (error == EMFILE || error == ENFILE) {
                m_stop.waitFor(100ms);
            }
            continue;
        }
        std::lock_guard lock(m_workersMutex);
        if (m_workers.size() >= kMaxConnections) {
            continue; // over the limit: the client is closed at once
        }
        auto worker = std::make_unique<Worker>();
        // The worker lives on the heap, so this pointer stays valid when its owner moves into the
        // list and when the list grows. It is erased only after its thread is joined.
        Worker *raw = worker.get();
        worker->thread = std::thread([this, raw, peer, socket = std::move(client)]() mutable {
            // An exception leaving a thread function would end the whole process, so a failure is
            // confined to its own connection.
            try {
                serve(std::move(socket), peer);
            } catch (const std::exception &error) {
                logLine(LogLevel::Warning, label() + " connection failed: " + error.what());
            }
            raw->done = true;
        });
        m_workers.push_back(std::move(worker));
    }
}

// An empty user list gives false, so callers ask only when users are configured.
bool InboundListener::authorised(const std::string &user, const std::string &password) const
{
    bool match = false;
    for (const Credential &credential : m_settings.users) {
        // Check every entry so the time taken does not tell which part matched.
        match |= constantTimeEquals(credential.user, user) & constantTimeEquals(credential.password, password);
    }
    return match;
}

InboundListener::Route InboundListener::route(const std::string &host, int port) const
{
    Route result;
    // A listener with its own target uses it; the others share the default target.
    result.target = m_settings.target.value_or(m_context.outbounds.defaultTarget());
    result.chains = m_context.outbounds.chain(result.target);
    const std::string &leaf = result.chains.front();
    const Outbounds::DelayPlan plan = m_context.outbounds.planDelay(leaf);
    // Blocked is tested first, so a blocking outbound is reported as such whatever its delay. A
    // planned delay of 0 stands for an outbound that does not answer; other values let the
    // connection through.
    if (plan.blocked) {
        result.kind = Route::Kind::Blocked;
        result.reason = "blocked by " + leaf;
    } else if (!m_context.outbounds.exists(leaf)) {
        result.kind = Route::Kind::Unreachable;
        result.reason = "outbound " + leaf + " not found";
    } else if (plan.delay == 0) {
        result.kind = Route::Kind::Unreachable;
        result.reason = leaf + " is not answering";
    }
    if (result.kind != Route::Kind::Allowed) {
        logLine(LogLevel::Warning,
            "[TCP] dial " + result.target + " --> " + joinHostPort(host, port) + " error: " + result.reason);
    }
    return result;
}

void InboundListener::serve(UniqueFd client, SocketAddress peer)
{
    if (waitReadable(client.get(), m_stop.pollFd(), kHandshakeTimeout) != WaitStatus::Ready) {
        return;
    }
    unsigned char first = 0;
    // The byte is only peeked at: serveSocks() and serveHttp() read the stream from its start and
    // need it again.
    if (receiveSome(client.get(), &first, 1, true) != 1) {
        return;
    }
    // 0x05 is the SOCKS version byte and cannot begin an HTTP method. A client speaking the
    // protocol this listener does not take is closed without a reply, as it would not understand
    // one.
    const bool socks = first == 0x05;
    if (socks && m_settings.kind != InboundKind::Http) {
        serveSocks(std::move(client), peer);
    } else if (!socks && m_settings.kind != InboundKind::Socks) {
        serveHttp(std::move(client), peer);
    }
}

namespace {

// Splits "host:port", "[v6]:port" or a bare host with a default port.
std::optional<Destination> parseAuthority(std::string authority, int defaultPort)
{
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    if (const auto hostPort = splitHostPort(authority)) {
        if (hostPort->host.empty() || hostPort->port == 0) {
            return std::nullopt;
        }
        return Destination { hostPort->host, hostPort->port };
    }
    // A bracketed IPv6 address without a port, such as "[::1]", loses its brackets and gets the
    // default port.
    if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']') {
        return Destination { authority.substr(1, authority.size() - 2), defaultPort };
    }
    // A colon left at this point belongs to something splitHostPort() did not accept, so it is
    // refused rather than taken as part of a host name.
    if (authority.empty() || authority.find(':') != std::string::npos) {
        return std::nullopt;
    }
    return Destination { authority, defaultPort };
}

} // namespace

void InboundListener::serveHttp(UniqueFd client, const SocketAddress &peer)
{
    const Socket stopFd = m_stop.pollFd();
    std::string head;
    std::string rest;
    char buffer[4096];
    while (true) {
        // One read may run past the head, for example into a request body or the first bytes of a
        // tunnel. That surplus is kept in rest and sent to the destination later; dropping it
        // would corrupt the stream.
        if (const std::size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
            rest = head.substr(end + 4);
            head.resize(end + 4);
            break;
        }
        if (head.size() > kMaxHeadBytes) {
            replyHttp(client.get(), stopFd, 431, "Request Header Fields Too Large");
            return;
        }
        if (waitReadable(client.get(), stopFd, kHandshakeTimeout) != WaitStatus::Ready) {
            return;
        }
        const long got = receiveSome(client.get(), buffer, sizeof buffer);
        if (got <= 0) {
            return;
        }
        head.append(buffer, static_cast<std::size_t>(got));
    }

    // The four bytes of the closing blank line are cut off first, otherwise the split would leave
    // empty lines that fail the header check below.
    std::vector<std::string> lines = split(head.substr(0, head.size() - 4), '\n');
    for (std::string &line : lines) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
    }
    const std::vector<std::string> requestLine = split(lines.front(), ' ');
    if (requestLine.size() != 3 || requestLine[0].empty() || requestLine[1].empty()) {
        replyHttp(client.get(), stopFd, 400, "Bad Request");
        return;
    }
    const std::string &method = requestLine[0];
    const std::string &uri = requestLine[1];
    const std::string &version = requestLine[2];
    std::vector<std::pair<std::string, std::string>> headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Splits at the first colon only, so "Host: example.org:81" keeps its port in the value.
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string::npos) {
            replyHttp(client.get(), stopFd, 400, "Bad Request");
            return;
        }
        headers.emplace_back(trim(lines[i].substr(0, colon)), trim(lines[i].substr(colon + 1)));
    }

    std::string user;
    if (!m_settings.users.empty()) {
        const std::string value = headerValue(headers, "Proxy-Authorization");
        bool accepted = false;
        // The scheme and its space take six characters, so the value must be longer to hold any
        // credentials.
        if (value.size() > 6 && equalsIgnoringCase(value.substr(0, 6), "basic ")) {
            if (const auto decoded = base64Decode(trim(value.substr(6)))) {
                // Only the first colon separates: "ann:a:b" is user "ann" with password "a:b". The
                // user name is kept for the connection record.
                const std::size_t colon = decoded->find(':');
                if (colon != std::string::npos) {
                    user = decoded->substr(0, colon);
                    accepted = authorised(user, decoded->substr(colon + 1));
                }
            }
        }
        // The reply closes the connection, so a client that then has credentials to send must
        // connect again.
        if (!accepted) {
            replyHttp(client.get(), stopFd, 407, "Proxy Authentication Required",
                "Proxy-Authenticate: Basic realm=\"standin-core\"\r\n");
            return;
        }
    }

    const bool tunnel = equalsIgnoringCase(method, "CONNECT");
    std::optional<Destination> destination;
    std::string pending;
    if (tunnel) {
        // Port 0 serves as a marker for a missing port. CONNECT has no default, so "example.org"
        // alone ends in a 400 while "example.org:443" passes.
        destination = parseAuthority(uri, 0);
        if (destination && destination->port == 0) {
            destination.reset();
        }
    } else if (uri.size() > 7 && equalsIgnoringCase(uri.substr(0, 7), "http://")) {
        const std::size_t pathStart = uri.find_first_of("/?", 7);
        const std::string authority = uri.substr(7, pathStart == std::string::npos ? std::string::npos : pathStart - 7);
        std::string path = pathStart == std::string::npos ? "/" : uri.substr(pathStart);
        if (path.front() == '?') {
            path.insert(0, "/");
        }
        destination = parseAuthority(authority, 80);
        // The origin server gets an origin-form request and no proxy headers; one request per connection.
        pending = method + " " + path + " " + version + "\r\n";
        bool hasHost = false;
        for (const auto &[key, value] : headers) {
            if (equalsIgnoringCase(key, "Proxy-Authorization") || equalsIgnoringCase(key, "Proxy-Connection")
                || equalsIgnoringCase(key, "Connection") || equalsIgnoringCase(key, "Keep-Alive")) {
                continue;
            }
            hasHost = hasHost || equalsIgnoringCase(key, "Host");
            pending += key + ": " + value + "\r\n";
        }
        // A client that sent no Host header gets one made from the request address, with its port
        // if it had one.
        if (!hasHost) {
            pending += "Host: " + authority + "\r\n";
        }
        pending += "Connection: close\r\n\r\n";
    }
    if (!destination) {
        replyHttp(client.get(), stopFd, 400, "Bad Request");
        return;
    }
    // For a plain request these bytes follow the rebuilt head as the start of its body; for a
    // tunnel they are all there is to send first.
    pending += rest;

    const Route path = route(destination->host, destination->port);
    if (path.kind == Route::Kind::Blocked) {
        replyHttp(client.get(), stopFd, 403, "Forbidden");
        return;
    }
    if (path.kind == Route::Kind::Unreachable) {
        replyHttp(client.get(), stopFd, 502, "Bad Gateway");
        return;
    }
    DialOutcome dial = dialTcp(destination->host, destination->port, kDialTimeout, stopFd);
    if (!dial.fd) {
        logLine(LogLevel::Warning,
            "[TCP] dial " + path.target + " --> " + joinHostPort(destination->host, destination->port)
                + " error: " + dial.error);
        replyHttp(client.get(), stopFd, 502, "Bad Gateway");
        return;
    }

    auto connection = track(
        tunnel ? "HTTPS" : "HTTP", peer, client.get(), dial, *destination, !isIpLiteral(destination->host), user, path);
    // relay() normally closes the record; when the client is gone before it is reached, the record
    // has to be finished here or it would stay open.
    if (tunnel && !sendAll(client.get(), std::string_view("HTTP/1.1 200 Connection established\r\n\r\n"), stopFd)) {
        m_context.traffic.finish(connection);
        return;
    }
    relay(std::move(client), std::move(dial.fd), connection, pending);
}

void InboundListener::serveSocks(UniqueFd client, const SocketAddress &peer)
{
    const Socket stopFd = m_stop.pollFd();
    const Socket fd = client.get();
    unsigned char greeting[2];
    // Reads again the byte serve() peeked at, together with the number of methods that follow.
    if (readExact(fd, greeting, 2, stopFd, kHandshakeTimeout) != WaitStatus::Ready || greeting[0] != 0x05) {
        return;
    }
    std::vector<unsigned char> methods(greeting[1]);
    if (!methods.empty()
        && readExact(fd, methods.data(), methods.size(), stopFd, kHandshakeTimeout) != WaitStatus::Ready) {
        return;
    }
    const bool needAuth = !m_settings.users.empty();
    // Exactly one method is acceptable: 0x02, user name and password, when users are configured,
    // otherwise 0x00. A client that does not offer it, or lists no methods, is answered with 0xFF
    // and closed.
    const unsigned char wanted = needAuth ? 0x02 : 0x00;
    const bool offered = std::find(methods.begin(), methods.end(), wanted) != methods.end();
    const unsigned char choice[2] = { 0x05, offered ? wanted : static_cast<unsigned char>(0xFF) };
    if (!sendAll(fd, choice, 2, stopFd) || !offered) {
        return;
    }

    std::string user;
    if (needAuth) {
        unsigned char header[2];
        // The login exchange has its own version byte, 0x01, not the 0x05 of the messages around
        // it.
        if (readExact(fd, header, 2, stopFd, kHandshakeTimeout) != WaitStatus::Ready || header[0] != 0x01) {
            return;
        }
        user.resize(header[1]);
        unsigned char passwordLength = 0;
        // Lengths are single bytes, so each part holds at most 255 characters. An empty part is
        // allowed and its read skipped, and the credentials check then decides.
        if ((header[1] > 0 && readExact(fd, user.data(), user.size(), stopFd, kHandshakeTimeout) != WaitStatus::Ready)
            || readExact(fd, &passwordLength, 1, stopFd, kHandshakeTimeout) != WaitStatus::Ready) {
            return;
        }
        std::string password(passwordLength, '\0');
        if (passwordLength > 0
            && readExact(fd, password.data(), password.size(), stopFd, kHandshakeTimeout) != WaitStatus::Ready) {
            return;
        }
        const bool accepted = authorised(user, password);
        const unsigned char status[2] = { 0x01, static_cast<unsigned char>(accepted ? 0x00 : 0x01) };
        if (!sendAll(fd, status, 2, stopFd) || !accepted) {
            return;
        }
    }

    unsigned char request[4];
    if (readExact(fd, request, 4, stopFd, kHandshakeTimeout) != WaitStatus::Ready || request[0] != 0x05) {
        return;
    }
    std::string host;
    bool named = false;
    // The address type sets how many bytes follow: 0x01 means 4, 0x04 means 16, and 0x03 a length
    // byte and then a name.
    if (request[3] == 0x01 || request[3] == 0x04) {
        const bool v4 = request[3] == 0x01;
        unsigned char address[16];
        if (readExact(fd, address, v4 ? 4 : 16, stopFd, kHandshakeTimeout) != WaitStatus::Ready) {
            return;
        }
        host = ipText(address, v4);
    } else if (request[3] == 0x03) {
        unsigned char length = 0;
        if (readExact(fd, &length, 1, stopFd, kHandshakeTimeout) != WaitStatus::Ready || length == 0) {
            return;
        }
        host.resize(length);
        if (readExact(fd, host.data(), host.size(), stopFd, kHandshakeTimeout) != WaitStatus::Ready) {
            return;
        }
        named = true;
    } else {
        // The length of an unknown address type is unknown too, so the port cannot be found and
        // the request cannot be read further.
        replySocks(fd, stopFd, 0x08); // address type not supported
        return;
    }
    unsigned char portBytes[2];
    if (readExact(fd, portBytes, 2, stopFd, kHandshakeTimeout) != WaitStatus::Ready) {
        return;
    }
    // The port comes with its high byte first: 0x01 0xBB is 256 + 187 = 443.
    const int port = (portBytes[0] << 8) | portBytes[1];
    // Checked only after the address and port are read, because closing a socket with unread input
    // can reset the connection and lose the reply.
    if (request[1] != 0x01) {
        replySocks(fd, stopFd, 0x07); // only CONNECT is relayed
        return;
    }

    const Route path = route(host, port);
    if (path.kind == Route::Kind::Blocked) {
        replySocks(fd, stopFd, 0x02);
        return;
    }
    if (path.kind == Route::Kind::Unreachable) {
        replySocks(fd, stopFd, 0x01);
        return;
    }
    DialOutcome dial = dialTcp(host, port, kDialTimeout, stopFd);
    if (!dial.fd) {
        logLine(LogLevel::Warning,
            "[TCP] dial " + path.target + " --> " + joinHostPort(host, port) + " error: " + dial.error);
        // 0x05 tells the client the connection was refused; other dial failures are reported as
        // 0x04, host unreachable.
        replySocks(fd, stopFd, dial.refused ? 0x05 : 0x04);
        return;
    }

    auto connection = track("Socks5", peer, fd, dial, Destination { host, port }, named, user, path);
    replySocks(fd, stopFd, 0x00);
    relay(std::move(client), std::move(dial.fd), connection, std::string());
}

// Builds the record shown for a connection and opens it in the traffic book. The book gets plain
// descriptor numbers; the sockets stay owned by the caller, who must call finish() before they
// close.
std::shared_ptr<TrackedConnection> InboundListener::track(const char *type, const SocketAddress &peer, Socket clientFd,
    const DialOutcome &dial, const Destination &destination, bool named, const std::string &user, const Route &path)
{
    ConnectionMeta meta;
    meta.type = type;
    meta.sourceIp = peer.ip;
    meta.sourcePort = peer.port;
    meta.destinationIp = dial.remoteIp;
    meta.destinationPort = destination.port;
    // Filled only when the client asked by name; for a literal address the destination IP alone
    // describes it.
    meta.host = named ? destination.host : std::string();
    meta.inboundName = m_settings.name.empty() ? "DEFAULT-MIXED" : m_settings.name;
    // Read from the accepted socket because the configured host may be a wildcard address, which
    // would not tell where the client connected.
    meta.inboundIp = localAddressOf(clientFd).ip;
    meta.inboundPort = m_settings.port;
    meta.inboundUser = user;
    meta.specialProxy = m_settings.target.value_or("");
    // Only a loopback client is sure to be a process of this machine. The lookup goes by the
    // client's port and the listener's port, and a failed one leaves the fields unset.
    if (peer.loopback && m_context.findProcessEnabled()) {
        if (const auto process = findProcessOfConnection(peer.port, m_settings.port)) {
            meta.process = process->name;
            meta.processPath = process->path;
        }
    }
    logLine(LogLevel::Info,
        "[TCP] " + joinHostPort(peer.ip, peer.port) + " --> " + joinHostPort(destination.host, destination.port)
            + " using " + path.target + "[" + path.chains.front() + "]");
    // A listener with its own target bypasses the rules, so its connections name no rule.
    return m_context.traffic.open(std::move(meta), path.chains,
        m_settings.target ? std::string() : std::string("Match"), std::string(), clientFd, dial.fd.get());
}

// Owns both sockets until it returns. Bytes are counted only after a whole chunk has been sent on,
// so a chunk lost to a failed send is not in the totals.
void InboundListener::relay(
    UniqueFd client, UniqueFd remote, const std::shared_ptr<TrackedConnection> &connection, const std::string &pending)
{
    const Socket stopFd = m_stop.pollFd();
    TrafficBook &traffic = m_context.traffic;
    bool ok = true;
    if (!pending.empty()) {
        ok = sendAll(remote.get(), pending, stopFd);
        if (ok) {
            traffic.countUpload(*connection, pending.size());
        }
    }
    std::vector<char> buffer(kRelayBuffer);
    bool clientOpen = true;
    bool remoteOpen = true;
    while (ok && (clientOpen || remoteOpen)) {
        // A side that has ended is replaced by kNoSocket. A socket at its end stays readable, so
        // leaving it in would make the loop spin while the other direction is still open.
        const Socket fds[2] = { clientOpen ? client.get() : kNoSocket, remoteOpen ? remote.get() : kNoSocket };
        bool readable[2] = { false, false };
        const WaitStatus wait = waitAnyReadable(fds, readable, 2, stopFd, -1);
        if (wait == WaitStatus::Failed) {
            ok = false;
            continue;
        }
        if (wait != WaitStatus::Ready) {
            break;
        }
        // Each direction: read what is there, pass it on, and pass a clean end on as a half close.
        const auto pump = [&](Socket from, Socket to, bool &open, bool upload) {
            if (!open || !readable[upload ? 0 : 1]) {
                return;
            }
            const long got = receiveSome(from, buffer.data(), buffer.size());
            if (got > 0) {
                if (!sendAll(to, buffer.data(), static_cast<std::size_t>(got), stopFd)) {
                    ok = false;
                    return;
                }
                if (upload) {
                    traffic.countUpload(*connection, static_cast<std::uint64_t>(got));
                } else {
                    traffic.countDownload(*connection, static_cast<std::uint64_t>(got));
                }
            } else if (got == 0) {
                // Only this direction ends. A client that sends its request and then closes its
                // sending side still receives the full answer, and the loop ends once the remote
                // side has finished too.
                open = false;
                // Passes the end on, so a peer that reads until end of stream is not left waiting.
                shutdownSending(to);
            } else if (const int error = lastSocketError(); error != EINTR && error != EAGAIN) {
                ok = false;
            }
        };
        pump(client.get(), remote.get(), clientOpen, true);
        pump(remote.get(), client.get(), remoteOpen, false);
    }
    // Reached on every normal way out of the loop: both ends closed, a failure or a stop. It runs
    // before the sockets close on return, so the book does not hold descriptor numbers the system
    // may already have reused.
    traffic.finish(connection);
}

} // namespace vesk::standin
