/*
 * Answers HTTP requests for one path with a fixed token, and fetches a page from a loopback port
 * as the client side of such a check. An accept thread gives each connection a thread of its own,
 * which sends at most one response. The connection list is shared between the accept thread and
 * close() under m_mutex. Reads and writes carry a deadline and a stop token, which lets close()
 * join the threads without waiting for slow peers.
 */
#include "sharing-service/health_check.h"

#include <algorithm>
#include <cctype>

namespace vesk::sharing {

namespace {

constexpr std::size_t kMaxHeaderBytes = 4096;
constexpr auto kHeaderTimeout = std::chrono::seconds(2);
constexpr auto kRequestTimeout = std::chrono::seconds(3);
constexpr auto kWriteTimeout = std::chrono::seconds(3);

std::string lower(std::string text)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative char values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// extraHeaders goes in unchanged before Content-Type, so a non-empty value must end with its own
// "\r\n".
std::string response(int status, const std::string &reason, const std::string &extraHeaders, const std::string &body)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extraHeaders
        + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

HealthServer::HealthServer(TcpSocket listener, std::string path, std::string token)
    : m_listener(std::move(listener))
    , m_path(std::move(path))
    , m_token(std::move(token))
{
    // Started in the body, when the members are constructed, because acceptLoop() uses them from
    // its own thread at once.
    m_acceptThread = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
}

HealthServer::~HealthServer()
{
    close();
}

void HealthServer::close()
{
    // The accept thread is joined first, so no connection can be added after the list has been
    // taken. On a second call it is no longer joinable and the list is empty.
    if (m_acceptThread.joinable()) {
        m_acceptThread.request_stop();
        m_acceptThread.join();
    }
    std::list<Connection> connections;
    {
        std::lock_guard lock(m_mutex);
        // Swapping the list out lets the joins below run without holding the lock.
        connections.swap(m_connections);
    }
    connections.clear(); // each one is asked to stop and joined
    m_listener.close();
}

void HealthServer::acceptLoop(std::stop_token stop)
{
    // A failing accept (out of file descriptors, say) leaves the connection waiting and the listener ready: it is
    // tried again after a pause that grows while the failures go on, instead of at once and for ever.
    constexpr auto kFirstPause = std::chrono::milliseconds(10);
    constexpr auto kLongestPause = std::chrono::milliseconds(1000);
    constexpr auto kPauseSlice = std::chrono::milliseconds(50);
    auto pause = kFirstPause;
    while (!stop.stop_requested()) {
        auto accepted = m_listener.accept(Clock::now() + std::chrono::seconds(1), stop);
        if (!accepted) {
            // Sleeping in slices of at most 50 ms lets a stop request end even a one-second pause
            // quickly.
            for (const auto until = Clock::now() + pause; !stop.stop_requested() && Clock::now() < until;) {
                std::this_thread::sleep_for(std::min<Clock::duration>(kPauseSlice, until - Clock::now()));
            }
            // Repeated failures pause for 10, 20, 40 and so on up to 640 ms, then stay at 1000 ms.
            pause = std::min(pause * 2, kLongestPause);
            continue;
        }
        pause = kFirstPause;
        // An accept can succeed without delivering a connection; that is no failure, so it does
        // not lengthen the pause.
        if (!accepted->valid()) {
            continue;
        }
        std::lock_guard lock(m_mutex);
        // Finished connection threads are joined as new ones arrive, so the list stays short.
        m_connections.remove_if([](const Connection &entry) { return entry.finished->load(); });
        // The thread and its list entry share this flag. It is set after serve() returns, so
        // joining a thread marked finished takes hardly any time.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        m_connections.push_back(Connection { finished,
            std::jthread([this, finished, connection = std::make_shared<TcpSocket>(std::move(*accepted))](
                             std::stop_token own) mutable {
                serve(std::move(*connection), own);
                finished->store(true);
            }) });
    }
    m_listener.close();
}

