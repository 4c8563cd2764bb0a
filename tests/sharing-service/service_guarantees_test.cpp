// What the service manager guarantees on Windows and the Linux layer must give itself: one service at a time
// whoever starts it, commands that tell the service by its lock (never by a process id that may be stale, missing
// or another's), stops that leave nothing of the service and its cores running, and a socket that cannot be
// used up. The real program runs as root against a private service folder below /var/lib, with the fake tunnel
// helper as its core.
#include "test_process.h"

#include "sharing-service/platform.h"
#include "sharing-service/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace vesk::sharing::guarantees_test {
namespace {

namespace fs = std::filesystem;
using testing::runProgram;

constexpr uid_t kStranger = 65534;

std::string errorLine(const std::string &text)
{
    return "{\"error\":\"" + text + "\"}\n";
}

// The inode of the socket at the other end of a connected Unix socket, as the kernel's socket diagnostics give
// it: 0 while the server has not accepted the connection (its end is not yet a socket of any process), none when
// the kernel does not answer.
std::optional<ino_t> peerInode(int fd)
{
    struct stat info { };
    if (::fstat(fd, &info) != 0) {
        return std::nullopt;
    }
    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query {};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = ~0u;
    query.request.udiag_ino = static_cast<__u32>(info.st_ino);
    query.request.udiag_show = UDIAG_SHOW_PEER;
    query.request.udiag_cookie[0] = query.request.udiag_cookie[1] = ~0u; // any socket of that inode
    alignas(nlmsghdr) char reply[4096];
    const auto length
        = ::send(diag, &query, sizeof query, 0) == sizeof query ? ::recv(diag, reply, sizeof reply, 0) : -1;
    ::close(diag);
    const auto *header = reinterpret_cast<const nlmsghdr *>(reply);
    if (length < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(unix_diag_msg))) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY
        || header->nlmsg_len > static_cast<std::size_t>(length)) {
        return std::nullopt;
    }
    const char *attribute = reply + NLMSG_LENGTH(sizeof(unix_diag_msg));
    const char *end = reply + header->nlmsg_len;
    while (attribute + sizeof(nlattr) <= end) {
        const auto *entry = reinterpret_cast<const nlattr *>(attribute);
        if (entry->nla_len < sizeof(nlattr) || attribute + entry->nla_len > end) {
            break;
        }
        if (entry->nla_type == UNIX_DIAG_PEER && entry->nla_len >= NLA_HDRLEN + sizeof(__u32)) {
            __u32 peer = 0;
            std::memcpy(&peer, attribute + NLA_HDRLEN, sizeof peer);
            return static_cast<ino_t>(peer);
        }
        attribute += NLA_ALIGN(entry->nla_len);
    }
    return ino_t { 0 }; // no peer reported: the other end is gone
}

bool readable(int fd)
{
    pollfd entry { fd, POLLIN, 0 };
    return ::poll(&entry, 1, 0) > 0;
}

std::string tunnelJson(const std::string &id, const std::string &uuid)
{
    return R"({"id":")" + id + R"(","host":"vps.example.com","port":443,"uuid":")" + uuid
        + R"(","probeUuid":"9b2e4d6f-1a3c-5e7b-8d9f-0a1b2c3d4e5f","publicKey":"Zx8Kp2mN4qR6sT8vW0yA2cE4gI6kM8oQ0sU2wY4aC6e",)"
          R"("shortId":"6ba85179","sni":"www.example.com","healthDomain":"dev-1.health.vesk.invalid"})";
}

const std::string kSettings = R"({"deviceId":"dev-1","enabled":true,"allowLan":false,"lanNetworks":"",)"
                              R"("servers":["srv-a","srv-b"],"tunnels":[)"
    + tunnelJson("srv-a", "3f1c2a9e-5b7d-4e21-9a0c-7d5e3b1f2a6c") + ","
    + tunnelJson("srv-b", "4a2d3b0f-6c8e-4f32-8b1d-8e6f4c2a3b7d") + "]}";

std::string contentOf(const fs::path &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// Running: it exists and is not only left to be reaped.
bool alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return std::getline(stat, line) && line.find(") Z") == std::string::npos && line.find(") X") == std::string::npos;
}

unsigned long long startTimeOf(pid_t pid)
{
    const auto line = contentOf("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        fields >> field;
    }
    return std::stoull(field);
}

bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// A child started by fork that runs `program` with `arguments` once `release` is called, its output kept.
struct Started {
    pid_t pid = -1;
    int output = -1;
};

class ServiceGuaranteesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the service is root's and is installed from root-owned folders: run as root";
        }
        std::random_device random;
        base = fs::path("/var/lib")
            / ("vesk-sharing-guarantees-" + std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000));
        fs::remove_all(base);
        fs::create_directories(base / "bin");
        fs::create_directories(base / "cores");
        fs::create_directories(base / "stranger");
        ::chmod(base.c_str(), 0755);
        ::chmod((base / "bin").c_str(), 0755);
        ::chmod((base / "stranger").c_str(), 0777);
        program = (base / "bin" / "vesk-sharing-service").string();
        fs::copy_file(SHARING_SERVICE_PROGRAM, program);
        fs::copy_file(FAKE_TUNNEL_HELPER, base / "bin" / "vesk-share");
        service = base / "service";
        std::ofstream(base / "network.json")
            << R"({"name":"eth0","signature":"eth0|192.168.8.1|192.168.8.20","ipv4":true,"ipv6":false})";
        ::setenv("VESK_SHARING_ROOT", service.c_str(), 1);
        ::setenv("VESK_SHARE_PATH", (base / "bin" / "vesk-share").c_str(), 1);
        ::setenv("VESK_SHARING_FAKE_NETWORK", (base / "network.json").c_str(), 1);
        ::setenv("VESK_SHARING_CYCLE_MS", "300", 1);
        ::setenv("FAKE_TUNNEL_RECORD_DIR", (base / "cores").c_str(), 1);
    }

    void TearDown() override
    {
        if (base.empty()) {
            return;
        }
        if (stranger > 0) {
            ::kill(stranger, SIGKILL);
            ::waitpid(stranger, nullptr, 0);
        }
        run({ "admin-remove" });
        // Whatever a failed test left running of this installation ends here.
        for (const pid_t pid : serviceProcesses()) {
            ::kill(pid, SIGKILL);
        }
        for (const char *name : { "VESK_SHARING_ROOT", "VESK_SHARE_PATH", "VESK_SHARING_FAKE_NETWORK",
                 "VESK_SHARING_CYCLE_MS", "FAKE_TUNNEL_RECORD_DIR", "FAKE_TUNNEL_DESCENDANT" }) {
            ::unsetenv(name);
        }
        fs::remove_all(base);
    }

    testing::ProgramRun run(const std::vector<std::string> &arguments, const std::string &input = {})
    {
        return runProgram(program, arguments, input);
    }

    // Every "run-service" of the installed program that runs now, without the cores' reapers (forks of a service).
    std::set<pid_t> serviceProcesses()
    {
        std::set<pid_t> found = runServiceProcesses();
        std::set<pid_t> services;
        for (const pid_t pid : found) {
            const auto stat = contentOf("/proc/" + std::to_string(pid) + "/stat");
            std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 2)));
            std::string state;
            pid_t parent = 0;
            fields >> state >> parent;
            if (!found.count(parent)) {
                services.insert(pid);
            }
        }
        return services;
    }

    std::set<pid_t> runServiceProcesses()
    {
        std::set<pid_t> found;
        for (const auto &entry : fs::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::error_code error;
            const auto executable = fs::read_symlink(entry.path() / "exe", error);
            const auto commandLine = contentOf(entry.path() / "cmdline");
            if (!error && executable == program && commandLine == program + '\0' + "run-service" + '\0'
                && alive(std::stoi(name))) {
                found.insert(std::stoi(name));
            }
        }
        return found;
    }

    // The cores the service started and the children they started, that still run.
    std::set<pid_t> liveCoreTrees()
    {
        std::set<pid_t> found;
        for (const auto &entry : fs::directory_iterator(base / "cores")) {
            const auto record = nlohmann::json::parse(contentOf(entry.path()), nullptr, false);
            std::vector<pid_t> pids { static_cast<pid_t>(std::stoi(entry.path().stem().string())) };
            if (record.is_object() && record.contains("descendant")) {
                pids.push_back(record["descendant"].get<pid_t>());
            }
            for (const pid_t pid : pids) {
                if (alive(pid)) {
                    found.insert(pid);
                }
            }
        }
        return found;
    }

    std::size_t coresStarted()
    {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(base / "cores"), {}));
    }

    Snapshot status()
    {
        const auto result = run({ "status" });
        auto value = nlohmann::ordered_json::parse(result.out, nullptr, false);
        auto snapshot = value.is_discarded() ? Result<Snapshot>(Error { result.out }) : snapshotFromJson(value);
        return snapshot ? *snapshot : Snapshot {};
    }

    bool bothOnline() { return status().nodes == std::vector<NodeStatus> { { "srv-a", true }, { "srv-b", true } }; }

    // The process the service's published identity names.
    pid_t lockedPid()
    {
        std::istringstream fields(contentOf(service / "service.pid"));
        pid_t pid = 0;
        fields >> pid;
        return pid;
    }

    void writeLockIdentity(pid_t pid, unsigned long long startTime)
    {
        std::string line = std::to_string(pid) + " " + std::to_string(startTime);
        line.resize(63, ' ');
        std::ofstream(service / "service.pid", std::ios::trunc) << line << "\n";
    }

    // Forks children that wait at a barrier; `release` lets them all exec at the same instant.
    std::vector<Started> prepare(const std::vector<std::vector<std::string>> &runs, int &barrier)
    {
        int gate[2];
        EXPECT_EQ(::pipe2(gate, O_CLOEXEC), 0);
        std::vector<Started> started;
        for (const auto &arguments : runs) {
            int out[2];
            EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(gate[1]);
                char byte;
                [[maybe_unused]] const auto waited = ::read(gate[0], &byte, 1);
                const int devNull = ::open("/dev/null", O_RDWR);
                ::dup2(devNull, 0);
                ::dup2(out[1], 1);
                ::dup2(devNull, 2);
                std::vector<char *> argv { program.data() };
                for (const auto &argument : arguments) {
                    argv.push_back(const_cast<char *>(argument.c_str()));
                }
                argv.push_back(nullptr);
                ::execv(program.c_str(), argv.data());
                ::_exit(127);
            }
            ::close(out[1]);
            started.push_back({ pid, out[0] });
        }
        ::close(gate[0]);
        barrier = gate[1];
        return started;
    }

    static std::string drain(int fd)
    {
        std::string text;
        char buffer[512];
        ssize_t count;
        while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
        }
        ::close(fd);
        return text;
    }

    static int exitCodeOf(pid_t pid)
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Connects `fd` to the service's socket; connecting takes no descriptor.
    bool connectToService(int fd) const
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, (service / "VeskNetworkSharing.v1.sock").c_str(), sizeof address.sun_path - 1);
        return ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }

    // A connection to the service's socket that sends nothing; -1 when it cannot connect.
    int idleConnection()
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (!connectToService(fd)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // What the service sends on the connection before it closes it, waiting at most `limit`.
    static std::string answerOf(int fd, std::chrono::milliseconds limit)
    {
        timeval timeout { static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000) };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string text;
        char buffer[512];
        ssize_t count;
        while ((count = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
        }
        return count == 0 ? text : text + "(still open)";
    }

    fs::path base;
    std::string program;
    fs::path service;
    pid_t stranger = -1;
};

