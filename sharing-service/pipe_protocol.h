#pragma once

#include "sharing-service/engine.h"
#include "sharing-service/loopback_socket.h"
#include "sharing-service/records.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The request/response protocol between the command line and the running service. One connection carries one
// request and one response, each one compact JSON value followed by a line feed; each side reads exactly one JSON
// value and ignores what follows. Limits: 131073 bytes of request on the server, 131072 bytes of response on the
// client; 30 seconds from connection set-up for every read and write on both sides.
//
// Server answers (in "error"): "Invalid request", "Unknown command", "Missing settings", "access denied" (a client
// whose user is not the service's owner), or the engine's configure error. Client errors: the transport's text,
// "service identity mismatch", the server's error text, "invalid service response".
namespace vesk::sharing {

inline constexpr std::size_t kMaxRequestBytes = 131073;
inline constexpr std::size_t kMaxResponseBytes = 131072;
inline constexpr auto kPipeDeadline = std::chrono::seconds(30);

// One accepted or dialled connection. Any one thread at a time.
class PipeConnection {
public:
    virtual ~PipeConnection() = default;
    // Some bytes, 0 at the end of the stream, or an error (the deadline passed, the peer broke off).
    virtual Result<std::size_t> read(char *buffer, std::size_t size, Clock::time_point deadline) = 0;
    virtual Status writeAll(std::string_view data, Clock::time_point deadline) = 0;
    // Server side: the account of the connected client (a SID string on Windows, a user id on Linux); nullopt when
    // it cannot be told.
    virtual std::optional<std::string> clientUser() = 0;
};

// The pipe server: a listener made with the owner's access list; accept() blocks until a client connects (null
// once closed). close() may be called from another thread.
class PipeListener {
public:
    virtual ~PipeListener() = default;
    virtual Result<std::unique_ptr<PipeConnection>> accept() = 0;
    virtual void close() = 0;
};

// The first JSON value of `text`, ignoring what follows it. NeedMore: the text ends inside the value.
enum class ParseState { Complete, NeedMore, Invalid };
ParseState parseFirstValue(const std::string &text, Json &out);

// Reads one JSON value from at most `limit` bytes before `deadline`.
Result<Json> readJsonValue(PipeConnection &connection, std::size_t limit, Clock::time_point deadline);

// Serves one request against the engine and writes one response; only the owner's account is served. The request
// must arrive within `limit` (the pipe's deadline); the answer, also the error of a request that came too late, is
// written within the rest of it or within kAnswerGrace, whichever is longer.
inline constexpr auto kAnswerGrace = std::chrono::seconds(5);
void serveConnection(PipeConnection &connection, Engine &engine, const std::string &owner);
void serveConnection(
    PipeConnection &connection, Engine &engine, const std::string &owner, std::chrono::milliseconds limit);

// Accepts connections until the listener is closed, each served on a thread of its own; returns when the listener
// is closed and every connection has been served.
void acceptLoop(PipeListener &listener, Engine &engine, const std::string &owner);

using Dialer = std::function<Result<std::unique_ptr<PipeConnection>>()>;

// The client side: dial, send the request (settings only when given), read and check the response.
Result<Snapshot> exchange(const Dialer &dial, const std::string &command, const std::optional<Settings> &settings);

} // namespace vesk::sharing
