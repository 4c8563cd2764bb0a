// The real vesk-sharing-service program on Linux: its command line, the detached service started by
// "admin-install", and a foreground "run-service" with the fake tunnel helper as its core.
#include "private_install.h"
#include "test_process.h"

#include "sharing-service/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace vesk::sharing {
namespace {

namespace fs = std::filesystem;
using testing::runProgram;

constexpr const char *kEmptySnapshot
    = R"({"installed":false,"configured":false,"deviceId":"","enabled":false,)"
      R"("allowLan":false,"lanNetworks":"","servers":null,"nodes":null,"interface":""})"
      "\n";

std::string errorLine(const std::string &text)
{
    return "{\"error\":\"" + text + "\"}\n";
}

std::string tunnelJson(const std::string &id, const std::string &uuid)
{
    return R"({"id":")" + id + R"(","host":"vps.example.com","port":443,"uuid":")" + uuid
        + R"(","probeUuid":"9b2e4d6f-1a3c-5e7b-8d9f-0a1b2c3d4e5f","publicKey":"Zx8Kp2mN4qR6sT8vW0yA2cE4gI6kM8oQ0sU2wY4aC6e",)"
          R"("shortId":"6ba85179","sni":"www.example.com","healthDomain":"dev-1.health.vesk.invalid"})";
}

const std::string kSettings = R"({"deviceId":"dev-1","enabled":true,"allowLan":true,"lanNetworks":"192.168.8.7/24",)"
                              R"("servers":["srv-a","srv-b"],"tunnels":[)"
    + tunnelJson("srv-a", "3f1c2a9e-5b7d-4e21-9a0c-7d5e3b1f2a6c") + ","
    + tunnelJson("srv-b", "4a2d3b0f-6c8e-4f32-8b1d-8e6f4c2a3b7d") + "]}";

class ServiceProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without root the tests that install skip, and the rest run the build's own program.
        program = install.valid() ? install.path(SHARING_SERVICE_PROGRAM) : SHARING_SERVICE_PROGRAM;
        const std::string helper = install.valid() ? install.path(FAKE_TUNNEL_HELPER) : FAKE_TUNNEL_HELPER;
        root = fs::temp_directory_path() / ("vesk-sharing-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "cores");
        ::chmod(root.c_str(), 0700);
        networkFile = root / "network.json";
        setNetwork("eth0|192.168.8.1|192.168.8.20");
        ::setenv("VESK_SHARING_ROOT", (root / "service").c_str(), 1);
        ::setenv("VESK_SHARE_PATH", helper.c_str(), 1);
        ::setenv("VESK_SHARING_FAKE_NETWORK", networkFile.c_str(), 1);
        ::setenv("VESK_SHARING_CYCLE_MS", "500", 1);
        ::setenv("FAKE_TUNNEL_RECORD_DIR", (root / "cores").c_str(), 1);
        if (::geteuid() == 0) {
            ASSERT_TRUE(install.valid()) << install.error();
        }
    }

    void TearDown() override
    {
        if (foreground > 0) {
            ::kill(foreground, SIGKILL);
            ::waitpid(foreground, nullptr, 0);
        }
        run({ "admin-remove" });
        for (const char *name : { "VESK_SHARING_ROOT", "VESK_SHARE_PATH", "VESK_SHARING_FAKE_NETWORK",
                 "VESK_SHARING_CYCLE_MS", "FAKE_TUNNEL_RECORD_DIR" }) {
            ::unsetenv(name);
        }
        fs::remove_all(root);
    }

    // Installing checks that the program's folders are root's alone and hands the socket to its owner: root only.
    bool skipUnlessRoot()
    {
        if (::geteuid() != 0) {
            std::printf("skipped: installing the service stand-in needs root\n");
            return true;
        }
        return false;
    }

    testing::ProgramRun run(const std::vector<std::string> &arguments, const std::string &input = {}, int asUser = -1)
    {
        return runProgram(program, arguments, input, asUser);
    }

    void setNetwork(const std::string &signature)
    {
        std::ofstream(networkFile.string() + ".tmp")
            << nlohmann::json { { "name", "eth0" }, { "signature", signature }, { "ipv4", true }, { "ipv6", false } };
        fs::rename(networkFile.string() + ".tmp", networkFile);
    }

    // Starts "run-service" in the foreground as a child of the test.
    void startForeground()
    {
        foreground = ::fork();
        if (foreground == 0) {
            const int devNull = ::open("/dev/null", O_RDWR);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
            ::execl(program.c_str(), program.c_str(), "run-service", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(waitFor([&] { return run({ "status" }).exitCode == 0; })) << run({ "status" }).out;
    }

    int stopForeground()
    {
        ::kill(foreground, SIGTERM);
        int status = 0;
        ::waitpid(foreground, &status, 0);
        foreground = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static bool waitFor(const std::function<bool()> &condition, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    Snapshot status()
    {
        const auto result = run({ "status" });
        auto value = nlohmann::ordered_json::parse(result.out, nullptr, false);
        auto snapshot = value.is_discarded() ? Result<Snapshot>(Error { result.out }) : snapshotFromJson(value);
        return snapshot ? *snapshot : Snapshot {};
    }

    bool bothOnline() { return status().nodes == std::vector<NodeStatus> { { "srv-a", true }, { "srv-b", true } }; }

    // Process ids of the cores that still run.
    std::set<int> liveCores()
    {
        std::set<int> pids;
        for (const auto &entry : fs::directory_iterator(root / "cores")) {
            const int pid = std::stoi(entry.path().stem().string());
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            // A reaped core is gone; a zombie (state Z) is not running either.
            if (std::getline(stat, line) && line.find(") Z") == std::string::npos) {
                pids.insert(pid);
            }
        }
        return pids;
    }

    // A raw request over the service's socket.
    std::string rawRequest(const std::string &bytes)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(
            address.sun_path, (root / "service" / "VeskNetworkSharing.v1.sock").c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return "connect failed";
        }
        std::thread writer([&] {
            std::size_t done = 0;
            while (done < bytes.size()) {
                const auto count = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (count <= 0) {
                    break;
                }
                done += static_cast<std::size_t>(count);
            }
        });
        std::string answer;
        char buffer[1024];
        ssize_t count;
        while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
            answer.append(buffer, static_cast<std::size_t>(count));
        }
        ::shutdown(fd, SHUT_RDWR);
        writer.join();
        ::close(fd);
        return answer;
    }

    // The programs under test, installed where the service accepts them whatever folder the build is in.
    testing::PrivateInstall install { { SHARING_SERVICE_PROGRAM, FAKE_TUNNEL_HELPER } };
    std::string program;
    fs::path root;
    fs::path networkFile;
    pid_t foreground = -1;
};

TEST_F(ServiceProgramTest, CommandLineWithoutAService)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        std::string out;
        int exitCode;
    };
    const std::vector<Case> cases {
        { {}, "", errorLine("command required"), 1 },
        { { "Status" }, "", errorLine("unknown command"), 1 },
        { { "admin-frobnicate" }, "", errorLine("unknown command"), 1 },
        { { "status" }, "", kEmptySnapshot, 0 },
        { { "status", "extra" }, "", kEmptySnapshot, 0 },
        { { "admin-install" }, "", errorLine("owner required"), 1 },
        { { "admin-install", "0", "1" }, "", errorLine("owner required"), 1 },
        { { "admin-stop" }, "", "", 0 },
        { { "admin-start" }, "", "", 0 },
        { { "admin-remove-owned" }, "", "", 0 },
        // configure validates before it looks for the service.
        { { "configure" }, "", errorLine("invalid sharing settings"), 1 },
        { { "configure" }, "{\"deviceId\":\"dev-1\",\"serviceMode\":true}", errorLine("invalid sharing settings"), 1 },
        { { "configure" }, "{\"deviceId\":\"dev-1\"", errorLine("invalid sharing settings"), 1 },
        { { "configure" }, "{\"deviceId\":\"dev.1\"}", errorLine("invalid sharing settings"), 1 },
        { { "configure" }, "{\"deviceId\":\"d\",\"allowLan\":true,\"lanNetworks\":\"8.8.8.0/24\"}",
            errorLine("only private LAN subnets are allowed"), 1 },
        { { "configure" }, "{\"deviceId\":\"d\",\"servers\":[\"a\",\"a\"]}", errorLine("invalid server selection"), 1 },
        { { "configure" }, "{\"deviceId\":\"d\",\"servers\":[\"a\"],\"tunnels\":[{\"id\":\"a\"}]}",
            errorLine("invalid tunnel descriptor"), 1 },
        { { "configure" }, std::string(200000, ' '), errorLine("invalid sharing settings"), 1 },
    };
    for (const auto &c : cases) {
        const auto result = run(c.arguments, c.input);
        const std::string label = c.arguments.empty() ? "(none)" : c.arguments.front();
        EXPECT_EQ(result.out, c.out) << label << " " << c.input.substr(0, 60);
        EXPECT_EQ(result.exitCode, c.exitCode) << label;
        EXPECT_EQ(result.err, "") << label;
    }
    // A valid configure reaches for the service: none is installed, so the dial fails with the system's text.
    const auto noService = run({ "configure" }, kSettings);
    EXPECT_EQ(noService.exitCode, 1);
    EXPECT_EQ(nlohmann::json::parse(noService.out).size(), 1u);
    EXPECT_TRUE(nlohmann::json::parse(noService.out).contains("error"));
}

