// The stand-in core built for Windows: started as a child with a configuration, its controller answers only
// with the bearer secret, its mixed port relays bytes to a loopback server, a port in use fails as a core's
// does, and, like the real core (a console program without a message loop), WM_CLOSE and WM_QUIT posted to its
// main thread (all that QProcess::terminate sends) leave it running.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Each test gets a fresh home folder and two ports that were just free; start() writes the
// configuration from them and launches the child, whose log is the only sign of its progress, so
// readiness is awaited by searching that log. The tests then reach the child through raw sockets
// or httplib, with EchoServer as the far end of the tunnels. Ports can be changed only before
// start(), which copies them into the configuration. The child must be gone before the home folder
// is removed, since it holds its log open there.
constexpr const char *kSecret = "s3cret-for-the-test";

struct Winsock {
    Winsock()
    {
        WSADATA data {};
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { WSACleanup(); }
};
// A namespace-scope object, so Winsock is up before main runs a test and stays up until the last
// one has finished. Startups are counted per process, so another WSAStartup and WSACleanup pair in
// the process does not end this one.
const Winsock g_winsock;

// Sole owner of a socket handle: it can be moved but neither copied nor assigned, so a handle is
// closed once. INVALID_SOCKET stands for "no socket", which callers test through get().
class Socket {
public:
    explicit Socket(SOCKET handle = INVALID_SOCKET)
        : m_handle(handle)
    { }
    ~Socket()
    {
        if (m_handle != INVALID_SOCKET) {
            closesocket(m_handle);
        }
    }
    // The source is left with INVALID_SOCKET, so its destructor does not close the handle that has
    // moved on.
    Socket(Socket &&other) noexcept
        : m_handle(std::exchange(other.m_handle, INVALID_SOCKET))
    { }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    SOCKET get() const { return m_handle; }

