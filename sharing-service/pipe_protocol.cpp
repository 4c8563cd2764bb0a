/*
 * Carries one JSON request and one JSON response over each pipe connection, for both the service
 * and its client. On the service side acceptLoop gives every connection its own thread, where
 * serveConnection reads the request, compares the client's user with the owner and lets the engine
 * answer. On the client side exchange dials, sends the request and turns the response into a
 * snapshot or an error. Both sides read through readJsonValue, which collects chunks until
 * parseFirstValue finds a whole value.
 */
#include "sharing-service/pipe_protocol.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <thread>

namespace vesk::sharing {

namespace {

constexpr auto kRefusalWait = std::chrono::seconds(1);

// Records where a non-strict parse stopped, so that input that merely ended early can be told from bad input.
class ValueReader : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    // The false turns exceptions off, so bad input makes sax_parse return false instead of
    // throwing.
    explicit ValueReader(Json &result)
        : json_sax_dom_parser(result, false)
    { }
    bool parse_error(std::size_t position, const std::string &token, const nlohmann::detail::exception &error)
    {
        m_failedAt = position;
        return json_sax_dom_parser::parse_error(position, token, error);
    }
    std::size_t failedAt() const { return m_failedAt; }

private:
    std::size_t m_failedAt = 0;
};

} // namespace

ParseState parseFirstValue(const std::string &buffer, Json &out)
{
    Json result;
    ValueReader reader(result);
    // The last argument makes the parse non-strict: it stops after the first value and ignores
    // what follows, such as the closing line feed. For example, {"a": has 5 characters and fails
    // at position 6, so more is needed; {x} has 3 and fails at 2, so it is invalid.
    const bool ok = Json::sax_parse(buffer, &reader, nlohmann::detail::input_format_t::json, false);
    if (ok) {
        out = std::move(result);
        return ParseState::Complete;
    }
    // The position counts the character that broke the parse, so input cut off at its end stops one past it.
    return reader.failedAt() >= buffer.size() ? ParseState::NeedMore : ParseState::Invalid;
}

namespace {

Response answer(const Request &request, Engine &engine)
{
    Response response;
    if (request.command == "status") {
        response.snapshot = engine.snapshot();
    } else if (request.command == "configure") {
        if (!request.settings) {
            response.error = "Missing settings";
        } else if (auto failed = engine.configure(true, *request.settings)) {
            // The error must not be empty: exchange takes an empty one for success and would then
            // miss the snapshot.
            response.error = failed->message.empty() ? "configure failed" : failed->message;
        } else {
            response.snapshot = engine.snapshot();
        }
    } else {
        response.error = "Unknown command";
    }
    return response;
}

} // namespace

Result<Json> readJsonValue(PipeConnection &connection, std::size_t limit, Clock::time_point deadline)
{
    std::string buffer;
    char chunk[4096];
    for (;;) {
        if (!buffer.empty()) {
            Json value;
            // The whole buffer is parsed again after each chunk. This comes before the size check,
            // so a value of exactly `limit` bytes is still accepted.
            switch (parseFirstValue(buffer, value)) {
            case ParseState::Complete:
                return value;
            case ParseState::Invalid:
                return Error { "malformed JSON" };
            case ParseState::NeedMore:
                break;
            }
        }
        if (buffer.size() >= limit) {
            return Error { "message too large" };
        }
        // Never reads past the limit: with a limit of 5000, a full first chunk of 4096 leaves at
        // most 904 for the next.
        auto count = connection.read(chunk, std::min(sizeof chunk, limit - buffer.size()), deadline);
        if (!count) {
            return count.error();
        }
        if (*count == 0) {
            return Error { buffer.empty() ? "no message" : "unexpected end of message" };
        }
        buffer.append(chunk, *count);
    }
}

void serveConnection(PipeConnection &connection, Engine &engine, const std::string &owner)
{
    serveConnection(connection, engine, owner, kPipeDeadline);
}

void serveConnection(
    PipeConnection &connection, Engine &engine, const std::string &owner, std::chrono::milliseconds limit)
{
    // One deadline spans the whole request, so a client sending byte by byte cannot extend it.
    const auto deadline = Clock::now() + limit;
    Response response;
    auto value = readJsonValue(connection, kMaxRequestBytes, deadline);
    auto request = value ? requestFromJson(*value) : Result<Request>(value.error());
    // The user is checked only after the request has been read and understood. A client whose user
    // cannot be determined is refused like a stranger, and this holds for "status" too.
    if (!request) {
        response.error = "Invalid request";
    } else if (const auto user = connection.clientUser(); !user || *user != owner) {
        response.error = "access denied";
    } else {
        response = answer(*request, engine);
    }
    // A request that used up the deadline still gets its answer, within a short time of its own.
    connection.writeAll(compactJson(response.toJson()) + "\n", std::max(deadline, Clock::now() + kAnswerGrace));
}

void acceptLoop(PipeListener &listener, Engine &engine, const std::string &owner)
{
    struct Served {
        std::shared_ptr<std::atomic<bool>> finished;
        std::jthread thread;
    };
    // Leaving the function destroys this list, and each jthread joins on destruction. So
    // acceptLoop returns only after the connections still being served have ended, and `engine`
    // must live until then.
    std::list<Served> connections;
    for (;;) {
        auto accepted = listener.accept();
        if (!accepted) {
            // A failed accept of one instance (for example a client that broke off at once) is not the end.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // A null connection, unlike an error, means the listener is done.
        if (!*accepted) {
            break;
        }
        // Threads of connections served by now are joined as new ones arrive, so the list stays short.
        connections.remove_if([](const Served &served) { return served.finished->load(); });
        auto finished = std::make_shared<std::atomic<bool>>(false);
        connections.push_back(Served { finished,
            std::jthread(
                [connection = std::shared_ptr<PipeConnection>(std::move(*accepted)), &engine, owner, finished] {
                    serveConnection(*connection, engine, owner);
                    // Set as the thread's last step, so the join in remove_if hardly waits.
                    finished->store(true);
                }) });
    }
}

Result<Snapshot> exchange(const Dialer &dial, const std::string &command, const std::optional<Settings> &settings)
{
    auto connection = dial();
    if (!connection) {
        return connection.error();
    }
    // The clock starts after dialing; sending the request and reading the response share this one
    // deadline.
    const auto deadline = Clock::now() + kPipeDeadline;
    Request request { command, settings };
    if (auto failed = (*connection)->writeAll(compactJson(request.toJson()) + "\n", deadline)) {
        // A server that turns the client away answers before it reads: its reason beats the broken write.
        auto refusal = readJsonValue(**connection, kMaxResponseBytes, std::min(deadline, Clock::now() + kRefusalWait));
        auto response = refusal ? responseFromJson(*refusal) : Result<Response>(refusal.error());
        if (response && !response->error.empty()) {
            return Error { response->error };
        }
        // No readable refusal arrived, so the write's own error is reported.
        return *failed;
    }
    auto value = readJsonValue(**connection, kMaxResponseBytes, deadline);
    if (!value) {
        return value.error();
    }
    auto response = responseFromJson(*value);
    if (!response) {
        return Error { "invalid service response" };
    }
    if (!response->error.empty()) {
        return Error { response->error };
    }
    // A response with neither an error nor a snapshot breaks the protocol; this check also guards
    // the dereference below.
    if (!response->snapshot) {
        return Error { "invalid service response" };
    }
    return *response->snapshot;
}

} // namespace vesk::sharing
