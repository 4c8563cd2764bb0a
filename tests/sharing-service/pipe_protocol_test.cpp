/*
 * Exercises both ends of the request protocol over in-memory byte queues, so no real socket is
 * needed. One helper preloads a request, serves it on the calling thread and returns the raw
 * answer; the other puts the server on a thread and lets `exchange` talk to it. Both use the
 * fixture's single engine, so settings stored by one call are seen by the next in the same test,
 * while gtest builds a new fixture per test. Destroying a connection closes its outgoing queue,
 * which tells the other end that no more bytes will come.
 */
#include "sharing-service/pipe_protocol.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

namespace vesk::sharing {
namespace {

// One direction of an in-memory connection.
struct Channel {
    // Guards `bytes` and `closed` while both ends are alive. The tests fill a channel without it
    // only before a connection uses it, and look at the result once that connection is gone.
    std::mutex mutex;
    std::condition_variable ready;
    std::string bytes;
    // Means that no more bytes will be added. Bytes already queued can still be read.
    bool closed = false;
};

// One end of the connection. Two ends built with `in` and `out` swapped talk to each other, and
// shared ownership keeps a channel usable after the other end is destroyed.
class MemoryConnection : public PipeConnection {
public:
    MemoryConnection(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out, std::optional<std::string> user)
        : m_in(std::move(in))
        , m_out(std::move(out))
        , m_user(std::move(user))
    { }
    ~MemoryConnection() override
    {
        // The flag changes under the lock so that a reader that has just tested its condition but
        // not yet gone to sleep cannot miss the wake-up.
        std::lock_guard lock(m_out->mutex);
        m_out->closed = true;
        m_out->ready.notify_all();
    }
    Result<std::size_t> read(char *buffer, std::size_t size, Clock::time_point deadline) override
    {
        std::unique_lock lock(m_in->mutex);
        // The condition is tested once more at the deadline, so this fails only if the channel is
        // then still open and empty.
        if (!m_in->ready.wait_until(lock, deadline, [&] { return !m_in->bytes.empty() || m_in->closed; })) {
            return Error { "i/o timeout" };
        }
        // A short read is normal: with "abcdef" queued and room for 4, "abcd" is returned and "ef"
        // stays. A closed, drained channel gives 0, the end of input.
        const auto count = std::min(size, m_in->bytes.size());
        m_in->bytes.copy(buffer, count);
        m_in->bytes.erase(0, count);
        return count;
    }
    // The queue has no size limit, so a write never waits for the reader and the deadline can be
    // ignored here.
    Status writeAll(std::string_view data, Clock::time_point) override
    {
        std::lock_guard lock(m_out->mutex);
        m_out->bytes.append(data);
        m_out->ready.notify_all();
        return std::nullopt;
    }
    std::optional<std::string> clientUser() override { return m_user; }

private:
    std::shared_ptr<Channel> m_in;
    std::shared_ptr<Channel> m_out;
    std::optional<std::string> m_user;
};

Settings validSettings(const std::string &deviceId)
{
    Settings settings;
    settings.deviceId = deviceId;
    settings.enabled = true;
    settings.servers = { "srv" };
    TunnelSpec spec;
    spec.id = "srv";
    spec.host = "vps.example.com";
    spec.port = 443;
    spec.uuid = "3f1c2a9e-5b7d-4e21-9a0c-7d5e3b1f2a6c";
    spec.probeUuid = "9b2e4d6f-1a3c-5e7b-8d9f-0a1b2c3d4e5f";
    spec.publicKey = "Zx8Kp2mN4qR6sT8vW0yA2cE4gI6kM8oQ0sU2wY4aC6e";
    spec.sni = "www.example.com";
    // The health domain must belong to the device id, so it is derived: "dev" gives
    // "dev.health.vesk.invalid". Settings for another device are then valid in themselves and can
    // fail only on identity.
    spec.healthDomain = deviceId + ".health.vesk.invalid";
    settings.tunnels = { spec };
    return settings;
}

class PipeProtocolTest : public ::testing::Test {
protected:
    // Sends raw request bytes to a served connection and returns the raw response.
    std::string serveRaw(const std::string &request, std::optional<std::string> user = std::string("1000"))
    {
        auto toServer = std::make_shared<Channel>();
        auto toClient = std::make_shared<Channel>();
        toServer->bytes = request;
        // Closing up front makes a cut-off or empty request end at once, where an open channel
        // would keep the server waiting for its deadline.
        toServer->closed = true;
        {
            MemoryConnection server(toServer, toClient, std::move(user));
            serveConnection(server, engine, "1000");
        }
        return toClient->bytes;
    }

