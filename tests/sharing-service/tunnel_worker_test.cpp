/*
 * Tests the loopback health server, the random token and the worker that runs a tunnel program,
 * using real sockets and processes. The worker tests start a helper program that leaves a JSON
 * record of its arguments, environment and configuration in a directory, and the tests read that
 * record to see what the worker passed on. Its behaviour is switched through environment variables
 * set before startWorker. Environment, descriptor limit and job belong to the whole test process,
 * so each change has to be undone before the next test.
 */
#include "sharing-service/health_check.h"
#include "sharing-service/process_job.h"
#include "sharing-service/tunnel_worker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vesk::sharing {
namespace {

namespace fs = std::filesystem;

TunnelSpec tunnel()
{
    TunnelSpec spec;
    spec.id = "srv";
    spec.host = "vps.example.com";
    spec.port = 443;
    spec.uuid = "3f1c2a9e-5b7d-4e21-9a0c-7d5e3b1f2a6c";
    spec.probeUuid = "9b2e4d6f-1a3c-5e7b-8d9f-0a1b2c3d4e5f";
    spec.publicKey = "Zx8Kp2mN4qR6sT8vW0yA2cE4gI6kM8oQ0sU2wY4aC6e";
    spec.sni = "www.example.com";
    spec.healthDomain = "dev.health.vesk.invalid";
    return spec;
}

// Sends the bytes exactly as given and collects the reply until the server closes the connection
// or a read fails. This allows requests that a proper client would not send. A failed or timed-out
// read also ends the loop, so the caller gets whatever arrived so far.
std::string rawRequest(std::uint16_t port, const std::string &request)
{
    auto socket = TcpSocket::connectLoopback(port, Clock::now() + std::chrono::seconds(5), {});
    EXPECT_TRUE(socket.ok());
    socket->writeAll(request, Clock::now() + std::chrono::seconds(5), {});
    std::string answer;
    char buffer[512];
    for (;;) {
        auto count = socket->read(buffer, sizeof buffer, Clock::now() + std::chrono::seconds(5), {});
        if (!count || *count == 0) {
            return answer;
        }
        answer.append(buffer, *count);
    }
}

TEST(HealthServer, AnswersOnlyGetOnItsPath)
{
    auto listener = TcpSocket::listenLoopback();
    ASSERT_TRUE(listener.ok());
    const auto port = listener->localPort();
    HealthServer server(std::move(*listener), "/3f1c", "tok123");

    const auto good = rawRequest(port, "GET /3f1c HTTP/1.1\r\nHost: dev.health.vesk.invalid\r\n\r\n");
    EXPECT_EQ(good.rfind("HTTP/1.1 200 ", 0), 0u) << good;
    EXPECT_NE(good.find("Cache-Control: no-store\r\n"), std::string::npos);
    EXPECT_EQ(good.substr(good.find("\r\n\r\n") + 4), "tok123");

    // The wrong method and the wrong path must give the same 404, so the reply does not reveal
    // that the path exists. HEAD gets a body too, although HTTP normally forbids one.
    for (const char *request : { "POST /3f1c HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "GET /other HTTP/1.1\r\n\r\n",
             "HEAD /3f1c HTTP/1.1\r\n\r\n" }) {
        const auto answer = rawRequest(port, request);
        EXPECT_EQ(answer.rfind("HTTP/1.1 404 ", 0), 0u) << request;
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "404 page not found");
    }
    const auto answer = httpGetLoopback(port, "/3f1c", "x", Clock::now() + std::chrono::seconds(5), {}, 129);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "tok123");
    server.close();
    // After close() the port must no longer answer, so the request has to fail rather than return
    // another status.
    EXPECT_FALSE(httpGetLoopback(port, "/3f1c", "x", Clock::now() + std::chrono::seconds(2), {}, 129).ok());
}