TEST_F(ServiceProgramTest, InstalledServiceLifecycle)
{
    if (skipUnlessRoot()) {
        GTEST_SKIP();
    }
    EXPECT_EQ(run({ "admin-install", "0" }).exitCode, 0);
    auto installed = run({ "status" });
    EXPECT_EQ(installed.exitCode, 0);
    EXPECT_EQ(installed.out.rfind(R"({"installed":true,"configured":false,)", 0), 0u) << installed.out;

    const auto again = run({ "admin-install", "0" });
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(run({ "admin-install", "1234" }).out, errorLine("service belongs to another user account"));

    const auto stopped = run({ "admin-stop" });
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(stopped.exitCode, 0);
    const auto down = run({ "status" });
    EXPECT_EQ(down.exitCode, 1) << "installed but not running";
    EXPECT_TRUE(nlohmann::json::parse(down.out).contains("error"));

    // "install" runs elevated already (the tests run as root) and starts the stopped service again.
    EXPECT_EQ(run({ "install" }).out, "{\"ok\":true}\n");
    EXPECT_EQ(run({ "status" }).exitCode, 0);

    // A copy of the program elsewhere is another installation: it may not remove this one, and it may not
    // install from a folder that others can change.
    const auto copy = root / "other" / "vesk-sharing-service";
    fs::create_directories(copy.parent_path());
    ::chmod(copy.parent_path().c_str(), 0777);
    fs::copy_file(program, copy);
    const auto foreign = runProgram(copy.string(), { "admin-remove" });
    EXPECT_EQ(foreign.out, errorLine("service belongs to another Vesk installation"));
    EXPECT_EQ(foreign.exitCode, 1);
    const auto skipped = runProgram(copy.string(), { "admin-remove-owned" });
    EXPECT_EQ(skipped.out, "");
    EXPECT_EQ(skipped.exitCode, 0);
    EXPECT_EQ(runProgram(copy.string(), { "install" }).out, errorLine("ADMIN_INSTALL_REQUIRED"));
    EXPECT_EQ(run({ "status" }).exitCode, 0) << "the service is still there and running";

    EXPECT_EQ(run({ "remove" }).out, "{\"ok\":true}\n");
    EXPECT_EQ(run({ "status" }).out, kEmptySnapshot);
    EXPECT_FALSE(fs::exists(root / "service" / "state"));
}

