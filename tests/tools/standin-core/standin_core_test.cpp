// Black-box tests of the stand-in core: the built binary runs as a child on free loopback ports and is driven
// over its controller, its proxy listeners and its environment switches.

#include "tests/support/origin_server.h"
#include "tests/tools/standin-core/standin_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace vesk::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// config() writes this into the core's configuration and controller() sends it by default; the
// refusal cases pass another value.
const std::string kSecret = "test-secret-Zq9";
const std::string kPickGroup = "Pick 日本/one"; // a select group whose name needs percent-encoding
const std::string kFastGroup = "Fast 日本 group";

// Percent-encodes byte by byte, so that a name stays one path segment or one query value. The
// slash in the pick group's name becomes %2F instead of starting a new segment, and 日 becomes its
// three UTF-8 bytes, %E6%97%A5. The loop reads unsigned chars because a negative byte would index
// outside the digit table.
std::string encodeSegment(const std::string &text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

// Builds a body that is the same on every run, so a relayed copy can be compared byte for byte.
// The step of 7 has no common factor with 26, so the text runs a, h, o, v, c and so on through all
// the letters before it repeats; a body of one letter would hide swapped or shifted pieces.
std::string testBody(std::size_t size)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    return body;
}

// A client socket with receive time-outs, so a broken stand-in fails a test instead of hanging it.
class Socket {
public:
    // A failed connect is only recorded: the reads that follow then return empty strings, and the
    // test fails on its comparison.
    explicit Socket(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The limit of 10 seconds holds for each recv call, so a slow but steady peer can keep a
        // longer read going.
        timeval timeout { 10, 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    // The descriptor belongs to this object alone, which is why copying is off: a second owner
    // would close it twice. Ending the scope of a Socket is how a test drops its connection.
    ~Socket() { ::close(m_fd); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    bool connected() const { return m_connected; }
    // Without MSG_NOSIGNAL, writing to a connection the core has closed would raise SIGPIPE and
    // end the whole test program. The result is not looked at; a failed send shows in the read
    // that follows.
    void send(const std::string &data) { ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL); }
    // Gathers up to `size` bytes over as many recv calls as it takes, since TCP may split a reply
    // anywhere. A close, an error or a time-out ends it early with a shorter string, so callers
    // check the length.
    std::string read(std::size_t size)
    {
        std::string data(size, '\0');
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got = ::recv(m_fd, data.data() + done, size - done, 0);
            if (got <= 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        data.resize(done);
        return data;
    }
    // Reads one byte at a time so that it stops right behind the blank line. A larger read could
    // swallow the first bytes of the body or of the tunnel, which the next read on this socket
    // needs.
    std::string readHead()
    {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(m_fd, &c, 1, 0) == 1) {
            head.push_back(c);
        }
        return head;
    }
    // Returns once the peer closes; a time-out or an error also ends it, with whatever came until
    // then. The request must therefore make the other side close, as getDataOver does.
    std::string readToEnd()
    {
        std::string data;
        char buffer[8192];
        ssize_t got;
        while ((got = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0) {
            data.append(buffer, static_cast<std::size_t>(got));
        }
        return data;
    }
    // True when the peer closed (a read ends without data), false on data or a time-out.
    bool closedByPeer()
    {
        char c;
        // Only an orderly close gives 0. A reset gives -1 and counts as not closed, just like a
        // time-out.
        return ::recv(m_fd, &c, 1, 0) == 0;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// Cuts after the four bytes of the blank line. Nothing is decoded, so this suits bodies sent with
// a plain length; a response without a complete head gives an empty string.
std::string bodyOf(const std::string &response)
{
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Without a line end the whole text comes back, so an empty head after a time-out compares as an
// empty status line.
std::string statusLine(const std::string &head)
{
    return head.substr(0, head.find("\r\n"));
}

// Base64 of "user:password", as Basic authentication wants it. For "vesk:pa:ss" the 10 bytes are
// 80 bits: 13 full groups of six, then 2 bits left that make a 14th character, and two '=' bring
// the length to 16.
std::string basic(const std::string &user, const std::string &password)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string in = user + ":" + password;
    std::string out;
    int value = 0;
    // Holds the number of bits not yet written, minus six: at 0 or more, a full group is ready.
    // The first byte takes it from -6 to 2, one character goes out and it stands at -4, with 2
    // bits waiting.
    int bits = -6;
    for (const unsigned char c : in) {
        value = (value << 8) + c;
        bits += 8;
        while (bits >= 0) {
            out.push_back(alphabet[(value >> bits) & 0x3F]);
            bits -= 6;
        }
    }
    if (bits > -6) {
        // The waiting bits are moved to the top of a last group of six and the rest is filled with
        // zeros.
        out.push_back(alphabet[((value << 8) >> (bits + 8)) & 0x3F]);
    }
    while (out.size() % 4 != 0) {
        out.push_back('=');
    }
    return out;
}

// Sends CONNECT and returns the reply's status line; on 200 the socket is a tunnel to the origin.
std::string connectTunnel(Socket &socket, int originPort, const std::string &authorization = {})
{
    std::string request = "CONNECT 127.0.0.1:" + std::to_string(originPort)
        + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(originPort) + "\r\n";
    // With no credentials the header is left out altogether, which is the case a secured listener
    // must answer with 407.
    if (!authorization.empty()) {
        request += "Proxy-Authorization: Basic " + authorization + "\r\n";
    }
    socket.send(request + "\r\n");
    return statusLine(socket.readHead());
}

// Sends the request through an open tunnel and returns the body. "Connection: close" makes the
// origin end the connection, which is what ends readToEnd; the socket cannot be used again
// afterwards.
std::string getDataOver(Socket &socket)
{
    socket.send("GET /data HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n");
    return bodyOf(socket.readToEnd());
}

// SOCKS5 greeting, optional user/password step and CONNECT to host:port; the reply code (0 = success), or
// 0xFF when the stand-in refused every offered method, or 0x100 + status when the password step failed.
int socksConnect(
    Socket &socket, const std::string &host, int port, const std::string &user = {}, const std::string &password = {})
{
    const bool withAuth = !user.empty();
    // Exactly one method is offered, 0x02 (user and password) or 0x00 (none), so a listener that
    // needs the other one has to refuse the greeting.
    socket.send(std::string { 0x05, 0x01, static_cast<char>(withAuth ? 0x02 : 0x00) });
    const std::string choice = socket.read(2);
    // A reply that is cut short counts as a refusal too.
    if (choice.size() != 2 || static_cast<unsigned char>(choice[1]) == 0xFF) {
        return 0xFF;
    }
    if (withAuth) {
        // Both lengths travel in a single byte, so neither the name nor the password may be longer
        // than 255 bytes.
        socket.send(std::string { 0x01, static_cast<char>(user.size()) } + user
            + std::string { static_cast<char>(password.size()) } + password);
        const std::string status = socket.read(2);
        if (status.size() != 2 || status[1] != 0) {
            // A status of 1 gives 0x101, which keeps password failures apart from the one-byte
            // CONNECT reply codes; a reply cut short gives 0x1FF.
            return 0x100 + (status.size() == 2 ? status[1] : 0xFF);
        }
    }
    socket.send(std::string { 0x05, 0x01, 0x00, 0x03, static_cast<char>(host.size()) } + host
        + std::string { static_cast<char>(port >> 8), static_cast<char>(port & 0xFF) });
    // Ten bytes are a reply with an IPv4 address: four of header, four of address, two of port. A
    // shorter one gives 0xFE, which no case expects.
    const std::string reply = socket.read(10);
    return reply.size() == 10 ? static_cast<unsigned char>(reply[1]) : 0xFE;
}

// Gives each test its own folder, four ports and a base configuration. A test takes config(),
// changes what it needs and starts the core with startReady, or with start when the core is meant
// to exit. It then drives the core through controller() for the API and Socket for the proxy
// listeners. The running core is a local of the test, so it is destroyed before the folder and
// ports kept here.
class StandinCoreTest : public ::testing::Test {
protected:
    // Returns a new copy on each call, so changes stay within one test. The order of the entries
    // matters, because tests reach them by index: proxies 0 and 1 are HK and JP; groups 0 to 3 are
    // the fast group, the pick group, Proxy and Auto.
    Json config() const
    {
        // Names under .invalid are reserved and never resolve, so neither this URL nor the node
        // servers below can lead to a real machine.
        const std::string checkUrl = "http://check.invalid/generate_204";
        // Proxy starts with HK and the pick group with JP, so a check of the first member cannot
        // pass by mixing the two groups up.
        return Json {
            { "mixed-port", m_mixedPort },
            { "allow-lan", false },
            { "bind-address", "127.0.0.1" },
            { "listeners",
                Json::array({
                    { { "name", "vesk-map-source" }, { "type", "http" }, { "listen", "127.0.0.1" },
                        { "port", m_mapPort }, { "proxy", "DIRECT" }, { "users", Json::array() } },
                    { { "name", "vesk-speed-test" }, { "type", "http" }, { "listen", "127.0.0.1" },
                        { "port", m_speedPort }, { "proxy", "Proxy" }, { "users", Json::array() } },
                }) },
            { "mode", "rule" },
            { "log-level", "info" },
            { "external-controller", "127.0.0.1:" + std::to_string(m_apiPort) },
            { "secret", kSecret },
            { "proxies",
                Json::array({
                    { { "name", "HK" }, { "type", "ss" }, { "server", "hk.invalid" }, { "port", 8388 },
                        { "cipher", "aes-128-gcm" }, { "password", "x" } },
                    { { "name", "JP" }, { "type", "vmess" }, { "server", "jp.invalid" }, { "port", 443 } },
                }) },
            { "proxy-groups",
                Json::array({
                    { { "name", kFastGroup }, { "type", "url-test" }, { "proxies", { "HK", "JP" } },
                        { "url", checkUrl }, { "timeout", 8000 }, { "max-failed-times", 2 }, { "interval", 300 },
                        { "lazy", true }, { "tolerance", 10 } },
                    { { "name", kPickGroup }, { "type", "select" }, { "proxies", { "JP", "HK" } } },
                    { { "name", "Proxy" }, { "type", "select" },
                        { "proxies", { "HK", "JP", kFastGroup, "Auto", "Fallback" } } },
                    { { "name", "Auto" }, { "type", "url-test" }, { "url", checkUrl }, { "interval", 300 },
                        { "tolerance", 50 }, { "lazy", true }, { "proxies", { "HK", "JP" } } },
                    { { "name", "Fallback" }, { "type", "fallback" }, { "url", checkUrl }, { "interval", 60 },
                        { "lazy", true }, { "proxies", { "HK", "JP" } } },
                }) },
            { "rules",
                Json::array({ "PROCESS-NAME,mihomo.exe,DIRECT", "PROCESS-NAME,mihomo,DIRECT", "GEOSITE,private,DIRECT",
                    "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve", "AND,((DOMAIN-SUFFIX,site.test),(DST-PORT,443)),REJECT",
                    "MATCH,Proxy" }) },
        };
    }

    // Holds JSON in spite of its extension: the tests write dump() output here, and plain YAML
    // text is expected to be refused as a parse error.
    std::filesystem::path configFile() const { return m_folder.path() / "config.yaml"; }

    // Writes the file and launches the process without waiting for it to be ready. An empty
    // argument list stands for the usual -d and -f pair, so a case with its own arguments has to
    // give at least one.
    std::unique_ptr<StandinProcess> start(const std::string &configText,
        const std::map<std::string, std::string> &environment = {}, std::vector<std::string> arguments = {})
    {
        writeFile(configFile(), configText);
        if (arguments.empty()) {
            arguments = { "-d", m_folder.path().string(), "-f", configFile().string() };
        }
        return std::make_unique<StandinProcess>(arguments, environment);
    }

    // Waits for the controller's line only; a test that cares about the lines of the proxy
    // listeners waits for those itself.
    std::unique_ptr<StandinProcess> startReady(
        const Json &configuration, const std::map<std::string, std::string> &environment = {})
    {
        auto core = start(configuration.dump(2), environment);
        const bool ready = core->waitForLine("RESTful API listening at: 127.0.0.1:" + std::to_string(m_apiPort));
        // A fatal ASSERT cannot stand in a function that returns a value, so the failure is
        // recorded together with the core's output and the test goes on.
        EXPECT_TRUE(ready) << "output:\n" << joined(core->lines());
        return core;
    }

    // Makes a new client for each call, so a thread that streams /traffic shares no connection
    // with the other requests. An empty secret leaves the Authorization header out.
    std::unique_ptr<httplib::Client> controller(const std::string &secret = kSecret) const
    {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", m_apiPort);
        if (!secret.empty()) {
            client->set_bearer_token_auth(secret);
        }
        client->set_connection_timeout(5);
        // Longer than the 5000 ms that the delay tests ask for, so the core's own time-out answer
        // arrives before the client gives up.
        client->set_read_timeout(15);
        return client;
    }

    // Fetches with the right secret and expects 200. Anything else is recorded as a failure and
    // gives an empty object, since this cannot stop the test from here.
    Json getJson(const std::string &path) const
    {
        const auto result = controller()->Get(path);
        if (!result || result->status != 200) {
            ADD_FAILURE() << "GET " << path << " failed: " << (result ? result->status : -1);
            return Json::object();
        }
        return Json::parse(result->body);
    }

    // No answer at all gives -1, which matches none of the status codes the tests expect.
    int status(const httplib::Result &result) const { return result ? result->status : -1; }

    static std::string joined(const std::vector<std::string> &lines)
    {
        std::string text;
        for (const std::string &line : lines) {
            text += line + "\n";
        }
        return text;
    }

    TempFolder m_folder;
    // The ports are chosen before the core starts, because the configuration and the expected log
    // lines both name them.
    int m_mixedPort = freePort();
    int m_apiPort = freePort();
    int m_mapPort = freePort();
    int m_speedPort = freePort();
};

TEST_F(StandinCoreTest, PrintsReadinessLinesAndStopsCleanlyOnSigtermWithWorkInFlight)
{
    OriginServer origin(testBody(1024), "/data", "application/octet-stream");
    auto core = startReady(config());
    EXPECT_TRUE(core->waitForLine("Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(m_mixedPort)));
    EXPECT_TRUE(
        core->waitForLine("HTTP[vesk-speed-test] proxy listening at: 127.0.0.1:" + std::to_string(m_speedPort)));
    EXPECT_TRUE(core->waitForLine("HTTP[vesk-map-source] proxy listening at: 127.0.0.1:" + std::to_string(m_mapPort)));
    // The log-level prefix is what the runtime reads the level from.
    EXPECT_TRUE(core->waitForLine("level=info msg=\"RESTful API listening at:"));

    // An idle tunnel and an open traffic stream must not hold the shutdown up.
    Socket tunnel(m_mixedPort);
    ASSERT_EQ(connectTunnel(tunnel, origin.port()), "HTTP/1.1 200 Connection established");
    // Written by the streaming thread and polled here, hence atomic.
    std::atomic<bool> streaming { false };
    // The handler always asks for more, so this request lasts until the core ends it. It needs a
    // thread of its own, which can be joined only after the core was told to stop.
    std::thread stream([this, &streaming] {
        controller()->Get("/traffic", [&](const char *, std::size_t) {
            streaming = true;
            return true;
        });
    });
    // Waits up to 5 seconds (500 times 10 ms) for the first data, so that SIGTERM really meets an
    // open stream.
    for (int i = 0; i < 500 && !streaming; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(streaming);
    // Nor a controller connection the client keeps open after its request (as the app's network layer keeps
    // it between polls), nor one whose request is still arriving a byte at a time, each byte well within the
    // read time-out: the real core drops both when it ends. (The second held the stand-in's end for as long as
    // the bytes kept coming.)
    const std::string request = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kSecret;
    Socket idle(m_apiPort);
    idle.send(request + "\r\n\r\n");
    const std::string head = idle.readHead();
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    if (const auto length = head.find("Content-Length: "); length != std::string::npos) {
        // The body is read to its end, or closedByPeer below would find a left-over byte instead
        // of the close. "Content-Length: " is 16 characters long, and stoul stops at the line end
        // after the number.
        idle.read(std::stoul(head.substr(length + 16)));
    }
    Socket arriving(m_apiPort);
    // The header line is left open, so the request is never complete however many bytes follow.
    arriving.send(request + "\r\nX-Pad: ");
    std::atomic<bool> ended { false };
    std::thread trickle([&arriving, &ended] {
        // 6000 rounds of 10 ms cover the 60 seconds that waitForExit allows, so bytes keep coming
        // for as long as the core might wait for them.
        for (int i = 0; i < 6000 && !ended; ++i) {
            arriving.send("a");
            std::this_thread::sleep_for(10ms);
        }
    });

    core->terminate();
    EXPECT_EQ(core->waitForExit(60s), 0);
    // Set before the join, so the trickle does not run its full minute after the core has gone.
    ended = true;
    trickle.join();
    stream.join();
    EXPECT_TRUE(tunnel.closedByPeer());
    EXPECT_TRUE(idle.closedByPeer());
}

TEST_F(StandinCoreTest, ControllerAnswersOnlyWithTheBearerSecret)
{
    auto core = startReady(config());
    EXPECT_EQ(status(controller("")->Get("/version")), 401);
    EXPECT_EQ(status(controller("wrong")->Get("/proxies")), 401);
    // The right secret with one more character would get through a check that compares only the
    // beginning.
    EXPECT_EQ(status(controller(kSecret + "x")->Get("/version")), 401);
    const Json version = getJson("/version");
    EXPECT_TRUE(version["version"].is_string());
    EXPECT_FALSE(version["version"].get<std::string>().empty());
}

TEST_F(StandinCoreTest, ProxiesListEveryOutboundWithSelectGroupsAtTheirFirstMember)
{
    auto core = startReady(config());
    const Json proxies = getJson("/proxies")["proxies"];
    // DIRECT and REJECT are in no list of the configuration; the core is expected to add them
    // itself.
    const std::vector<std::string> names { "HK", "JP", kFastGroup, kPickGroup, "Proxy", "Auto", "Fallback", "DIRECT",
        "REJECT" };
    for (const std::string &name : names) {
        EXPECT_TRUE(proxies.contains(name)) << name;
    }
    EXPECT_EQ(proxies["Proxy"]["now"], "HK");
    EXPECT_EQ(proxies[kPickGroup]["now"], "JP");
    EXPECT_EQ(proxies["Proxy"]["type"], "Selector");
    // The members are compared with their order, which has to be that of the configuration.
    EXPECT_EQ(proxies["Proxy"]["all"], Json({ "HK", "JP", kFastGroup, "Auto", "Fallback" }));
    EXPECT_TRUE(proxies["Auto"]["now"].is_string());
    EXPECT_FALSE(proxies["HK"].contains("now"));
}

TEST_F(StandinCoreTest, SelectingAMemberAnswersAsTheControllerDoes)
{
    auto core = startReady(config());
    struct Case {
        std::string group;
        std::string body;
        int status;
    };
    // The cases run in order against one core. The two that succeed come first, so the check after
    // the loop also shows that the refused requests left both selections alone. Auto is refused
    // because a url-test group picks its member itself.
    const Case cases[] = {
        { "Proxy", R"({"name":"JP"})", 204 },
        { kPickGroup, R"({"name":"HK"})", 204 },
        { "No such group", R"({"name":"HK"})", 404 },
        { "Proxy", R"({"name":"Nowhere"})", 400 },
        { "Auto", R"({"name":"JP"})", 400 },
        { "Proxy", "not json", 400 },
        { "Proxy", R"({"name":5})", 400 },
    };
    for (const Case &c : cases) {
        const auto result = controller()->Put("/proxies/" + encodeSegment(c.group), c.body, "application/json");
        EXPECT_EQ(status(result), c.status) << c.group << " " << c.body;
    }
    const Json proxies = getJson("/proxies")["proxies"];
    EXPECT_EQ(proxies["Proxy"]["now"], "JP");
    EXPECT_EQ(proxies[kPickGroup]["now"], "HK");
    EXPECT_EQ(getJson("/proxies/" + encodeSegment(kPickGroup))["now"], "HK");
}

TEST_F(StandinCoreTest, DelayTestsFollowTheConfiguredDelays)
{
    // HK answers after 120 ms; a delay of 0 stands for a node that does not answer, which the API
    // reports as 504.
    auto core = startReady(config(), { { "STANDIN_DELAYS", "HK=120,JP=0" } });
    const std::string query = "/delay?url=" + encodeSegment("http://check.invalid/generate_204") + "&timeout=5000";
    EXPECT_EQ(getJson("/proxies/HK" + query)["delay"], 120);
    EXPECT_EQ(status(controller()->Get("/proxies/JP" + query)), 504);
    // A group is tested through its current member.
    EXPECT_EQ(getJson("/proxies/Proxy" + query)["delay"], 120);
    ASSERT_EQ(status(controller()->Put("/proxies/Proxy", R"({"name":"JP"})", "application/json")), 204);
    EXPECT_EQ(status(controller()->Get("/proxies/Proxy" + query)), 504);
    // A delay beyond the request's time-out is a time-out.
    EXPECT_EQ(status(controller()->Get("/proxies/HK/delay?url=x&timeout=50")), 504);
    // The URL and the time-out are both required: leaving either out is a client error and not a
    // failed test.
    EXPECT_EQ(status(controller()->Get("/proxies/HK/delay?url=x")), 400);
    EXPECT_EQ(status(controller()->Get("/proxies/HK/delay?timeout=100")), 400);
    EXPECT_EQ(status(controller()->Get("/proxies/Nowhere" + query)), 404);
    const Json hk = getJson("/proxies/HK");
    ASSERT_FALSE(hk["history"].empty());
    EXPECT_EQ(hk["history"].back()["delay"], 0); // the last test (time-out 50 ms) failed
}

TEST_F(StandinCoreTest, GroupDelayReportsAnsweringMembersAndAnswers504WhenNobodyDoes)
{
    // The delays come from a file here because they change while the core runs; an environment
    // variable is fixed once the process has started.
    const std::filesystem::path delays = m_folder.path() / "delays.txt";
    writeFile(delays, "HK=120\nJP=30\n");
    auto core = startReady(config(), { { "STANDIN_DELAYS_FILE", delays.string() } });
    const std::string path = "/group/" + encodeSegment(kFastGroup) + "/delay?url=x&timeout=5000";
    EXPECT_EQ(getJson(path), Json({ { "HK", 120 }, { "JP", 30 } }));
    // A url-test group moves to its fastest member after the test.
    EXPECT_EQ(getJson("/proxies/" + encodeSegment(kFastGroup))["now"], "JP");

    // Commas separate the entries this time and line breaks did above; both forms are expected to
    // work.
    writeFile(delays, "HK=0,JP=0");
    EXPECT_EQ(status(controller()->Get(path)), 504);
    // HK exists but is a node, so asking for a group test of it is a client error, while an
    // unknown name is a 404.
    EXPECT_EQ(status(controller()->Get("/group/HK/delay?url=x&timeout=100")), 400);
    EXPECT_EQ(status(controller()->Get("/group/Nowhere/delay?url=x&timeout=100")), 404);
}

// Without a delay chosen by the test, a delay test measures what it can: a TCP connection to the node's server
// and port (for DIRECT, to the test URL's host), answered with its time; a closed port fails at once.
TEST_F(StandinCoreTest, UnconfiguredDelaysTimeATcpConnectToTheServer)
{
    OriginServer open("answering server");
    const int closed = freePort();
    Json configuration = config();
    // The .invalid names cannot be reached, so the nodes are moved to loopback: HK to a port that
    // answers, JP to one where nothing listens.
    configuration["proxies"][0]["server"] = "127.0.0.1";
    configuration["proxies"][0]["port"] = open.port();
    configuration["proxies"][1]["server"] = "127.0.0.1";
    configuration["proxies"][1]["port"] = closed;
    auto core = startReady(configuration);
    const std::string query = "/delay?url=" + encodeSegment("http://check.invalid/generate_204") + "&timeout=5000";

    const auto started = std::chrono::steady_clock::now();
    const Json hk = getJson("/proxies/HK" + query);
    ASSERT_TRUE(hk["delay"].is_number_integer()) << hk.dump();
    // Even a connect that takes less than a millisecond has to be reported as at least 1, because
    // 0 in the history stands for a failed test.
    EXPECT_GE(hk["delay"].get<int>(), 1);
    // A loopback connect: far below the time-out, and no longer than the request itself took.
    const auto took
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // The elapsed time is cut to whole milliseconds and may be 0 while the reported delay is 1, so
    // the upper limit is never below 1.
    EXPECT_LE(hk["delay"].get<int>(), std::max<long long>(took, 1));
    EXPECT_LT(hk["delay"].get<int>(), 1000);

    const auto refusedAt = std::chrono::steady_clock::now();
    // A refused connection is a 503, unlike the 504 for a node that does not answer in time.
    EXPECT_EQ(status(controller()->Get("/proxies/JP" + query)), 503);
    // Three seconds is well below the 5000 ms in the request, so passing shows that the refusal
    // was reported without waiting for the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - refusedAt, std::chrono::seconds(3));
    EXPECT_EQ(getJson("/proxies/JP")["history"].back()["delay"], 0);

    // DIRECT goes where the test URL points.
    const std::string direct = "/proxies/DIRECT/delay?url="
        + encodeSegment("http://127.0.0.1:" + std::to_string(open.port()) + "/generate_204") + "&timeout=5000";
    EXPECT_GE(getJson(direct)["delay"].get<int>(), 1);

    // The members are nodes and are timed against their own servers, so the URL "x" is never
    // needed as an address.
    const Json group = getJson("/group/" + encodeSegment(kFastGroup) + "/delay?url=x&timeout=5000");
    ASSERT_TRUE(group.contains("HK")) << group.dump();
    EXPECT_FALSE(group.contains("JP")) << group.dump();
    EXPECT_EQ(getJson("/proxies/" + encodeSegment(kFastGroup))["now"], "HK");

    // A test's own delays still win over the measurement.
    core.reset();
    core = startReady(configuration, { { "STANDIN_DEFAULT_DELAY", "70" } });
    EXPECT_EQ(getJson("/proxies/JP" + query)["delay"], 70);
}

TEST_F(StandinCoreTest, RelaysConnectSocksAndPlainHttpAndCountsBytesPerOutbound)
{
    OriginServer origin(testBody(64 * 1024), "/data", "application/octet-stream");
    auto core = startReady(config());

    Socket viaConnect(m_mixedPort);
    ASSERT_EQ(connectTunnel(viaConnect, origin.port()), "HTTP/1.1 200 Connection established");
    EXPECT_EQ(getDataOver(viaConnect), origin.body());
    const Json first = getJson("/connections")["veskTraffic"];
    EXPECT_EQ(first["version"], 1);
    ASSERT_TRUE(first["session"].is_string());
    EXPECT_FALSE(first["session"].get<std::string>().empty());
    const auto hkDownload = first["outbounds"]["HK"]["download"].get<std::uint64_t>();
    // At least, not equal: the relayed bytes include the origin's response head as well as the
    // body.
    EXPECT_GE(hkDownload, origin.body().size());
    EXPECT_GT(first["outbounds"]["HK"]["upload"].get<std::uint64_t>(), 0u);

    Socket viaSocks(m_mixedPort);
    ASSERT_EQ(socksConnect(viaSocks, "localhost", origin.port()), 0);
    EXPECT_EQ(getDataOver(viaSocks), origin.body());
    const Json second = getJson("/connections");
    // The same session value on both polls shows that the counters belong to one run and may be
    // compared.
    EXPECT_EQ(second["veskTraffic"]["session"], first["session"]);
    EXPECT_GE(
        second["veskTraffic"]["outbounds"]["HK"]["download"].get<std::uint64_t>(), hkDownload + origin.body().size());

    // The outbound is the member of "Proxy" selected at the time of the connection.
    ASSERT_EQ(status(controller()->Put("/proxies/Proxy", R"({"name":"JP"})", "application/json")), 204);
    // The speed-test listener is tied to Proxy, which now points to JP, so these bytes have to
    // appear under JP and not under HK.
    Socket viaJp(m_speedPort);
    ASSERT_EQ(connectTunnel(viaJp, origin.port()), "HTTP/1.1 200 Connection established");
    EXPECT_EQ(getDataOver(viaJp), origin.body());

    // A plain proxy request (absolute-form) through the listener that goes DIRECT.
    httplib::Client plain("127.0.0.1", origin.port());
    plain.set_proxy("127.0.0.1", m_mapPort);
    const auto result = plain.Get("/data");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->body, origin.body());

    // The relay counts a chunk after handing it on, so the client can hold the whole body a moment before
    // the counters do.
    Json last = getJson("/connections");
    for (int attempt = 0; attempt < 50; ++attempt) {
        const Json &counters = last["veskTraffic"]["outbounds"];
        // Four bodies of 65,536 bytes have been fetched by now, over CONNECT, SOCKS, JP and
        // DIRECT, so the total must reach 262,144. The loop allows about 5 seconds for that, and
        // the checks after it report whatever is still short.
        if (counters.contains("DIRECT") && counters["DIRECT"]["download"].get<std::uint64_t>() >= origin.body().size()
            && last["downloadTotal"].get<std::uint64_t>() >= 4 * origin.body().size()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        last = getJson("/connections");
    }
    const Json &outbounds = last["veskTraffic"]["outbounds"];
    EXPECT_GE(outbounds["JP"]["download"].get<std::uint64_t>(), origin.body().size());
    EXPECT_GE(outbounds["DIRECT"]["download"].get<std::uint64_t>(), origin.body().size());
    EXPECT_GE(last["downloadTotal"].get<std::uint64_t>(), 4 * origin.body().size());
}

TEST_F(StandinCoreTest, OpenConnectionsAreListedAndCanBeClosed)
{
    OriginServer origin(testBody(16), "/data", "application/octet-stream");
    auto core = startReady(config());
    Socket first(m_mixedPort);
    ASSERT_EQ(connectTunnel(first, origin.port()), "HTTP/1.1 200 Connection established");

    Json connections = getJson("/connections")["connections"];
    ASSERT_EQ(connections.size(), 1u);
    const Json entry = connections[0];
    EXPECT_FALSE(entry["id"].get<std::string>().empty());
    EXPECT_EQ(entry["chains"], Json({ "HK", "Proxy" }));
    EXPECT_EQ(entry["rule"], "Match");
    EXPECT_EQ(entry["metadata"]["network"], "tcp");
    EXPECT_EQ(entry["metadata"]["destinationIP"], "127.0.0.1");
    // The API gives the port as a string, unlike the byte counts below.
    EXPECT_EQ(entry["metadata"]["destinationPort"], std::to_string(origin.port()));
    EXPECT_TRUE(entry["upload"].is_number_integer());
    EXPECT_TRUE(entry["start"].is_string());
    // The client process is named the way a core that looks processes up names it.
    char self[4096] = {};
    // readlink adds no terminator. The buffer starts out zeroed and one byte is held back, so the
    // path always ends in a zero.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(entry["metadata"]["processPath"], std::string(self));

    EXPECT_EQ(status(controller()->Delete("/connections/" + entry["id"].get<std::string>())), 204);
    EXPECT_TRUE(first.closedByPeer());

    // Two tunnels are opened so that closing them all is told apart from closing just one.
    Socket second(m_mixedPort);
    Socket third(m_mixedPort);
    ASSERT_EQ(connectTunnel(second, origin.port()), "HTTP/1.1 200 Connection established");
    ASSERT_EQ(connectTunnel(third, origin.port()), "HTTP/1.1 200 Connection established");
    EXPECT_EQ(status(controller()->Delete("/connections")), 204);
    EXPECT_TRUE(second.closedByPeer());
    EXPECT_TRUE(third.closedByPeer());
    // The client may see its socket close before the entry leaves the list, so the list gets 200
    // rounds with pauses of 20 ms to become empty.
    for (int i = 0; i < 200 && !getJson("/connections")["connections"].empty(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(getJson("/connections")["connections"].empty());
}

TEST_F(StandinCoreTest, ListenerUsersAreRequiredOverHttpAndSocks)
{
    OriginServer origin(testBody(2048), "/data", "application/octet-stream");
    Json configuration = config();
    const int securedPort = freePort();
    // The password contains a colon, so the Basic credentials must be split at the first colon
    // only for the right pair to be accepted.
    configuration["listeners"].push_back(
        { { "name", "secured" }, { "type", "mixed" }, { "listen", "127.0.0.1" }, { "port", securedPort },
            { "proxy", "DIRECT" }, { "users", { { { "username", "vesk" }, { "password", "pa:ss" } } } } });
    auto core = startReady(configuration);

    struct HttpCase {
        std::string authorization;
        std::string status;
    };
    for (const HttpCase &c : { HttpCase { "", "HTTP/1.1 407 Proxy Authentication Required" },
             HttpCase { basic("vesk", "wrong"), "HTTP/1.1 407 Proxy Authentication Required" },
             HttpCase { basic("vesk", "pa:ss"), "HTTP/1.1 200 Connection established" } }) {
        // Each case gets a new connection, so a refusal cannot affect the one after it.
        Socket socket(securedPort);
        EXPECT_EQ(connectTunnel(socket, origin.port(), c.authorization), c.status) << c.authorization;
    }

    Socket noAuth(securedPort);
    // Only "no authentication" is offered here, so the listener has to refuse the greeting itself.
    EXPECT_EQ(socksConnect(noAuth, "127.0.0.1", origin.port()), 0xFF);
    Socket badAuth(securedPort);
    // 0x101 is socksConnect's value for a password step answered with status 1.
    EXPECT_EQ(socksConnect(badAuth, "127.0.0.1", origin.port(), "vesk", "nope"), 0x101);
    Socket goodAuth(securedPort);
    ASSERT_EQ(socksConnect(goodAuth, "127.0.0.1", origin.port(), "vesk", "pa:ss"), 0);
    EXPECT_EQ(getDataOver(goodAuth), origin.body());
}

TEST_F(StandinCoreTest, UnusableRoutesRefuseConnections)
{
    Json configuration = config();
    const int blockedPort = freePort();
    configuration["listeners"].push_back({ { "name", "blocked" }, { "type", "mixed" }, { "listen", "127.0.0.1" },
        { "port", blockedPort }, { "proxy", "REJECT" }, { "users", Json::array() } });
    // Proxy starts at HK, and a delay of 0 makes HK a node that does not answer, so the first case
    // fails at its exit although the origin is up.
    auto core = startReady(configuration, { { "STANDIN_DELAYS", "HK=0" } });
    OriginServer origin(testBody(16), "/data", "application/octet-stream");
    const int closedPort = freePort();

    struct Case {
        const char *what;
        int listener;
        int destination;
        const char *status;
        int socksCode;
    };
    // Each row gives the HTTP status and the SOCKS code for the same obstacle. In SOCKS5, 0x01 is
    // a general failure and 0x02 means the rules do not allow the connection.
    const Case cases[] = {
        { "selected exit does not answer", m_mixedPort, origin.port(), "HTTP/1.1 502 Bad Gateway", 0x01 },
        { "listener routed to REJECT", blockedPort, origin.port(), "HTTP/1.1 403 Forbidden", 0x02 },
        { "direct destination refuses", m_mapPort, closedPort, "HTTP/1.1 502 Bad Gateway", 0x05 },
    };
    for (const Case &c : cases) {
        Socket http(c.listener);
        EXPECT_EQ(connectTunnel(http, c.destination), c.status) << c.what;
        if (c.listener != m_mapPort) { // the map-source listener speaks HTTP only
            Socket socks(c.listener);
            EXPECT_EQ(socksConnect(socks, "127.0.0.1", c.destination), c.socksCode) << c.what;
        }
    }
    // Refused connections must leave nothing behind in the list.
    EXPECT_TRUE(getJson("/connections")["connections"].empty());
}

TEST_F(StandinCoreTest, TrafficStreamsOneJsonLinePerSecond)
{
    OriginServer origin(testBody(256 * 1024), "/data", "application/octet-stream");
    auto core = startReady(config());
    // Guards the samples and the unfinished line, which the streaming thread writes while this
    // thread polls the count.
    std::mutex mutex;
    std::vector<Json> samples;
    std::string pending;
    std::thread stream([&] {
        controller()->Get("/traffic", [&](const char *data, std::size_t size) {
            std::lock_guard lock(mutex);
            pending.append(data, size);
            std::size_t end;
            // A chunk may hold several lines or end in the middle of one. Whole lines are parsed
            // and removed; the rest stays in `pending` until more data comes.
            while ((end = pending.find('\n')) != std::string::npos) {
                samples.push_back(Json::parse(pending.substr(0, end)));
                pending.erase(0, end + 1);
            }
            // Returning false makes the client drop the stream, which is how the thread ends once
            // it has three samples.
            return samples.size() < 3;
        });
    });
    const auto sampleCount = [&] {
        std::lock_guard lock(mutex);
        return samples.size();
    };
    // The download starts only after the first sample has come, so its bytes are moved while the
    // stream is already being read.
    for (int i = 0; i < 500 && sampleCount() < 1; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    Socket socket(m_mixedPort);
    ASSERT_EQ(connectTunnel(socket, origin.port()), "HTTP/1.1 200 Connection established");
    EXPECT_EQ(getDataOver(socket), origin.body());
    // After the join nobody else touches the samples, so they are read below without the lock.
    stream.join();

    ASSERT_EQ(samples.size(), 3u);
    // The transfer may fall into any one of the seconds, so only the largest value has to be above
    // zero.
    std::uint64_t maxDown = 0;
    for (const Json &sample : samples) {
        ASSERT_TRUE(sample["up"].is_number_integer());
        ASSERT_TRUE(sample["down"].is_number_integer());
        maxDown = std::max(maxDown, sample["down"].get<std::uint64_t>());
    }
    EXPECT_GT(maxDown, 0u);
}

TEST_F(StandinCoreTest, ListenerBindFailureExitsWithTheCoresErrorLine)
{
    struct Case {
        const char *what;
        std::map<std::string, std::string> environment;
        bool occupyMixedPort;
        std::string line;
    };
    // The first case really occupies the port; the others have the core report the error through
    // STANDIN_BIND_ERROR, which names the controller or a listener.
    const Case cases[] = {
        { "mixed port taken", {}, true,
            "Start Mixed(http+socks) server error: listen tcp 127.0.0.1:" + std::to_string(m_mixedPort)
                + ": bind: address already in use" },
        { "controller", { { "STANDIN_BIND_ERROR", "controller" } }, false,
            "External controller listen error: listen tcp 127.0.0.1:" + std::to_string(m_apiPort)
                + ": bind: address already in use" },
        { "named listener", { { "STANDIN_BIND_ERROR", "vesk-speed-test" } }, false,
            "Start HTTP[vesk-speed-test] server error: listen tcp 127.0.0.1:" + std::to_string(m_speedPort)
                + ": bind: address already in use" },
    };
    for (const Case &c : cases) {
        const int occupant = ::socket(AF_INET, SOCK_STREAM, 0);
        if (c.occupyMixedPort) {
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(m_mixedPort));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(occupant, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(occupant, 1), 0);
        }
        auto core = start(config().dump(2), c.environment);
        EXPECT_EQ(core->waitForExit(), 1) << c.what;
        // The process has already ended, so one second is only for output that is still being
        // collected.
        EXPECT_TRUE(core->waitForLine(c.line, 1s)) << c.what << "\n" << joined(core->lines());
        // Exactly one error line is allowed, so a failed start must not report follow-up errors.
        EXPECT_EQ(core->countLines("level=error"), 1u) << c.what;
        ::close(occupant);
    }
}

TEST_F(StandinCoreTest, ForcedReloadReadsTheFileAgain)
{
    auto core = startReady(config());
    ASSERT_EQ(status(controller()->Put("/proxies/Proxy", R"({"name":"JP"})", "application/json")), 204);

    Json changed = config();
    changed["proxies"].push_back(
        { { "name", "SG" }, { "type", "trojan" }, { "server", "sg.invalid" }, { "port", 443 } });
    // Index 2 is Proxy. SG comes first while JP is still a member, so a reload that fell back to
    // the first member would show SG in the check below.
    changed["proxy-groups"][2]["proxies"] = { "SG", "HK", "JP" };
    changed["rules"] = { "GEOSITE,private,DIRECT", "MATCH,Proxy" };
    writeFile(configFile(), changed.dump(2));
    const Json reload { { "path", configFile().string() } };
    EXPECT_EQ(status(controller()->Put("/configs?force=true", reload.dump(), "application/json")), 204);
    const Json proxies = getJson("/proxies")["proxies"];
    EXPECT_TRUE(proxies.contains("SG"));
    EXPECT_EQ(proxies["Proxy"]["now"], "JP"); // a selection that still exists is kept
    // The base configuration has six rules, so a count of two shows that the rules were replaced
    // and not added to.
    EXPECT_EQ(getJson("/rules")["rules"].size(), 2u);

    // Only files of the core's own folder can be loaded; a broken file changes nothing.
    EXPECT_EQ(status(controller()->Put("/configs?force=true", R"({"path":"/etc/hostname"})", "application/json")), 400);
    EXPECT_EQ(
        status(controller()->Put("/configs?force=true", R"({"path":"../escape.yaml"})", "application/json")), 400);
    writeFile(configFile(), "{ broken");
    EXPECT_EQ(status(controller()->Put("/configs?force=true", reload.dump(), "application/json")), 400);
    // SG came with the last good file, so finding it here shows that the broken one replaced
    // nothing.
    EXPECT_TRUE(getJson("/proxies")["proxies"].contains("SG"));

    writeFile(configFile(), config().dump(2));
    EXPECT_EQ(status(controller()->Put("/configs?force=true", "", "application/json")), 204); // no path: the -f file
    EXPECT_FALSE(getJson("/proxies")["proxies"].contains("SG"));
}

TEST_F(StandinCoreTest, CommandLineAndConfigurationMistakesExitWithAnErrorLine)
{
    Json unknownMember = config();
    // Index 1 is the pick group; no proxy or group is called Ghost.
    unknownMember["proxy-groups"][1]["proxies"] = { "JP", "Ghost" };
    Json loop = config();
    // Index 3 is Auto. Proxy already lists Auto as a member, so pointing Auto back at Proxy closes
    // the circle.
    loop["proxy-groups"][3]["proxies"] = { "Proxy" };
    struct Case {
        const char *what;
        std::vector<std::string> arguments;
        std::string configText;
        std::map<std::string, std::string> environment;
        std::string line;
    };
    // Rows without arguments get the usual pair from start, so their mistake lies in the file or
    // the environment. The last row names a node but gives no "=delay" part.
    const Case cases[] = {
        { "unknown flag", { "-x" }, config().dump(), {}, "flag provided but not defined: -x" },
        { "flag without value", { "-d" }, config().dump(), {}, "flag needs an argument: -d" },
        { "not JSON", {}, "mixed-port: 7890\n", {}, "Parse config error" },
        { "unknown member", {}, unknownMember.dump(), {}, "'Ghost' not found" },
        { "group loop", {}, loop.dump(), {}, "loop" },
        { "refused proxy", {}, config().dump(), { { "STANDIN_REFUSE_PROXIES", "jp.invalid" } }, "refused" },
        { "bad behaviour switch", {}, config().dump(), { { "STANDIN_DELAYS", "HK" } }, "STANDIN_DELAYS" },
    };
    for (const Case &c : cases) {
        auto core = start(c.configText, c.environment, c.arguments);
        EXPECT_EQ(core->waitForExit(), 1) << c.what;
        EXPECT_TRUE(core->waitForLine(c.line, 1s)) << c.what << "\n" << joined(core->lines());
        // The mistake has to be found before the controller opens, so nobody can take such a core
        // for a ready one.
        EXPECT_EQ(core->countLines("RESTful API listening at"), 0u) << c.what;
    }
}

TEST_F(StandinCoreTest, TunSectionIsReportedAndTheTunErrorLineTurnsItOff)
{
    Json configuration = config();
    configuration["tun"] = { { "enable", true }, { "stack", "mixed" }, { "device", "Vesk" }, { "auto-route", true },
        { "strict-route", true } };
    {
        // The block ends this core before the next one starts on the same ports.
        auto core = startReady(configuration);
        const Json tun = getJson("/configs")["tun"];
        EXPECT_EQ(tun["enable"], true);
        EXPECT_EQ(tun["device"], "Vesk");
        EXPECT_EQ(tun["strict-route"], true);
    }
    // startReady still expects the controller's line, so a TUN error must not stop the core: it
    // keeps running and reports the section as off.
    auto core
        = startReady(configuration, { { "STANDIN_TUN_ERROR", "configure tun interface: operation not permitted" } });
    EXPECT_TRUE(core->waitForLine("level=error msg=\"Start TUN listening error: configure tun interface"));
    EXPECT_EQ(getJson("/configs")["tun"]["enable"], false);
}

TEST_F(StandinCoreTest, StreamLimitLinesComeInRepeatedBatches)
{
    auto core
        = startReady(config(), { { "STANDIN_STREAM_LIMIT_LINES", "8" }, { "STANDIN_STREAM_LIMIT_REPEAT_MS", "100" } });
    // One batch is 8 lines, so reaching 16 takes at least two batches and proves the repeat. The
    // wait ends after about 5 seconds.
    for (int i = 0; i < 500 && core->countLines("too many open streams") < 16; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(core->countLines("too many open streams"), 16u);
    EXPECT_EQ(core->countLines("too many open streams"), core->countLines("level=warning msg=\"[TCP] dial Proxy"));
}

TEST_F(StandinCoreTest, ScriptedExitPrintsAFatalLine)
{
    {
        auto core = startReady(config(),
            { { "STANDIN_EXIT_AFTER_MS", "200" }, { "STANDIN_EXIT_CODE", "3" },
                { "STANDIN_EXIT_MESSAGE", "core crashed" } });
        // The scripted code 3 must reach the parent unchanged; the second core sets none and is
        // expected to end with 1.
        EXPECT_EQ(core->waitForExit(), 3);
        EXPECT_TRUE(core->waitForLine("level=fatal msg=\"core crashed\"", 1s));
    }
    // Uses start because an exit after 0 ms comes before any listener opens, so there is no
    // readiness line to wait for.
    auto early = start(config().dump(), { { "STANDIN_EXIT_AFTER_MS", "0" } });
    EXPECT_EQ(early->waitForExit(), 1);
    EXPECT_TRUE(early->waitForLine("level=fatal", 1s));
    EXPECT_EQ(early->countLines("listening at"), 0u);
}

TEST_F(StandinCoreTest, SlowReadinessHoldsTheReadinessLinesBack)
{
    // Taken before the launch, so the measured time includes the start of the process. That can
    // only lengthen it, which a lower limit allows.
    const auto started = std::chrono::steady_clock::now();
    auto core = startReady(config(), { { "STANDIN_READY_DELAY_MS", "400" } });
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    EXPECT_EQ(getJson("/version").contains("version"), true);
}

TEST_F(StandinCoreTest, MalformedInputGetsClientErrorsAndNoCrash)
{
    auto core = startReady(config());
    {
        Socket garbage(m_mixedPort);
        // These first bytes are how a TLS handshake record begins, as when a client speaks TLS to
        // the plain proxy port.
        garbage.send("\x16\x03\x01 not a proxy request\r\n\r\n");
        EXPECT_EQ(statusLine(garbage.readHead()), "HTTP/1.1 400 Bad Request");
    }
    {
        Socket originForm(m_mixedPort);
        // A request with only a path does not tell a proxy in its request line where to go, so it
        // is refused.
        originForm.send("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(statusLine(originForm.readHead()), "HTTP/1.1 400 Bad Request");
    }
    {
        Socket huge(m_mixedPort);
        // The blank line never comes, so the 431 has to be sent as soon as the head is too large,
        // not when it ends.
        huge.send("GET http://x/ HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a'));
        EXPECT_EQ(statusLine(huge.readHead()), "HTTP/1.1 431 Request Header Fields Too Large");
    }
    {
        Socket bind(m_mixedPort);
        bind.send(std::string { 0x05, 0x01, 0x00 });
        ASSERT_EQ(bind.read(2), std::string({ 0x05, 0x00 }));
        bind.send(std::string { 0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1, 0x1F, 0x40 });
        EXPECT_EQ(bind.read(10)[1], 0x07); // only CONNECT is supported
    }
    {
        Socket cut(m_mixedPort);
        // The socket closes at the end of this block, one byte into the greeting; the checks at
        // the end show that the core lived through it.
        cut.send(std::string { 0x05 }); // a SOCKS greeting that never finishes
    }

    auto client = controller();
    // "%ZZ" is not a valid percent escape, so this is a malformed request and not an unknown proxy
    // name, which would be a 404.
    EXPECT_EQ(status(client->Get("/proxies/%ZZ")), 400);
    EXPECT_EQ(status(client->Put("/proxies/Proxy", "[]", "application/json")), 400);
    EXPECT_EQ(status(client->Put("/configs", "{", "application/json")), 400);
    EXPECT_EQ(status(client->Put("/configs", R"({"path":5})", "application/json")), 400);
    EXPECT_EQ(status(client->Post("/version", "", "application/json")), 405);
    EXPECT_EQ(status(client->Patch("/configs", R"({"mode":"global"})", "application/json")), 405);
    EXPECT_EQ(status(client->Get("/nothing/here")), 404);
    // Closing a connection that is not there counts as done, so a client need not care whether it
    // ended by itself just before.
    EXPECT_EQ(status(client->Delete("/connections/unknown-id")), 204);

    // Checked last, after all the bad input above: the process must still be there and still
    // answer a normal request.
    EXPECT_TRUE(core->running());
    EXPECT_EQ(status(client->Get("/version")), 200);
}

} // namespace
} // namespace vesk::test