TEST(HealthServer, SilentClientIsCutOff)
{
    auto listener = TcpSocket::listenLoopback();
    const auto port = listener->localPort();
    HealthServer server(std::move(*listener), "/p", "t");
    auto socket = TcpSocket::connectLoopback(port, Clock::now() + std::chrono::seconds(5), {});
    char byte;
    const auto start = Clock::now();
    // The client waits up to 20 seconds, longer than the 10 allowed below. A read of 0 bytes
    // therefore means the server closed the connection, while a server that never did so would
    // show up as a failed read.
    auto count = socket->read(&byte, 1, Clock::now() + std::chrono::seconds(20), {});
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, 0u) << "the server closes a connection that sends no header";
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST(HealthServer, OutOfDescriptorsItWaitsForThemInsteadOfSpinning)
{
    auto listener = TcpSocket::listenLoopback();
    ASSERT_TRUE(listener.ok());
    const auto port = listener->localPort();
    HealthServer server(std::move(*listener), "/p", "tok");
    // Room for one more descriptor: the client's. The server's accept then finds none and fails for as long as
    // the limit stays.
    int lowestFree = 0;
    // F_GETFD fails on a number that is not open, so the loop stops at the lowest free descriptor,
    // the one the kernel hands out next.
    while (::fcntl(lowestFree, F_GETFD) != -1) {
        ++lowestFree;
    }
    rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    // The limit is one above the highest number allowed. If 9 is the lowest free descriptor, a
    // limit of 10 lets the client take 9 and leaves nothing for the accept. Only the soft limit
    // drops, so it can be raised again without privileges.
    const rlimit tight { static_cast<rlim_t>(lowestFree + 1), previous.rlim_max };
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The kernel completes the connection from the listen queue, so this succeeds although the
    // server cannot accept it yet.
    auto client = TcpSocket::connectLoopback(port, Clock::now() + std::chrono::seconds(5), {});
    rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    // The usage is taken for the whole process, server thread included. This thread sleeps
    // meanwhile, so nearly all the time measured is the server's.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    // Restored before the client is checked, because a failed assertion leaves the test at once
    // and would keep the tight limit for the tests that follow.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &previous), 0);
    ASSERT_TRUE(client.ok()) << client.error().message;
    const auto micros = [](const timeval &time) { return time.tv_sec * 1000000LL + time.tv_usec; };
    const auto busy
        = micros(after.ru_utime) + micros(after.ru_stime) - micros(before.ru_utime) - micros(before.ru_stime);
    // Retrying at once keeps a processor busy the whole second; a growing pause costs next to nothing.
    EXPECT_LT(busy, 250000) << "microseconds of processor time while out of descriptors";
    // Once descriptors are back, the waiting client is served.
    ASSERT_FALSE(client->writeAll("GET /p HTTP/1.1\r\nHost: x\r\n\r\n", Clock::now() + std::chrono::seconds(5), {}));
    std::string answer;
    char buffer[512];
    for (;;) {
        auto count = client->read(buffer, sizeof buffer, Clock::now() + std::chrono::seconds(10), {});
        if (!count || *count == 0) {
            break;
        }
        answer.append(buffer, *count);
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    // Without a blank line find gives npos, and adding 4 wraps round to 3. The min keeps the start
    // within the answer, so a short or empty reply fails the comparison instead of throwing.
    EXPECT_EQ(answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4)), "tok");
}

TEST(RandomToken, Is48LowercaseHexDigitsAndFresh)
{
    const auto first = randomToken();
    const auto second = randomToken();
    ASSERT_TRUE(first.ok() && second.ok());
    // Two hex digits stand for one byte, so 48 digits carry 24 random bytes.
    EXPECT_EQ(first->size(), 48u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*first, *second);
}