TEST_F(ServiceGuaranteesTest, TwoStartsAtTheSameInstantLeaveOneService)
{
    ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0);
    ASSERT_EQ(run({ "admin-stop" }).exitCode, 0);
    for (int round = 0; round < 50; ++round) {
        // Two services started by hand at once: one runs, the other says why it does not and exits with its code.
        int barrier = -1;
        auto both = prepare({ { "run-service" }, { "run-service" } }, barrier);
        ::close(barrier);
        int loser = -1;
        ASSERT_TRUE(waitFor([&] {
            for (int i = 0; i < 2; ++i) {
                int status = 0;
                if (::waitpid(both[i].pid, &status, WNOHANG) == both[i].pid) {
                    loser = i;
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << "round " << round << ": " << status;
                    return true;
                }
            }
            return false;
        })) << "round " << round << ": neither start gave way";
        EXPECT_EQ(drain(both[loser].output), errorLine("service is already running")) << "round " << round;
        const auto winner = both[1 - loser];
        ASSERT_TRUE(waitFor([&] { return run({ "status" }).exitCode == 0; })) << "round " << round;
        EXPECT_EQ(serviceProcesses(), std::set<pid_t> { winner.pid }) << "round " << round;
        const auto stopped = run({ "admin-stop" });
        EXPECT_EQ(stopped.out, "") << "round " << round;
        EXPECT_EQ(stopped.exitCode, 0) << "round " << round;
        EXPECT_EQ(exitCodeOf(winner.pid), 0) << "round " << round;
        EXPECT_TRUE(serviceProcesses().empty()) << "round " << round;
        ::close(winner.output);

        // Two admin-starts at once: both report the one service that runs.
        auto starts = prepare({ { "admin-start" }, { "admin-start" } }, barrier);
        ::close(barrier);
        for (const auto &start : starts) {
            EXPECT_EQ(drain(start.output), "") << "round " << round;
            EXPECT_EQ(exitCodeOf(start.pid), 0) << "round " << round;
        }
        EXPECT_EQ(serviceProcesses().size(), 1u) << "round " << round;
        EXPECT_EQ(run({ "status" }).exitCode, 0) << "round " << round;
        ASSERT_EQ(run({ "admin-stop" }).exitCode, 0) << "round " << round;
        EXPECT_TRUE(serviceProcesses().empty()) << "round " << round;
    }
}

TEST_F(ServiceGuaranteesTest, AServiceWhoseProcessNeverReachedItsRecordIsStillStarted)
{
    ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0);
    ASSERT_EQ(run({ "admin-stop" }).exitCode, 0);
    // The record cannot be rewritten (its temporary name is taken by a folder) and names no usable process.
    auto record = nlohmann::json::parse(contentOf(service / "service.json"));
    record["pid"] = "not a number";
    std::ofstream(service / "service.json", std::ios::trunc) << record.dump();
    fs::create_directories(service / "service.json.tmp");

    const auto started = run({ "admin-start" });
    EXPECT_EQ(started.out, "");
    EXPECT_EQ(started.exitCode, 0) << "a service that runs is reported as running";
    ASSERT_EQ(serviceProcesses().size(), 1u);
    EXPECT_EQ(run({ "status" }).exitCode, 0);
    EXPECT_EQ(run({ "admin-start" }).exitCode, 0) << "already running";
    const auto stopped = run({ "admin-stop" });
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(stopped.exitCode, 0);
    EXPECT_TRUE(serviceProcesses().empty());

    // A published identity whose process line was cut while the service runs: the service cannot be told, so nothing is
    // signalled and the stop says what still runs instead of reporting success.
    ASSERT_EQ(run({ "admin-start" }).exitCode, 0);
    const pid_t servicePid = lockedPid();
    std::ofstream(service / "service.pid", std::ios::trunc) << "12";
    const auto refused = run({ "admin-stop" });
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.out.find("service did not stop"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find(std::to_string(servicePid)), std::string::npos) << refused.out;
    EXPECT_EQ(serviceProcesses(), std::set<pid_t> { servicePid });
    ::kill(servicePid, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return serviceProcesses().empty(); }));
}