    // The client side against a server thread over a fresh in-memory connection.
    Result<Snapshot> roundTrip(const std::string &command, const std::optional<Settings> &settings)
    {
        auto toServer = std::make_shared<Channel>();
        auto toClient = std::make_shared<Channel>();
        // Declared after the channels, so on return it is joined before they are destroyed and its
        // references stay valid. The join also ensures that this server has finished with `engine`
        // before the next round trip starts.
        std::jthread server([&] {
            MemoryConnection connection(toServer, toClient, std::string("1000"));
            serveConnection(connection, engine, "1000");
        });
        return exchange(
            [&]() -> Result<std::unique_ptr<PipeConnection>> {
                return std::unique_ptr<PipeConnection>(new MemoryConnection(toClient, toServer, std::nullopt));
            },
            command, settings);
    }

    // Counts successful saves. It is declared before `engine`, whose hook increments it, so it
    // exists for the engine's whole life.
    int saves = 0;
    Engine engine { EngineHooks { .save = [this](const Settings &) -> Status {
                                     ++saves;
                                     return std::nullopt;
                                 },
        .network = {},
        .start = {} } };
};

TEST_F(PipeProtocolTest, AnswersEachRequestAsSpecified)
{
    struct Case {
        std::string request;
        std::string response;
    };
    // Each row fails at a different point: an unknown key, a command in the wrong case, absent or
    // null settings (treated alike), cut-off text, no JSON, no input, and JSON that is not an
    // object.
    const std::vector<Case> cases {
        { "{\"command\":\"status\",\"x\":1}\n", "{\"error\":\"Invalid request\"}\n" },
        { "{\"command\":\"STATUS\"}\n", "{\"error\":\"Unknown command\"}\n" },
        { "{\"command\":\"configure\"}\n", "{\"error\":\"Missing settings\"}\n" },
        { "{\"command\":\"configure\",\"settings\":null}\n", "{\"error\":\"Missing settings\"}\n" },
        { "{\"command\":", "{\"error\":\"Invalid request\"}\n" },
        { "not json", "{\"error\":\"Invalid request\"}\n" },
        { "", "{\"error\":\"Invalid request\"}\n" },
        { "[1,2]", "{\"error\":\"Invalid request\"}\n" },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(serveRaw(c.request), c.response) << c.request;
    }
    auto extraTunnelKey = validSettings("dev").toJson();
    // An unknown key deep inside the settings is refused while reading, so the client gets the
    // general message.
    extraTunnelKey["tunnels"][0]["extra"] = true;
    EXPECT_EQ(serveRaw(compactJson(Json { { "command", "configure" }, { "settings", extraTunnelKey } })),
        "{\"error\":\"Invalid request\"}\n");
    auto badLan = validSettings("dev");
    badLan.allowLan = true;
    badLan.lanNetworks = "8.8.8.0/24";
    EXPECT_EQ(serveRaw(compactJson(Request { "configure", badLan }.toJson())),
        "{\"error\":\"only private LAN subnets are allowed\"}\n");
    EXPECT_EQ(saves, 0);
}

TEST_F(PipeProtocolTest, StatusIgnoresWhatFollowsTheValue)
{
    const auto answer = serveRaw("{\"command\":\"status\"}\ntrailing garbage");
    // `rfind` from position 0 can match only at the start, so this is a prefix test that leaves
    // the rest of the snapshot open.
    EXPECT_EQ(answer.rfind("{\"snapshot\":{\"installed\":true,\"configured\":false", 0), 0u) << answer;
}

TEST_F(PipeProtocolTest, OversizedRequestIsInvalid)
{
    // The filler alone is as long as the limit, so the JSON around it takes the request over
    // whatever the limit is.
    const std::string big = "{\"command\":\"status\",\"pad\":\"" + std::string(kMaxRequestBytes, 'x') + "\"}";
    EXPECT_EQ(serveRaw(big), "{\"error\":\"Invalid request\"}\n");
}

TEST_F(PipeProtocolTest, OnlyTheOwnerIsServed)
{
    EXPECT_EQ(serveRaw("{\"command\":\"status\"}\n", std::string("1001")), "{\"error\":\"access denied\"}\n");
    // A client whose user cannot be determined is refused like a stranger.
    EXPECT_EQ(serveRaw("{\"command\":\"status\"}\n", std::nullopt), "{\"error\":\"access denied\"}\n");
    const auto configure = compactJson(Request { "configure", validSettings("dev") }.toJson());
    // User 0 gets no exception: the client's user has to equal the owner, "1000".
    EXPECT_EQ(serveRaw(configure, std::string("0")), "{\"error\":\"access denied\"}\n");
    EXPECT_EQ(saves, 0) << "a refused client changes nothing";
}

TEST_F(PipeProtocolTest, ExchangeConfiguresAndReportsServerErrors)
{
    auto snapshot = roundTrip("configure", validSettings("dev"));
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
    EXPECT_TRUE(snapshot->configured);
    EXPECT_EQ(snapshot->servers, std::vector<std::string> { "srv" });
    EXPECT_EQ(saves, 1);

    // These settings are valid, but the engine already holds "dev" from the first call.
    auto mismatch = roundTrip("configure", validSettings("other"));
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().message, "device identity mismatch");