void HealthServer::serve(TcpSocket connection, std::stop_token stop)
{
    // The header and body deadlines both count from here and not from the latest read, so a peer
    // sending single bytes cannot prolong its stay.
    const auto start = Clock::now();
    std::string request;
    std::size_t headerEnd = std::string::npos;
    char buffer[1024];
    while (headerEnd == std::string::npos) {
        // Checked before reading, so a request of exactly 4096 bytes may still grow by one buffer
        // to 5120 before it is refused.
        if (request.size() > kMaxHeaderBytes) {
            connection.writeAll(
                response(431, "Request Header Fields Too Large", "", ""), Clock::now() + kWriteTimeout, stop);
            return;
        }
        auto count = connection.read(buffer, sizeof buffer, start + kHeaderTimeout, stop);
        if (!count || *count == 0) {
            return;
        }
        request.append(buffer, *count);
        // Searching the whole request finds a blank line that was split between two reads.
        headerEnd = request.find("\r\n\r\n");
    }
    const auto lineEnd = request.find("\r\n");
    const std::string line = request.substr(0, lineEnd);
    const auto firstSpace = line.find(' ');
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4, "/x".
    const auto secondSpace = line.find(' ', firstSpace == std::string::npos ? 0 : firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) {
        connection.writeAll(response(400, "Bad Request", "", "400 Bad Request"), Clock::now() + kWriteTimeout, stop);
        return;
    }
    const std::string method = line.substr(0, firstSpace);
    std::string target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    if (const auto query = target.find('?'); query != std::string::npos) {
        target.resize(query);
    }
    // A body, if announced, is read within the request deadline before answering.
    const std::string headers = lower(request.substr(0, headerEnd));
    if (const auto at = headers.find("\r\ncontent-length:"); at != std::string::npos) {
        // 17 is the length of the searched text, line break and colon included. strtoull skips
        // leading blanks and gives 0 when no digits follow.
        const std::size_t length = std::strtoull(headers.c_str() + at + 17, nullptr, 10);
        // Body bytes that arrived along with the headers count too; 4 is the length of the
        // blank-line marker. The body is merely counted, not stored, and reading ends once 65536
        // bytes are reached.
        std::size_t have = request.size() - headerEnd - 4;
        while (have < length && have < 65536) {
            auto count = connection.read(buffer, sizeof buffer, start + kRequestTimeout, stop);
            if (!count || *count == 0) {
                return;
            }
            have += *count;
        }
    }
    const auto deadline = Clock::now() + kWriteTimeout;
    if (method == "GET" && target == m_path) {
        connection.writeAll(response(200, "OK", "Cache-Control: no-store\r\n", m_token), deadline, stop);
    } else {
        connection.writeAll(response(404, "Not Found", "", "404 page not found"), deadline, stop);
    }
}

Result<ProbeAnswer> httpGetLoopback(std::uint16_t port, const std::string &path, const std::string &host,
    Clock::time_point deadline, std::stop_token stop, std::size_t maxBody)
{
    auto connection = TcpSocket::connectLoopback(port, deadline, stop);
    if (!connection) {
        return connection.error();
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host
        + "\r\nUser-Agent: vesk-sharing-service\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    if (auto failed = connection->writeAll(request, deadline, stop)) {
        return *failed;
    }
    std::string received;
    std::size_t headerEnd = std::string::npos;
    std::optional<std::size_t> contentLength;
    char buffer[1024];
    for (;;) {
        if (headerEnd == std::string::npos) {
            headerEnd = received.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                const std::string headers = lower(received.substr(0, headerEnd));
                // Chunked bodies are not decoded here, so such a response is refused instead of
                // returning chunk sizes as content.
                if (headers.find("\r\ntransfer-encoding:") != std::string::npos) {
                    return Error { "unsupported transfer encoding" };
                }
                if (const auto at = headers.find("\r\ncontent-length:"); at != std::string::npos) {
                    contentLength = std::strtoull(headers.c_str() + at + 17, nullptr, 10);
                }
            } else if (received.size() > 65536) {
                return Error { "response headers too long" };
            }
        }
        if (headerEnd != std::string::npos) {
            const std::size_t body = received.size() - headerEnd - 4;
            // A length of 500 with maxBody 100 makes 100 bytes enough. Without a length, reading
            // goes on to maxBody or until the peer closes.
            const std::size_t wanted = std::min(contentLength.value_or(maxBody), maxBody);
            if (body >= wanted) {
                break;
            }
        }
        auto count = connection->read(buffer, sizeof buffer, deadline, stop);
        if (!count) {
            return count.error();
        }
        if (*count == 0) {
            if (headerEnd == std::string::npos) {
                return Error { "connection closed before the response" };
            }
            // A close is a normal end of the body when no length was announced; with one, it means
            // the body was cut short.
            if (contentLength && received.size() - headerEnd - 4 < *contentLength) {
                return Error { "unexpected end of body" };
            }
            break;
        }
        received.append(buffer, *count);
    }
    // Status line: "HTTP/1.x NNN reason".
    if (received.compare(0, 5, "HTTP/") != 0) {
        return Error { "malformed response" };
    }
    const auto space = received.find(' ');
    // Makes sure three characters follow the space. In "HTTP/1.1 200 OK" the space is at 8 and the
    // status is read from 9 to 11.
    if (space == std::string::npos || space + 4 > received.size()) {
        return Error { "malformed response" };
    }
    ProbeAnswer answer;
    answer.status = std::atoi(received.substr(space + 1, 3).c_str());
    // The last read may bring more than was wanted, so the body is trimmed to the same limit that
    // ended the loop.
    const std::size_t bodyLength
        = std::min(received.size() - headerEnd - 4, std::min(contentLength.value_or(maxBody), maxBody));
    answer.body = received.substr(headerEnd + 4, bodyLength);
    return answer;
}

} // namespace vesk::sharing