TEST_F(ServiceGuaranteesTest, AStrangersProcessWithTheServicesOldIdIsNeverSignalled)
{
    ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0);
    const pid_t killed = lockedPid();
    ASSERT_GT(killed, 0);
    ::kill(killed, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return serviceProcesses().empty(); }));

    // Another user's process with "run-service" in its command line, named by the published identity as if it had taken
    // the old id, with its own start time: only its program tells it apart.
    const auto signals = base / "stranger" / "signals";
    stranger = ::fork();
    if (stranger == 0) {
        if (::setgid(kStranger) != 0 || ::setuid(kStranger) != 0) {
            ::_exit(2);
        }
        const std::string script = "trap 'echo got >> " + signals.string()
            + "' TERM INT HUP USR1; while :; do sleep 0.05; done";
        ::execl("/bin/sh", "sh", "-c", script.c_str(), "run-service", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(waitFor([&] { return contentOf("/proc/" + std::to_string(stranger) + "/cmdline").find("run-service")
                                  != std::string::npos; }));
    writeLockIdentity(stranger, startTimeOf(stranger));

    EXPECT_EQ(run({ "admin-stop" }).exitCode, 0) << "no service runs";
    const auto started = run({ "admin-start" });
    EXPECT_EQ(started.out, "");
    EXPECT_EQ(started.exitCode, 0);
    EXPECT_EQ(serviceProcesses().size(), 1u) << "the real service was started";
    EXPECT_NE(lockedPid(), stranger);
    EXPECT_EQ(run({ "status" }).exitCode, 0);
    EXPECT_EQ(run({ "admin-stop" }).exitCode, 0);
    EXPECT_TRUE(serviceProcesses().empty());

    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // room for a trap to write
    EXPECT_TRUE(alive(stranger));
    EXPECT_EQ(contentOf(signals), "") << "the stranger's process was signalled";
}

TEST_F(ServiceGuaranteesTest, AServiceThatCannotBeToldIsSeenWhileOtherProgramsLockAndUnlockFiles)
{
    // The service runs, but its published process line is cut: only the lock itself tells that it runs.
    ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0);
    const pid_t servicePid = lockedPid();
    std::ofstream(service / "service.pid", std::ios::trunc) << "12";
    // Other programs' file locks come and go all the time, enough of them that the system's list of locks takes
    // several reads; a stop looks at the lock every few milliseconds until it gives up.
    const auto folder = base / "others";
    fs::create_directories(folder);
    std::atomic<bool> stop = false;
    std::thread churn([&] {
        std::vector<int> files;
        for (int i = 0; i < 300; ++i) {
            files.push_back(::open((folder / std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        }
        while (!stop) {
            for (const int fd : files) {
                ::flock(fd, LOCK_EX | LOCK_NB);
            }
            for (const int fd : files) {
                ::flock(fd, LOCK_UN);
            }
        }
        for (const int fd : files) {
            ::close(fd);
        }
    });
    const auto refused = run({ "admin-stop" });
    stop = true;
    churn.join();
    EXPECT_EQ(refused.exitCode, 1) << "a stop that stopped nothing was reported as done";
    EXPECT_NE(refused.out.find(std::to_string(servicePid)), std::string::npos) << refused.out;
    EXPECT_EQ(serviceProcesses(), std::set<pid_t> { servicePid });
    ::kill(servicePid, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return serviceProcesses().empty(); }));
}

TEST_F(ServiceGuaranteesTest, CoresAndWhatTheyStartedEndWithTheService)
{
    struct Case {
        const char *descendant;
        bool killService; // kill -9 of the service before the stop
    };
    ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0);
    ASSERT_EQ(run({ "configure" }, kSettings).exitCode, 0);
    ASSERT_EQ(run({ "admin-stop" }).exitCode, 0);
    for (const Case &c : { Case { "1", false }, Case { "escape", false }, Case { "1", true }, Case { "escape", true } }) {
        const std::string label = std::string(c.descendant) + (c.killService ? ", service killed" : "");
        fs::remove_all(base / "cores");
        fs::create_directories(base / "cores");
        ::setenv("FAKE_TUNNEL_DESCENDANT", c.descendant, 1);
        ASSERT_EQ(run({ "admin-start" }).exitCode, 0) << label;
        ASSERT_TRUE(waitFor([&] { return bothOnline(); })) << label << ": " << run({ "status" }).out;
        const auto trees = liveCoreTrees();
        ASSERT_EQ(trees.size(), 4u) << label << ": two cores and a child of each";
        ASSERT_EQ(coresStarted(), 2u) << label;
        if (c.killService) {
            ::kill(lockedPid(), SIGKILL);
        }
        const auto stopped = run({ "admin-stop" });
        EXPECT_EQ(stopped.out, "") << label;
        EXPECT_EQ(stopped.exitCode, 0) << label;
        // Exit 0 means nothing of the service is left: checked at once, without waiting.
        EXPECT_TRUE(serviceProcesses().empty()) << label;
        EXPECT_TRUE(liveCoreTrees().empty()) << label;
    }
}

TEST_F(ServiceGuaranteesTest, IdleConnectionsCannotUseUpTheSocket)
{
    ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0);
    ASSERT_EQ(run({ "configure" }, kSettings).exitCode, 0);
    ASSERT_TRUE(waitFor([&] { return bothOnline(); }));
    const auto cores = liveCoreTrees();

    // Connections that send nothing: beyond a few per user, a new one is answered and closed at once.
    std::vector<int> idle;
    for (int i = 0; i < 12; ++i) {
        idle.push_back(idleConnection());
        ASSERT_GE(idle.back(), 0);
    }
    int refused = 0;
    for (const int fd : idle) {
        const auto answer = answerOf(fd, std::chrono::milliseconds(300));
        if (answer == errorLine("too many connections")) {
            ++refused;
        } else {
            EXPECT_EQ(answer, "(still open)");
        }
    }
    EXPECT_EQ(refused, 4);
    EXPECT_EQ(run({ "status" }).out, errorLine("too many connections")) << "the same user's command is told at once";
    // The silent ones are closed after a short time, and the service serves again.
    for (const int fd : idle) {
        EXPECT_NE(answerOf(fd, std::chrono::seconds(10)), "(still open)");
        ::close(fd);
    }
    EXPECT_EQ(run({ "status" }).exitCode, 0);

    // Out of file descriptors: a new client is answered or closed, never left waiting, and the tunnels keep
    // running as they were.
    const pid_t servicePid = lockedPid();
    rlimit previous {};
    ASSERT_EQ(::prlimit(servicePid, RLIMIT_NOFILE, nullptr, &previous), 0);
    const auto descriptors = [&] {
        std::map<int, std::string> open;
        std::error_code error;
        for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(servicePid) + "/fd", error)) {
            open[std::stoi(entry.path().filename().string())] = fs::read_symlink(entry.path(), error).string();
        }
        return open;
    };
    // The listener's reserve: the descriptor of /dev/null it holds beyond the standard three, given up for a moment
    // to tell a client that there are none.
    const auto reserveOf = [](const std::map<int, std::string> &open) {
        std::optional<int> reserve;
        for (const auto &[number, target] : open) {
            if (number > 2 && target == "/dev/null") {
                reserve = number;
            }
        }
        return reserve;
    };
    // The limit leaves the service no descriptor free but its reserve: the lowest free number above the reserve. The
    // lowest free number of all can lie below the reserve (one that a probe has just let go), and a limit there puts
    // the reserve beyond it, useless to accept a client with, so that no client could be told; a limit that stays
    // put, as a system's does, never lies below what was opened under it. Set again before every client:
    // descriptors the service held for a moment (a probe's socket, a client it took and closed after 5 s) come free
    // meanwhile, and a limit set once would hand them to one client after the other.
    const auto leaveNoneFree = [&] {
        std::map<int, std::string> open;
        // The reserve is away only while a client is told, or until a descriptor comes free when another of the
        // service's threads took the one it gave up.
        if (!waitFor([&] { return reserveOf(open = descriptors()).has_value(); })) {
            return false;
        }
        int lowestFree = *reserveOf(open) + 1;
        while (open.count(lowestFree)) {
            ++lowestFree;
        }
        const rlimit tight { static_cast<rlim_t>(lowestFree), previous.rlim_max };
        return ::prlimit(servicePid, RLIMIT_NOFILE, &tight, nullptr) == 0;
    };
    // Taken: the service holds the client's end of the connection.
    const auto takenByService = [&](int fd) {
        const auto peer = peerInode(fd);
        if (!peer || *peer == 0) {
            return false;
        }
        const std::string socket = "socket:[" + std::to_string(*peer) + "]";
        const auto open = descriptors();
        return std::any_of(open.begin(), open.end(), [&](const auto &entry) { return entry.second == socket; });
    };
    // A descriptor free below the limit (one below the reserve, or one freed between the limit and the client's
    // arrival) lets that client in: it stays, silent, and takes up what was freed, until a client finds none left.
    std::vector<int> taken;
    bool toldSo = false;
    while (!toldSo && taken.size() < 7) {
        ASSERT_TRUE(leaveNoneFree());
        const int fd = idleConnection();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(peerInode(fd).has_value()) << "no socket diagnostics from the kernel";
        // Told (an answer or a close arrives) or taken: the bound only guards against a client left waiting.
        ASSERT_TRUE(waitFor([&] { return readable(fd) || takenByService(fd); }))
            << "a client was left waiting while the service was out of descriptors";
        if (!readable(fd)) {
            taken.push_back(fd);
            continue;
        }
        const auto answer = answerOf(fd, std::chrono::seconds(10));
        if (answer.empty()) {
            // Taken and already closed for its silence, while this test was held up for its 5 s.
            taken.push_back(fd);
            continue;
        }
        EXPECT_EQ(answer, errorLine("service is out of file descriptors"));
        toldSo = true;
        ::close(fd);
    }
    EXPECT_TRUE(toldSo) << taken.size() << " clients were taken, none was told";
    std::this_thread::sleep_for(std::chrono::milliseconds(900)); // three engine cycles without descriptors
    ASSERT_EQ(::prlimit(servicePid, RLIMIT_NOFILE, &previous, nullptr), 0);
    for (const int fd : taken) {
        ::close(fd);
    }
    EXPECT_EQ(liveCoreTrees(), cores) << "the tunnels were torn down";
    EXPECT_TRUE(waitFor([&] { return bothOnline(); }));
    EXPECT_EQ(status().error, "");
    EXPECT_EQ(liveCoreTrees(), cores);
    EXPECT_EQ(coresStarted(), 2u);
}