    auto status = roundTrip("status", std::nullopt);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->deviceId, "dev");
}

TEST_F(PipeProtocolTest, ClientChecksTheResponse)
{
    // The whole answer is queued and closed before the client starts, so no server thread is
    // needed. The request just collects in `toServer`.
    auto answerWith = [](std::string response) {
        auto toClient = std::make_shared<Channel>();
        toClient->bytes = std::move(response);
        toClient->closed = true;
        auto toServer = std::make_shared<Channel>();
        return exchange(
            [&]() -> Result<std::unique_ptr<PipeConnection>> {
                return std::unique_ptr<PipeConnection>(new MemoryConnection(toClient, toServer, std::nullopt));
            },
            "status", std::nullopt);
    };
    EXPECT_EQ(answerWith("{}\n").error().message, "invalid service response");
    EXPECT_EQ(answerWith("{\"other\":1}\n").error().message, "invalid service response");
    EXPECT_EQ(answerWith("{\"error\":\"Unknown command\"}\n").error().message, "Unknown command");
    // Unknown snapshot keys are tolerated, as the next case shows, so only the length can make
    // this answer fail.
    EXPECT_FALSE(
        answerWith("{\"snapshot\":{\"installed\":true,\"x\":\"" + std::string(kMaxResponseBytes, 'x') + "\"}}").ok());
    auto fine = answerWith("{\"snapshot\":{\"installed\":true,\"future\":1}}\n");
    ASSERT_TRUE(fine.ok());
    EXPECT_TRUE(fine->installed);
}

TEST_F(PipeProtocolTest, SilentClientTimesOut)
{
    // Neither filled nor closed: the read can end only through its deadline, 100 ms from now.
    auto toServer = std::make_shared<Channel>();
    auto toClient = std::make_shared<Channel>();
    MemoryConnection server(toServer, toClient, std::string("1000"));
    const auto value = readJsonValue(server, kMaxRequestBytes, Clock::now() + std::chrono::milliseconds(100));
    EXPECT_FALSE(value.ok());
}

} // namespace
} // namespace vesk::sharing

namespace vesk::sharing {
namespace {

// A connection whose writes, like the real ones, fail once their deadline has passed.
class DeadlineConnection : public MemoryConnection {
public:
    using MemoryConnection::MemoryConnection;
    Status writeAll(std::string_view data, Clock::time_point deadline) override
    {
        if (Clock::now() >= deadline) {
            return fail("i/o timeout");
        }
        return MemoryConnection::writeAll(data, deadline);
    }
};

TEST_F(PipeProtocolTest, LateRequestStillGetsItsError)
{
    // The channel stays open, so the half request is neither completed nor ended and the server
    // waits until its 200 ms are used up.
    auto toServer = std::make_shared<Channel>();
    auto toClient = std::make_shared<Channel>();
    toServer->bytes = "{\"command\":";
    {
        DeadlineConnection server(toServer, toClient, std::string("1000"));
        serveConnection(server, engine, "1000", std::chrono::milliseconds(200));
    }
    // An answer written under the spent read deadline would be refused by this connection and
    // leave the channel empty, so the error needs time of its own.
    EXPECT_EQ(toClient->bytes, "{\"error\":\"Invalid request\"}\n");
}

} // namespace
} // namespace vesk::sharing