    bool sendAll(const std::string &bytes) const
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // send may accept only part of the bytes, hence the offset and the loop. An empty
            // string returns true without a call.
            const int sent = send(m_handle, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
            if (sent <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(sent);
        }
        return true;
    }
    // Reads until `size` bytes or `until` arrived, the peer ended, or 10 seconds passed.
    std::string read(std::size_t size, const std::string &until = {}) const
    {
        DWORD timeout = 10000;
        // Winsock takes this timeout in milliseconds and applies it to each recv, so a peer that
        // keeps sending small pieces can stretch the whole call beyond it.
        setsockopt(m_handle, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
        std::string bytes;
        char buffer[4096];
        // The delimiter is searched in everything gathered so far, so one split over two recv
        // calls is still found. Bytes that arrived behind it in the same recv are returned too.
        while (bytes.size() < size && (until.empty() || bytes.find(until) == std::string::npos)) {
            // Never asks for more than is still missing, so later bytes stay in the socket for the
            // next read: for 100000 bytes the last request after 24 full buffers is at most 1696.
            const int got = recv(m_handle, buffer, static_cast<int>(std::min(sizeof buffer, size - bytes.size())), 0);
            if (got <= 0) {
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        return bytes;
    }

private:
    SOCKET m_handle;
};

Socket connectLoopback(int port)
{
    Socket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    if (connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // The local socket closes itself here; the caller gets an empty one and has to check for
        // it.
        return Socket();
    }
    return socket;
}

// A listening socket on 127.0.0.1 at a port below the dynamic range that nothing held a moment ago.
Socket listenOnFreePort(int &port)
{
    // Static, so successive calls continue one random sequence instead of starting it anew.
    static std::mt19937 random(std::random_device {}());
    std::uniform_int_distribution<int> range(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        Socket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        const int on = 1;
        // Has to be set before bind. It keeps other sockets from sharing the port while this one
        // holds it, which the port-in-use test depends on.
        setsockopt(socket.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<u_short>(range(random)));
        // A failed bind or listen just ends this pass: the socket closes with the scope and the
        // next pass draws another port.
        if (bind(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
            && listen(socket.get(), 16) == 0) {
            port = ntohs(address.sin_port);
            return socket;
        }
    }
    // port is left as the caller set it, and the test is marked failed without being stopped.
    ADD_FAILURE() << "no free loopback port";
    return Socket();
}

int freePort()
{
    int port = 0;
    // The returned listener is a temporary that closes at the end of this statement, which frees
    // the port for the child to bind. Nothing reserves it in between.
    listenOnFreePort(port);
    return port;
}

// Echoes every connection's bytes back until the peer ends, each connection on a thread of its own.
class EchoServer {
public:
    EchoServer()
        : m_listener(listenOnFreePort(m_port))
        , m_thread([this] { run(); })
    { }
    ~EchoServer()
    {
        // The flag must be set before the wake-up connection, or run() would serve that connection
        // and block in accept again. The connection threads end only when their peers do, so tests
        // declare the server before their tunnel sockets, which are then closed first.
        m_stop = true;
        connectLoopback(m_port); // wakes the accept
        m_thread.join();
        for (std::thread &connection : m_connections) {
            connection.join();
        }
    }
    int port() const { return m_port; }

private:
    void run()
    {
        while (!m_stop) {
            Socket client(accept(m_listener.get(), nullptr, nullptr));
            // The flag is read again after accept because the connection that wakes it at the end
            // is not a client to echo.
            if (client.get() == INVALID_SOCKET || m_stop) {
                continue;
            }
            // The lambda takes over the socket, which closes when its thread is done. Captures are
            // const in it, which is why get() and sendAll() are const members.
            m_connections.emplace_back([client = std::move(client)] {
                char buffer[4096];
                int got = 0;
                while ((got = recv(client.get(), buffer, sizeof buffer, 0)) > 0) {
                    client.sendAll(std::string(buffer, static_cast<std::size_t>(got)));
                }
            });
        }
    }

    // Declared before m_listener because members are initialised in this order: listenOnFreePort
    // writes the port here, and a later default of 0 would overwrite it.
    int m_port = 0;
    Socket m_listener;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
    std::vector<std::thread> m_connections; // touched by the accepting thread only, until it is joined
};

fs::path ownFolder()
{
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
    return fs::path(std::wstring(path, length)).parent_path();
}

// The core as a child process, its output in a log file, ended when the test ends.
class CoreProcess {
public:
    CoreProcess(const fs::path &home, const fs::path &config)
        : m_log(home / "core.log")
    {
        // The core is looked up in a bin folder beside the test's own folder: C:\out\tests\t.exe
        // starts C:\out\bin\standin-core.exe.
        const fs::path core = ownFolder().parent_path() / "bin" / "standin-core.exe";
        // The handle must be inheritable and CreateProcessW must be told to inherit, or the child
        // could not write to the log.
        SECURITY_ATTRIBUTES inherit { sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE };
        // Shared for reading and writing, so output() can open the log while the child still
        // writes it.
        HANDLE log = CreateFileW(m_log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(log, INVALID_HANDLE_VALUE);
        STARTUPINFOW startup {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = log;
        startup.hStdError = log;
        // Both paths are quoted because they may contain spaces. CreateProcessW may write into the
        // command line, so it needs this modifiable string.
        std::wstring command = L"\"" + core.wstring() + L"\" -d \"" + home.wstring() + L"\" -f \"" + config.wstring()
            + L"\"";
        PROCESS_INFORMATION process {};
        m_started = CreateProcessW(core.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
            home.c_str(), &startup, &process);
        // The child has its own inherited handle; this copy is no longer needed.
        CloseHandle(log);
        EXPECT_TRUE(m_started) << "cannot start " << core.string() << ": " << GetLastError();
        // After a failed start this stays null from the zeroed structure, which running() and the
        // destructor check for.
        m_process = process.hProcess;
        m_threadId = process.dwThreadId;
        if (process.hThread != nullptr) {
            CloseHandle(process.hThread);
        }
    }
    ~CoreProcess()
    {
        if (m_process != nullptr) {
            if (WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT) {
                TerminateProcess(m_process, 9);
                // TerminateProcess only begins the end; the wait lets the child release its log
                // before the folder is removed.
                WaitForSingleObject(m_process, 5000);
            }
            CloseHandle(m_process);
        }
    }

    std::string output() const
    {
        // Opened and read from the start on each call, so it returns all that was logged up to
        // now.
        std::ifstream file(m_log, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }
    bool waitForLine(const std::string &text, std::chrono::milliseconds timeout = 20s) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find(text) != std::string::npos) {
                return true;
            }
            // The wait doubles as the polling pause and notices an early exit. The log is searched
            // once more then, because the line may have been written between the first search and
            // the exit; if so, the next pass returns true.
            if (WaitForSingleObject(m_process, 50) == WAIT_OBJECT_0 && output().find(text) == std::string::npos) {
                return false;
            }
        }
        return false;
    }
    // Posts WM_CLOSE and WM_QUIT to the main thread, as QProcess::terminate does for a program without windows.
    void postClose() const
    {
        // The results are ignored: posting fails for a thread that has no message queue, and that
        // outcome is as good for the test as a message nobody reads.
        PostThreadMessageW(m_threadId, WM_CLOSE, 0, 0);
        PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
    }
    bool running() const { return m_process != nullptr && WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT; }
    std::optional<DWORD> waitForExit(std::chrono::milliseconds timeout = 20s) const
    {
        // An empty result means still running, which keeps it apart from an exit code of 0.
        if (WaitForSingleObject(m_process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
            return std::nullopt;
        }
        DWORD code = 0;
        GetExitCodeProcess(m_process, &code);
        return code;
    }

private:
    fs::path m_log;
    bool m_started = false;
    HANDLE m_process = nullptr;
    DWORD m_threadId = 0;
};

class StandinCoreWindowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        wchar_t temp[MAX_PATH + 1];
        GetTempPathW(static_cast<DWORD>(std::size(temp)), temp);
        // Process id and tick count keep parallel runs and successive tests out of each other's
        // folders.
        m_home = fs::path(temp)
            / ("vesk-standin-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()));
        fs::create_directories(m_home);
        m_mixedPort = freePort();
        m_apiPort = freePort();
    }
    void TearDown() override
    {
        // Ends the child first; Windows would refuse to delete a log that is held open without
        // delete sharing.
        m_core.reset();
        std::error_code ignored;
        fs::remove_all(m_home, ignored);
    }

    void start()
    {
        // The single rule sends every connection to DIRECT, the outbound whose counters the relay
        // test reads.
        const Json config {
            { "mixed-port", m_mixedPort },
            { "allow-lan", false },
            { "mode", "rule" },
            { "log-level", "info" },
            { "external-controller", "127.0.0.1:" + std::to_string(m_apiPort) },
            { "secret", kSecret },
            { "proxies", Json::array() },
            { "proxy-groups", Json::array() },
            { "rules", Json::array({ "MATCH,DIRECT" }) },
        };
        const fs::path file = m_home / "config.yaml";
        // JSON is accepted as YAML. The temporary stream closes at the end of the statement, so
        // the file is complete before the child starts.
        std::ofstream(file, std::ios::binary) << config.dump();
        m_core = std::make_unique<CoreProcess>(m_home, file);
    }
    void startAndWaitUntilReady()
    {
        start();
        // A failed assertion leaves this helper only, not the calling test. Each search covers the
        // whole log, so the two lines may come in either order.
        ASSERT_TRUE(m_core->waitForLine("RESTful API listening at: 127.0.0.1:" + std::to_string(m_apiPort)))
            << m_core->output();
        ASSERT_TRUE(m_core->waitForLine("Mixed(http+socks) proxy listening at: 127.0.0.1:"
            + std::to_string(m_mixedPort)))
            << m_core->output();
    }
    httplib::Result get(const std::string &path, bool withSecret) const
    {
        // A new client for each call, so no request depends on an earlier connection.
        httplib::Client client("127.0.0.1", m_apiPort);
        client.set_read_timeout(10, 0);
        httplib::Headers headers;
        if (withSecret) {
            headers.emplace("Authorization", std::string("Bearer ") + kSecret);
        }
        return client.Get(path.c_str(), headers);
    }

    fs::path m_home;
    int m_mixedPort = 0;
    int m_apiPort = 0;
    std::unique_ptr<CoreProcess> m_core;
};

TEST_F(StandinCoreWindowsTest, ControllerAnswersOnlyWithTheBearerSecret)
{
    startAndWaitUntilReady();
    const auto version = get("/version", true);
    ASSERT_TRUE(version) << httplib::to_string(version.error());
    EXPECT_EQ(version->status, 200);
    const Json body = Json::parse(version->body, nullptr, false);
    EXPECT_EQ(body.value("meta", false), true) << version->body;
    EXPECT_TRUE(body.contains("version")) << version->body;

    const auto refused = get("/version", false);
    // A 401 is still an answer, so the result is true here; it is false only when no response
    // came.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
}

TEST_F(StandinCoreWindowsTest, MixedPortRelaysBytesToALoopbackServer)
{
    EchoServer echo;
    startAndWaitUntilReady();
    const std::string target = "127.0.0.1:" + std::to_string(echo.port());

    // An HTTP tunnel…
    Socket tunnel = connectLoopback(m_mixedPort);
    ASSERT_NE(tunnel.get(), INVALID_SOCKET);
    ASSERT_TRUE(tunnel.sendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    // Nothing has been sent through the tunnel yet, so no echoed bytes can be swallowed along with
    // the response head.
    const std::string head = tunnel.read(4096, "\r\n\r\n");
    ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    // Far larger than the 4096-byte buffers, so it crosses in many pieces. It is sent in full
    // before any is read back, so the echo has to fit into the socket buffers on the way.
    const std::string payload(100000, 'v');
    ASSERT_TRUE(tunnel.sendAll(payload));
    EXPECT_EQ(tunnel.read(payload.size()), payload);

    // …and a SOCKS5 one on the same port.
    Socket socks = connectLoopback(m_mixedPort);
    // The length is explicit because the text holds a zero byte, at which a plain conversion would
    // stop after two bytes.
    ASSERT_TRUE(socks.sendAll(std::string("\x05\x01\x00", 3)));
    ASSERT_EQ(socks.read(2), std::string("\x05\x00", 2));
    const std::string host = "127.0.0.1";
    // A connect request with the target as a name, preceded by its length: 9 for this host, so 16
    // bytes with the port.
    std::string request { 0x05, 0x01, 0x00, 0x03, static_cast<char>(host.size()) };
    request += host;
    // High byte first: port 25000 is 0x61A8 and goes out as 0x61, 0xA8.
    request += static_cast<char>(echo.port() >> 8);
    request += static_cast<char>(echo.port() & 0xFF);
    ASSERT_TRUE(socks.sendAll(request));
    // Four leading bytes, an IPv4 address and a port make 10; the second byte is the result, 0 for
    // success.
    const std::string reply = socks.read(10);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply[1], 0x00);
    ASSERT_TRUE(socks.sendAll("through socks"));
    EXPECT_EQ(socks.read(13), "through socks");

    // The counters of the direct outbound saw both.
    const auto connections = get("/connections", true);
    ASSERT_TRUE(connections);
    const Json traffic = Json::parse(connections->body, nullptr, false);
    const Json direct = traffic["veskTraffic"]["outbounds"].value("DIRECT", Json::object());
    // 100000 bytes through the first tunnel and 13 through the second give 100013 as the lower
    // bound in each direction.
    EXPECT_GE(direct.value("upload", 0LL), static_cast<long long>(payload.size() + 13)) << connections->body;
    EXPECT_GE(direct.value("download", 0LL), static_cast<long long>(payload.size() + 13)) << connections->body;
}

TEST_F(StandinCoreWindowsTest, APortInUseFailsLikeTheCore)
{
    int taken = 0;
    const Socket holder = listenOnFreePort(taken);
    // Replaces the port from SetUp before the configuration is written. holder keeps it bound
    // until the test ends, so the child cannot get it.
    m_mixedPort = taken;
    start();
    const auto code = m_core->waitForExit();
    ASSERT_TRUE(code) << m_core->output();
    EXPECT_EQ(*code, 1u);
    EXPECT_NE(m_core->output().find("Start Mixed(http+socks) server error: listen tcp 127.0.0.1:"
                  + std::to_string(taken) + ": bind: address already in use"),
        std::string::npos)
        << m_core->output();
}

TEST_F(StandinCoreWindowsTest, WmCloseAndWmQuitLeaveItRunningLikeTheRealCore)
{
    EchoServer echo;
    startAndWaitUntilReady();
    Socket tunnel = connectLoopback(m_mixedPort);
    const std::string target = "127.0.0.1:" + std::to_string(echo.port());
    ASSERT_TRUE(tunnel.sendAll("CONNECT " + target + " HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(tunnel.read(4096, "\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);

    m_core->postClose();
    // A stand-in that took the messages would have ended within this wait; the real core never does.
    EXPECT_FALSE(m_core->waitForExit(1500ms)) << m_core->output();
    ASSERT_TRUE(m_core->running()) << m_core->output();
    // Still relaying and answering its controller.
    ASSERT_TRUE(tunnel.sendAll("still here"));
    // The old tunnel shows that existing connections survived; the request after it shows that new
    // ones are accepted.
    EXPECT_EQ(tunnel.read(10), "still here");
    const auto version = get("/version", true);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
    // Also catches a core that has begun to shut down but has not exited yet.
    EXPECT_EQ(m_core->output().find("shutting down"), std::string::npos) << m_core->output();
}

} // namespace