// The listener's reserved descriptor, given up for a moment to tell a client that there are none, can be taken by
// another of the service's threads; it starts without one when the service is out of descriptors. Either way the
// next descriptor freed must go to the reserve, not to a client: with a client taken instead, every later one
// would wait unanswered for as long as the service stays out of descriptors. Here, in this process, the listener
// is made while there is no descriptor left for its reserve.
TEST_F(ServiceGuaranteesTest, AListenerWithoutItsReserveTakesItBackBeforeItTakesAClient)
{
    fs::create_directories(service);
    ::chmod(service.c_str(), 0755);
    // The clients' sockets are made while there are descriptors.
    const int first = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int second = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    const auto isNull = [](int fd) {
        char target[64] = {};
        const auto length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        return length > 0 && std::string(target, static_cast<std::size_t>(length)) == "/dev/null";
    };
    rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    const int highest = std::max(first, second);
    std::set<int> nullsBefore;
    for (int fd = 0; fd <= highest + 64; ++fd) {
        if (isNull(fd)) {
            nullsBefore.insert(fd);
        }
    }
    std::vector<int> fillers;
    std::unique_ptr<PipeListener> listener;
    std::vector<std::unique_ptr<PipeConnection>> taken;
    std::thread accepting;
    const auto restore = [&] {
        if (listener) {
            listener->close();
        }
        if (accepting.joinable()) {
            accepting.join();
        }
        taken.clear();
        listener.reset();
        for (const int fd : fillers) {
            ::close(fd);
        }
        fillers.clear();
        ::setrlimit(RLIMIT_NOFILE, &previous);
        ::close(first);
        ::close(second);
    };
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } atEnd { restore };
    const auto fill = [&] {
        for (int fd; (fd = ::eventfd(0, EFD_CLOEXEC)) >= 0;) {
            fillers.push_back(fd);
        }
    };
    const rlimit tight { static_cast<rlim_t>(highest + 65), previous.rlim_max };
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    fill();
    // The fewest free descriptors with which a listener can be made: none of them is left for its reserve.
    for (std::size_t freed = 1; !listener && freed <= 16 && freed <= fillers.size(); ++freed) {
        for (std::size_t i = 0; i < freed; ++i) {
            ::close(fillers.back());
            fillers.pop_back();
        }
        auto made = createPipeListener("0");
        if (made) {
            listener = std::move(*made);
        } else {
            fill();
        }
    }
    ASSERT_TRUE(listener) << "no listener could be made with up to 16 free descriptors";
    for (int fd = 0; fd <= highest + 64; ++fd) {
        ASSERT_FALSE(isNull(fd) && !nullsBefore.count(fd)) << "the listener got its reserve: no state to test";
    }
    fill();
    accepting = std::thread([&] {
        for (;;) {
            auto accepted = listener->accept();
            if (accepted && !*accepted) {
                return;
            }
            if (accepted) {
                taken.push_back(std::move(*accepted));
            }
        }
    });
    // One descriptor comes free; two clients arrive.
    ::close(fillers.back());
    fillers.pop_back();
    for (const int client : { first, second }) {
        ASSERT_TRUE(connectToService(client));
        EXPECT_EQ(answerOf(client, std::chrono::seconds(5)), errorLine("service is out of file descriptors"))
            << (client == first ? "first" : "second") << " client";
    }
}

// What another user can take of the service folder: every lock of every kind on every file it can open there,
// and the folder itself. Held by a child that has become that user until it is killed; `report` lists what it
// locked ("locked NAME") and what it could not open ("closed NAME").
struct LockingStranger {
    pid_t pid = -1;
    std::string report;
};