TEST_F(ServiceProgramTest, ForegroundServiceKeepsTunnelsRunning)
{
    if (skipUnlessRoot()) {
        GTEST_SKIP();
    }
    ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0);
    ASSERT_EQ(run({ "admin-stop" }).exitCode, 0);
    startForeground();

    const auto configured = run({ "configure" }, kSettings);
    EXPECT_EQ(configured.out,
        R"({"installed":true,"configured":true,"deviceId":"dev-1","enabled":true,"allowLan":true,)"
        R"("lanNetworks":"192.168.8.7/24","servers":["srv-a","srv-b"],"nodes":null,"interface":""})"
        "\n");
    EXPECT_EQ(configured.exitCode, 0);
    ASSERT_TRUE(waitFor([&] { return bothOnline(); })) << run({ "status" }).out;
    EXPECT_EQ(status().interfaceName, "eth0");
    auto cores = liveCores();
    ASSERT_EQ(cores.size(), 2u);

    // The settings were stored root-only.
    struct stat info { };
    ASSERT_EQ(::stat((root / "service" / "state" / "settings").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);

    // A killed core is replaced by the next cycle.
    const int killed = *cores.begin();
    ::kill(killed, SIGKILL);
    ASSERT_TRUE(waitFor([&] {
        const auto now = liveCores();
        return now.size() == 2 && !now.count(killed) && bothOnline();
    })) << run({ "status" }).out;

    // A new physical-network signature restarts every core.
    cores = liveCores();
    setNetwork("eth0|192.168.8.1|192.168.8.21");
    ASSERT_TRUE(waitFor([&] {
        const auto now = liveCores();
        return now.size() == 2 && !now.count(*cores.begin()) && !now.count(*cores.rbegin()) && bothOnline();
    }));

    // A lost network stops them and says so; the interface name stays.
    fs::remove(networkFile);
    ASSERT_TRUE(waitFor([&] { return liveCores().empty() && status().error == "No physical network; retrying"; }));
    EXPECT_EQ(status().interfaceName, "eth0");
    setNetwork("eth0|192.168.8.1|192.168.8.21");
    ASSERT_TRUE(waitFor([&] { return bothOnline(); }));

    // Bad requests get the protocol's errors and the service goes on.
    EXPECT_EQ(rawRequest(std::string("{\"command\":\"status\",\"pad\":\"") + std::string(140000, 'x') + "\"}"),
        errorLine("Invalid request"));
    EXPECT_EQ(rawRequest("{\"command\":status}\n"), errorLine("Invalid request"));
    EXPECT_EQ(rawRequest("{\"command\":\"configure\"}\n"), errorLine("Missing settings"));
    EXPECT_EQ(run({ "status" }).exitCode, 0);

    // Another identity is refused, and so is a client of another user (the socket is the owner's alone).
    const auto otherDevice = std::string(R"({"deviceId":"dev-2","enabled":false})");
    EXPECT_EQ(run({ "configure" }, otherDevice).out, errorLine("device identity mismatch"));
    const auto stranger = run({ "status" }, "", 65534);
    EXPECT_EQ(stranger.exitCode, 1);
    EXPECT_TRUE(nlohmann::json::parse(stranger.out).contains("error")) << stranger.out;

    // Stopping the service ends every core.
    cores = liveCores();
    EXPECT_EQ(stopForeground(), 0);
    for (const int pid : cores) {
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid) + "/cmdline") && liveCores().count(pid)) << pid;
    }

    // Restarted, it restores the stored settings without being told.
    startForeground();
    ASSERT_TRUE(waitFor([&] { return bothOnline(); }));
    EXPECT_EQ(status().deviceId, "dev-1");
}

TEST_F(ServiceProgramTest, OnlyTheOwnerIsServed)
{
    if (skipUnlessRoot()) {
        GTEST_SKIP();
    }
    // Installed for another user: the socket belongs to that user, and the service refuses root's requests
    // because root is not the owner (root passes the socket's permissions, not the service's check).
    ASSERT_EQ(run({ "admin-install", "65534" }).exitCode, 0);
    const auto refused = run({ "status" });
    EXPECT_EQ(refused.out, errorLine("access denied"));
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(run({ "configure" }, kSettings).out, errorLine("access denied"));
}

TEST_F(ServiceProgramTest, StoredStateProblemsAreReported)
{
    if (skipUnlessRoot()) {
        GTEST_SKIP();
    }
    ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0);
    ASSERT_EQ(run({ "admin-stop" }).exitCode, 0);
    std::ofstream(root / "service" / "state" / "settings") << "";
    startForeground();
    EXPECT_EQ(status().error, "Cannot read stored sharing settings");
    EXPECT_EQ(stopForeground(), 0);

    std::ofstream(root / "service" / "state" / "settings") << R"({"deviceId":"bad.id"})";
    // Stored as the service stores them (root's alone): only their content is wrong.
    ::chmod((root / "service" / "state" / "settings").c_str(), 0600);
    startForeground();
    EXPECT_EQ(status().error, "Invalid stored sharing settings");
    // Unconfigured, it still takes new settings.
    EXPECT_EQ(run({ "configure" }, kSettings).exitCode, 0);
}

} // namespace
} // namespace vesk::sharing