// Gives each worker test an empty record directory and an open job, both of which must exist
// before startWorker is called. The directory name contains the process id, so test programs
// running side by side do not read each other's records.
class TunnelWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        records = fs::temp_directory_path() / ("vesk-worker-" + std::to_string(::getpid()));
        fs::create_directories(records);
        ::setenv("FAKE_TUNNEL_RECORD_DIR", records.c_str(), 1);
        ::unsetenv("FAKE_TUNNEL_MODE");
        // A true result stands for an error here, so the assertion passes when the job was set up.
        ASSERT_FALSE(initJob());
    }
    // Also runs after a fatal assertion in the test body, so a mode left set by a failed test does
    // not reach the next one.
    void TearDown() override
    {
        closeJob();
        ::unsetenv("FAKE_TUNNEL_MODE");
        fs::remove_all(records);
    }

    // The helper's record of the run with the given process id (it writes it right after reading its input).
    nlohmann::json record()
    {
        for (int i = 0; i < 200; ++i) {
            // Takes the first file that parses, whichever process wrote it. A test that starts
            // several workers must therefore empty the directory before each start, or it may get
            // the record of an earlier run.
            for (const auto &entry : fs::directory_iterator(records)) {
                std::ifstream file(entry.path());
                // Parsing without exceptions turns a half-written file into a discarded value, and
                // the next round tries it again. The 200 rounds of 25 milliseconds give the helper
                // about 5 seconds.
                auto value = nlohmann::json::parse(file, nullptr, false);
                if (!value.is_discarded()) {
                    return value;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // A null value stands for no record in time; contains() on it is false, which the
        // descendant test relies on.
        return {};
    }

    // Probes until the answer is `expected` (the helper needs a moment to listen) or 10 seconds pass.
    static bool probeBecomes(Worker &worker, bool expected)
    {
        for (int i = 0; i < 100; ++i) {
            if (worker.probe({}) == expected) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    fs::path records;
    Network network { "eth0", "eth0|10.0.0.1", true, false };
};

TEST_F(TunnelWorkerTest, WorkingTunnelAnswersTheProbeWithoutProxyVariables)
{
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::setenv("MyProxySetting", "x", 1);
    // The three variables exist only around this call, as the child gets its environment when it
    // is started. They are removed before the assertions, so a failure cannot leave them behind.
    auto worker = startWorker(FAKE_TUNNEL_HELPER, network, { "192.168.1.0/24" }, tunnel());
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("https_proxy");
    ::unsetenv("MyProxySetting");
    ASSERT_TRUE(worker.ok()) << worker.error().message;
    EXPECT_TRUE((*worker)->running());
    EXPECT_TRUE(probeBecomes(**worker, true));

    const auto run = record();
    EXPECT_EQ(run["arguments"], nlohmann::json::parse(R"(["run","-c","stdin:"])"));
    for (const auto &entry : run["environment"]) {
        std::string name = entry.get<std::string>().substr(0, entry.get<std::string>().find('='));
        // Lower case catches every spelling: MyProxySetting becomes myproxysetting and would be
        // found, although it is no standard proxy variable.
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        EXPECT_EQ(name.find("proxy"), std::string::npos) << entry;
    }
    EXPECT_EQ(run["config"]["routing"]["rules"][4]["ip"], nlohmann::json::parse(R"(["192.168.1.0/24"])"));

    (*worker)->stop();
    (*worker)->stop();
    // The second stop() above must be harmless, and a stopped worker still answers running() and
    // probe() with false.
    EXPECT_FALSE((*worker)->running());
    EXPECT_FALSE((*worker)->probe({}));
}

TEST_F(TunnelWorkerTest, CoreKilledFromOutsideIsNotRunning)
{
    auto worker = startWorker(FAKE_TUNNEL_HELPER, network, {}, tunnel());
    ASSERT_TRUE(worker.ok());
    // Waiting for a good probe proves the core was up, so the false results further down come from
    // the kill and not from a slow start.
    ASSERT_TRUE(probeBecomes(**worker, true));
    const auto files = fs::directory_iterator(records);
    // The helper names its record file after its process id, so the stem of the only file is the
    // process to kill.
    const pid_t pid = std::stoi(files->path().stem().string());
    ::kill(pid, SIGKILL);
    // The death is noticed with some delay, so running() is polled for up to 5 seconds before it
    // is judged.
    for (int i = 0; i < 100 && (*worker)->running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE((*worker)->running());
    EXPECT_FALSE((*worker)->probe({}));
}

// A process is gone once it no longer exists or is only left to be reaped.
bool processGone(pid_t pid)
{
    // The state follows the program name in parentheses, as in "12 (name) Z 1", so ") Z" marks a
    // zombie. A missing file means the process no longer exists. Zombies count as gone because
    // whoever inherits the process may reap it late.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return !std::getline(stat, line) || line.find(") Z") != std::string::npos;
}

TEST_F(TunnelWorkerTest, WhatACoreStartedEndsWithIt)
{
    ::setenv("FAKE_TUNNEL_DESCENDANT", "1", 1);
    // Covers both ways a core can end: stopped through the worker, and killed from outside. What
    // the core started has to disappear in either case.
    for (const bool fromOutside : { false, true }) {
        fs::remove_all(records);
        fs::create_directories(records);
        auto worker = startWorker(FAKE_TUNNEL_HELPER, network, {}, tunnel());
        ASSERT_TRUE(worker.ok());
        const auto run = record();
        ASSERT_TRUE(run.contains("descendant")) << run.dump();
        const pid_t descendant = run["descendant"].get<pid_t>();
        // Shows that the descendant was alive first; otherwise its absence later would prove
        // nothing.
        ASSERT_FALSE(processGone(descendant));
        if (fromOutside) {
            // The core dies by itself: the cycle that notices it must not find its helpers still running.
            const pid_t core = std::stoi(fs::directory_iterator(records)->path().stem().string());
            ::kill(core, SIGKILL);
            for (int i = 0; i < 100 && (*worker)->running(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_FALSE((*worker)->running());
        } else {
            (*worker)->stop();
        }
        bool gone = false;
        // Signals take effect asynchronously, so the descendant gets about 5 seconds to vanish.
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = processGone(descendant);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(gone) << (fromOutside ? "core killed from outside" : "worker stopped");
        (*worker)->stop();
    }
    ::unsetenv("FAKE_TUNNEL_DESCENDANT");
}

TEST_F(TunnelWorkerTest, WrongAnswersCountAsOffline)
{
    // In each of these modes the helper accepts connections, but the probe must still say offline:
    // a listening port alone is not a working tunnel.
    for (const char *mode : { "mute", "redirect", "padded" }) {
        fs::remove_all(records);
        fs::create_directories(records);
        ::setenv("FAKE_TUNNEL_MODE", mode, 1);
        auto worker = startWorker(FAKE_TUNNEL_HELPER, network, {}, tunnel());
        ASSERT_TRUE(worker.ok()) << mode;
        // Probe only once the helper listens on the probe port, so that what is judged is its answer.
        const auto probePort = record()["config"]["inbounds"][0]["port"].get<std::uint16_t>();
        bool listening = false;
        // A refused connection would also make the probe false and the test would pass for the
        // wrong reason, so a plain connect must succeed first.
        for (int i = 0; i < 100 && !listening; ++i) {
            listening = TcpSocket::connectLoopback(probePort, Clock::now() + std::chrono::seconds(1), {}).ok();
            if (!listening) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        ASSERT_TRUE(listening) << mode;
        // Repeated, so that a wrong answer is not accepted on a later attempt either.
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE((*worker)->probe({})) << mode;
        }
        // A failed probe says nothing about the process: the worker still counts as running and is
        // not stopped by it.
        EXPECT_TRUE((*worker)->running()) << mode;
        (*worker)->stop();
    }
}

TEST_F(TunnelWorkerTest, FailuresUndoWhatWasStarted)
{
    auto missing = startWorker("/nonexistent/vesk-share", network, {}, tunnel());
    ASSERT_FALSE(missing.ok());
    // Without a job the program can still be started but not be tied to the job, so startWorker
    // fails halfway and has to clean up. TearDown closes the job a second time.
    closeJob();
    auto unwatched = startWorker(FAKE_TUNNEL_HELPER, network, {}, tunnel());
    ASSERT_FALSE(unwatched.ok());
    EXPECT_EQ(unwatched.error().message, "worker job unavailable");
    // The core it started was killed and reaped: no child of this process is left, not even a zombie.
    for (const auto &entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Skips entries that are not processes, and processes that ended while the directory was
        // being read.
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
            continue;
        }
        // A program name may itself hold spaces and parentheses, so the fields are counted from
        // the last one. For "12 (a b) S 77" the rest is "S 77": state S, parent 77.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        // A zombie keeps its parent until it is reaped, so a core that was killed but not waited
        // for would still be found here.
        EXPECT_NE(parent, static_cast<long>(::getpid())) << line;
    }
}

} // namespace
} // namespace vesk::sharing