LockingStranger lockEverythingAs(uid_t user, const fs::path &folder)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(user) != 0 || ::setuid(user) != 0) {
            ::_exit(2);
        }
        std::string report;
        std::vector<fs::path> items { folder };
        for (const auto &entry : fs::directory_iterator(folder)) {
            items.push_back(entry.path());
        }
        for (const auto &item : items) {
            const std::string name = item == folder ? "." : item.filename().string();
            bool locked = false;
            for (const int mode : { O_RDWR, O_RDONLY, O_WRONLY }) {
                // One open file for each kind of lock, so that none stands in for another.
                const int whole = ::open(item.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
                if (whole < 0) {
                    continue;
                }
                const short type = mode == O_RDONLY ? F_RDLCK : F_WRLCK;
                struct flock range { };
                range.l_type = type;
                range.l_whence = SEEK_SET;
                locked = ::flock(whole, LOCK_EX | LOCK_NB) == 0 || ::flock(whole, LOCK_SH | LOCK_NB) == 0 || locked;
                const int posix = ::open(item.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
                locked = ::fcntl(posix, F_SETLK, &range) == 0 || locked;
                const int description = ::open(item.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
                locked = ::fcntl(description, F_OFD_SETLK, &range) == 0 || locked;
                const int lease = ::open(item.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
                locked = ::fcntl(lease, F_SETLEASE, type) == 0 || locked;
            }
            report += (locked ? "locked " : "closed ") + name + "\n";
        }
        report += "done\n";
        [[maybe_unused]] const auto written = ::write(out[1], report.data(), report.size());
        for (;;) {
            ::pause();
        }
    }
    ::close(out[1]);
    LockingStranger stranger { pid, {} };
    char buffer[512];
    ssize_t count;
    while (stranger.report.find("done\n") == std::string::npos && (count = ::read(out[0], buffer, sizeof buffer)) > 0) {
        stranger.report.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(out[0]);
    return stranger;
}

TEST_F(ServiceGuaranteesTest, AnotherUsersLocksBlockNoneOfStartStopAndRemove)
{
    ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0);
    ASSERT_EQ(run({ "configure" }, kSettings).exitCode, 0);
    ASSERT_EQ(run({ "admin-stop" }).exitCode, 0);
    const auto locking = lockEverythingAs(kStranger, service);
    stranger = locking.pid;
    ASSERT_NE(locking.report.find("done\n"), std::string::npos) << locking.report;
    // The files that anyone may read are locked by the stranger; the locks the service and its commands take are
    // on files the stranger cannot open at all.
    for (const char *name : { ".", "service.json", "owner", "service.pid" }) {
        EXPECT_NE(locking.report.find(std::string("locked ") + name + "\n"), std::string::npos) << locking.report;
    }
    for (const char *name : { "instance.lock", "commands.lock" }) {
        EXPECT_NE(locking.report.find(std::string("closed ") + name + "\n"), std::string::npos) << locking.report;
    }

    const auto started = run({ "admin-start" });
    EXPECT_EQ(started.out, "");
    ASSERT_EQ(started.exitCode, 0);
    EXPECT_EQ(serviceProcesses().size(), 1u);
    EXPECT_EQ(run({ "status" }).exitCode, 0);
    // A second service is refused for the right reason: one runs.
    const auto second = run({ "run-service" });
    EXPECT_EQ(second.out, errorLine("service is already running"));
    EXPECT_EQ(second.exitCode, 4);
    const auto stopped = run({ "admin-stop" });
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(stopped.exitCode, 0);
    EXPECT_TRUE(serviceProcesses().empty());

    ASSERT_EQ(run({ "admin-start" }).exitCode, 0);
    ASSERT_TRUE(waitFor([&] { return bothOnline(); }));
    const auto removed = run({ "admin-remove" });
    EXPECT_EQ(removed.out, "");
    EXPECT_EQ(removed.exitCode, 0);
    EXPECT_TRUE(serviceProcesses().empty());
    EXPECT_TRUE(liveCoreTrees().empty());
    EXPECT_FALSE(fs::exists(service / "service.json"));
}

TEST_F(ServiceGuaranteesTest, AKilledOrStoppedReaperLeavesNothingOfItsCoreAfterTheStop)
{
    struct Case {
        const char *descendant;
        int signal; // sent to one core's reaper before the stop
    };
    ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0);
    ASSERT_EQ(run({ "configure" }, kSettings).exitCode, 0);
    ASSERT_EQ(run({ "admin-stop" }).exitCode, 0);
    for (const Case &c :
        { Case { "1", SIGKILL }, Case { "escape", SIGKILL }, Case { "1", SIGSTOP }, Case { "escape", SIGSTOP } }) {
        const std::string label
            = std::string(c.descendant) + (c.signal == SIGKILL ? ", reaper killed" : ", reaper stopped");
        fs::remove_all(base / "cores");
        fs::create_directories(base / "cores");
        ::setenv("FAKE_TUNNEL_DESCENDANT", c.descendant, 1);
        ASSERT_EQ(run({ "admin-start" }).exitCode, 0) << label;
        ASSERT_TRUE(waitFor([&] { return bothOnline(); })) << label << ": " << run({ "status" }).out;
        ASSERT_EQ(liveCoreTrees().size(), 4u) << label << ": two cores and a child of each";
        // The reaper of one core: its parent.
        const pid_t core = std::stoi(fs::directory_iterator(base / "cores")->path().stem().string());
        std::istringstream fields(contentOf("/proc/" + std::to_string(core) + "/stat")
                                      .substr(contentOf("/proc/" + std::to_string(core) + "/stat").rfind(')') + 2));
        std::string state;
        pid_t reaper = 0;
        fields >> state >> reaper;
        ASSERT_GT(reaper, 1) << label;
        ASSERT_EQ(::kill(reaper, c.signal), 0) << label;
        if (c.signal == SIGKILL) {
            // The core ends by its parent-death signal; what it started is the service's to end.
            ASSERT_TRUE(waitFor([&] { return !alive(core); })) << label;
        }
        const auto stopped = run({ "admin-stop" });
        EXPECT_EQ(stopped.out, "") << label;
        EXPECT_EQ(stopped.exitCode, 0) << label;
        // Exit 0 means nothing of the service is left: checked at once, without waiting.
        EXPECT_TRUE(serviceProcesses().empty()) << label;
        EXPECT_TRUE(liveCoreTrees().empty()) << label;
        EXPECT_FALSE(alive(reaper)) << label;
    }
}

// State, parent and session of a process, from /proc/<pid>/stat; none once it is gone.
struct ProcessEntry {
    pid_t pid = 0;
    char state = '?';
    pid_t parent = 0;
    pid_t session = 0;
};

std::optional<ProcessEntry> processEntry(pid_t pid)
{
    const auto stat = contentOf("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat.substr(close + 2));
    ProcessEntry process { pid };
    pid_t group = 0;
    fields >> process.state >> process.parent >> group >> process.session;
    return process;
}

std::vector<ProcessEntry> processTable()
{
    std::vector<ProcessEntry> table;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos) {
            if (const auto process = processEntry(std::stoi(name))) {
                table.push_back(*process);
            }
        }
    }
    return table;
}

// The children of a single-threaded process, zombies among them.
std::vector<pid_t> childrenOf(pid_t pid)
{
    std::istringstream list(contentOf("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    std::vector<pid_t> children;
    for (pid_t child = 0; list >> child;) {
        children.push_back(child);
    }
    return children;
}

TEST_F(ServiceGuaranteesTest, AReaperReapsWhatItsCoresTreeOrphansAtOnce)
{
    ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0);
    ASSERT_EQ(run({ "configure" }, kSettings).exitCode, 0);
    ASSERT_EQ(run({ "admin-stop" }).exitCode, 0);
    fs::remove_all(base / "cores");
    fs::create_directories(base / "cores");
    // Each core's helper leaves the core's session and then forks and exits every millisecond: its reaper inherits
    // a process a millisecond, which stays a zombie until the reaper reaps it.
    ::setenv("FAKE_TUNNEL_DESCENDANT", "orphans", 1);
    ASSERT_EQ(run({ "admin-start" }).exitCode, 0);
    ASSERT_TRUE(waitFor([&] { return bothOnline(); })) << run({ "status" }).out;
    std::set<pid_t> reapers;
    std::set<pid_t> sessions; // the helpers' own sessions, which every process of the loops keeps
    for (const auto &entry : fs::directory_iterator(base / "cores")) {
        const pid_t core = std::stoi(entry.path().stem().string());
        const auto record = nlohmann::json::parse(contentOf(entry.path()), nullptr, false);
        ASSERT_TRUE(record.is_object() && record.contains("descendant")) << entry.path();
        sessions.insert(record["descendant"].get<pid_t>());
        for (const ProcessEntry &process : processTable()) {
            if (process.pid == core) {
                reapers.insert(process.parent);
            }
        }
    }
    ASSERT_EQ(reapers.size(), 2u);
    ASSERT_EQ(sessions.size(), 2u);

    std::size_t mostZombies = 0;
    std::set<pid_t> hops; // the loops' processes seen running: the loops ran all along
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    // Ends as soon as the bound is passed: left unreaped, the zombies take a thousand process ids a second.
    while (std::chrono::steady_clock::now() < until && mostZombies < 100) {
        std::size_t zombies = 0;
        for (const pid_t reaper : reapers) {
            for (const pid_t child : childrenOf(reaper)) {
                const auto process = processEntry(child);
                if (process && process->state == 'Z') {
                    ++zombies;
                } else if (process && sessions.count(process->session)) {
                    hops.insert(child);
                }
            }
        }
        mostZombies = std::max(mostZombies, zombies);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(mostZombies, 100u);
    if (mostZombies < 100) {
        EXPECT_GT(hops.size(), 20u) << "the loops did not run";
    }

    const auto stopped = run({ "admin-stop" });
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(stopped.exitCode, 0);
    // Exit 0 means nothing of the service is left: checked at once, without waiting.
    EXPECT_TRUE(runServiceProcesses().empty()) << "the service or a reaper still runs";
    EXPECT_TRUE(liveCoreTrees().empty());
    for (const ProcessEntry &process : processTable()) {
        EXPECT_FALSE(process.state != 'Z' && sessions.count(process.session))
            << process.pid << " of a helper's loop still runs";
    }
}

TEST_F(ServiceGuaranteesTest, ARemovalAndAStartAtOnceLeaveARecordedServiceOrNothing)
{
    int running = 0;
    int removed = 0;
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0) << "round " << round;
        // Half the rounds start from a stopped service, half from a running one.
        if (round % 2 == 0) {
            ASSERT_EQ(run({ "admin-stop" }).exitCode, 0) << "round " << round;
        }
        // Which of the two is forked first changes from round to round too.
        int barrier = -1;
        auto both = round % 4 < 2 ? prepare({ { "admin-remove" }, { "admin-start" } }, barrier)
                                  : prepare({ { "admin-start" }, { "admin-remove" } }, barrier);
        ::close(barrier);
        for (const auto &command : both) {
            EXPECT_EQ(drain(command.output), "") << "round " << round;
            EXPECT_EQ(exitCodeOf(command.pid), 0) << "round " << round;
        }
        const bool recorded = fs::exists(service / "service.json");
        const auto services = serviceProcesses();
        if (!services.empty()) {
            EXPECT_TRUE(recorded) << "round " << round << ": a service runs without a record";
            EXPECT_EQ(services.size(), 1u) << "round " << round;
            EXPECT_EQ(run({ "status" }).exitCode, 0) << "round " << round;
            ++running;
        } else {
            EXPECT_FALSE(recorded) << "round " << round << ": recorded but not running";
            ++removed;
        }
        ASSERT_EQ(run({ "admin-remove" }).exitCode, 0) << "round " << round;
        ASSERT_TRUE(serviceProcesses().empty()) << "round " << round;
    }
    std::printf("removal and start at once: %d rounds left a recorded running service, %d nothing\n", running, removed);
}

TEST_F(ServiceGuaranteesTest, ALockFileDeletedOrReplacedWhileRunningDoesNotHideTheService)
{
    struct Case {
        const char *what;
        std::function<void()> tamper;
        const char *command;
        bool identifiable; // the published identity still names the service
    };
    const auto lockFile = service / "instance.lock";
    const std::vector<Case> cases {
        { "deleted", [&] { fs::remove(lockFile); }, "admin-stop", true },
        { "replaced",
            [&] {
                fs::remove(lockFile);
                std::ofstream(lockFile) << "";
                ::chmod(lockFile.c_str(), 0600);
            },
            "admin-remove", true },
        { "deleted with the identity",
            [&] {
                fs::remove(lockFile);
                fs::remove(service / "service.pid");
            },
            "admin-stop", false },
    };
    for (const Case &c : cases) {
        ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0) << c.what;
        ASSERT_EQ(run({ "configure" }, kSettings).exitCode, 0) << c.what;
        ASSERT_TRUE(waitFor([&] { return bothOnline(); })) << c.what;
        const pid_t servicePid = lockedPid();
        c.tamper();
        if (c.identifiable) {
            // The service still runs and is found: a second one started by hand gives way, and a start starts
            // no second one.
            const auto second = run({ "run-service" });
            EXPECT_EQ(second.out, errorLine("service is already running")) << c.what;
            EXPECT_EQ(second.exitCode, 4) << c.what;
            EXPECT_EQ(run({ "admin-start" }).exitCode, 0) << c.what;
            EXPECT_EQ(serviceProcesses(), std::set<pid_t> { servicePid }) << c.what;
        }
        const auto stopped = run({ c.command });
        if (c.identifiable) {
            EXPECT_EQ(stopped.out, "") << c.what;
            EXPECT_EQ(stopped.exitCode, 0) << c.what;
            EXPECT_TRUE(serviceProcesses().empty()) << c.what;
            EXPECT_TRUE(liveCoreTrees().empty()) << c.what;
        } else {
            // Nothing names the service any more, but its socket's server is there: no success is reported.
            EXPECT_EQ(stopped.exitCode, 1) << c.what;
            EXPECT_NE(stopped.out.find("service did not stop"), std::string::npos) << stopped.out;
            EXPECT_NE(stopped.out.find(std::to_string(servicePid)), std::string::npos) << stopped.out;
            EXPECT_EQ(serviceProcesses(), std::set<pid_t> { servicePid }) << c.what;
            ::kill(servicePid, SIGTERM);
            EXPECT_TRUE(waitFor([&] { return serviceProcesses().empty() && liveCoreTrees().empty(); })) << c.what;
        }
        run({ "admin-remove" });
    }
}

TEST_F(ServiceGuaranteesTest, OnlyARootProcessHoldingTheLockIsTakenForTheService)
{
    ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0);
    ASSERT_EQ(run({ "admin-stop" }).exitCode, 0);
    // Processes of the installed program itself, each waiting for its standard input: one of another user, one of
    // root's that holds no lock. Each is named by the published identity with its real start time.
    for (const uid_t user : { kStranger, uid_t { 0 } }) {
        int input[2];
        ASSERT_EQ(::pipe(input), 0);
        const pid_t waiting = ::fork();
        if (waiting == 0) {
            ::dup2(input[0], 0);
            ::close(input[0]);
            ::close(input[1]);
            const int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, 1);
            if (user != 0 && (::setgid(user) != 0 || ::setuid(user) != 0)) {
                ::_exit(2);
            }
            ::execl(program.c_str(), program.c_str(), "configure", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        ASSERT_TRUE(waitFor([&] {
            std::error_code error;
            return fs::read_symlink("/proc/" + std::to_string(waiting) + "/exe", error) == program;
        }));
        writeLockIdentity(waiting, startTimeOf(waiting));

        EXPECT_EQ(run({ "admin-stop" }).exitCode, 0) << user << ": no service runs";
        EXPECT_TRUE(alive(waiting)) << user << ": it was signalled";
        const auto started = run({ "admin-start" });
        EXPECT_EQ(started.out, "") << user;
        EXPECT_EQ(started.exitCode, 0) << user;
        EXPECT_EQ(serviceProcesses().size(), 1u) << user << ": the real service was started";
        EXPECT_NE(lockedPid(), waiting) << user;
        EXPECT_EQ(run({ "admin-stop" }).exitCode, 0) << user;
        EXPECT_TRUE(alive(waiting)) << user;
        ::close(input[1]);
        ::kill(waiting, SIGKILL);
        ::waitpid(waiting, nullptr, 0);
    }
}

TEST_F(ServiceGuaranteesTest, AnOpenFileLimitBelowWhatIsOpenIsSaidAtStart)
{
    ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0);
    ASSERT_EQ(run({ "admin-stop" }).exitCode, 0);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t started = ::fork();
    if (started == 0) {
        ::dup2(out[1], 1);
        // Thirteen descriptors open (ten of them above the limit), a limit of twelve: room for the loader, not
        // for a service.
        for (int fd = 40; fd < 50; ++fd) {
            ::dup2(0, fd);
        }
        const rlimit tight { 12, 12 };
        ::setrlimit(RLIMIT_NOFILE, &tight);
        ::execl(program.c_str(), program.c_str(), "run-service", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    const auto said = drain(out[0]);
    EXPECT_EQ(exitCodeOf(started), 5);
    EXPECT_NE(said.find("the limit on open files (12)"), std::string::npos) << said;
    EXPECT_TRUE(serviceProcesses().empty());
    EXPECT_EQ(run({ "admin-start" }).exitCode, 0) << "with a usable limit it starts";
}

} // namespace
} // namespace vesk::sharing::guarantees_test
