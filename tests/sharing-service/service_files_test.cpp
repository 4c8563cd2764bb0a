// The root service's own files against another local user (uid 65534): the program installed in a private
// root-owned folder, everything run as root under umask 000, the attacker's steps taken by a child that has
// become that user.
#include "test_process.h"

#include "sharing-service/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

namespace vesk::sharing::files_test {
namespace {

namespace fs = std::filesystem;
using testing::runProgram;

constexpr uid_t kAttacker = 65534;
const std::string kDecoy = "root:$6$decoy$not-a-real-hash:19000:0:99999:7:::\n";

std::string errorLine(const std::string &text)
{
    return "{\"error\":\"" + text + "\"}\n";
}

const std::string kSettings
    = R"({"deviceId":"dev-1","enabled":true,"allowLan":false,"lanNetworks":"","servers":["srv-a"],"tunnels":[)"
      R"({"id":"srv-a","host":"vps.example.com","port":443,"uuid":"3f1c2a9e-5b7d-4e21-9a0c-7d5e3b1f2a6c",)"
      R"("probeUuid":"9b2e4d6f-1a3c-5e7b-8d9f-0a1b2c3d4e5f","publicKey":"Zx8Kp2mN4qR6sT8vW0yA2cE4gI6kM8oQ0sU2wY4aC6e",)"
      R"("shortId":"6ba85179","sni":"www.example.com","healthDomain":"dev-1.health.vesk.invalid"}]})";

struct Item {
    uid_t owner = 0;
    mode_t mode = 0;
};

Item itemOf(const fs::path &path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0) {
        return { static_cast<uid_t>(-1), 0 };
    }
    return { info.st_uid, static_cast<mode_t>(info.st_mode & 07777) };
}

std::string contentOf(const fs::path &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// A process is gone once it no longer exists or is only left to be reaped.
bool processGone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return !std::getline(stat, line) || line.find(") Z") != std::string::npos;
}

// Runs `step` in a child that has become the attacker; true when it reports success.
bool asAttacker(const std::function<bool()> &step)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(kAttacker) != 0 || ::setuid(kAttacker) != 0) {
            ::_exit(2);
        }
        ::_exit(step() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ServiceFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the service's files are root's: run as root";
        }
        // A fresh folder in a root-owned place that every user may pass through, wherever the sources are.
        std::random_device random;
        base = fs::path("/var/lib")
            / ("vesk-sharing-files-test-" + std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000));
        fs::remove_all(base);
        fs::create_directories(base / "bin");
        ::chmod(base.c_str(), 0755);
        ::chmod((base / "bin").c_str(), 0755);
        program = base / "bin" / "vesk-sharing-service";
        fs::copy_file(SHARING_SERVICE_PROGRAM, program);
        fs::copy_file(FAKE_TUNNEL_HELPER, base / "bin" / "vesk-share");
        service = base / "service";
        decoy = base / "shadow";
        std::ofstream(decoy) << kDecoy;
        ::chmod(decoy.c_str(), 0640);
        ::setenv("VESK_SHARING_ROOT", service.c_str(), 1);
        ::setenv("VESK_SHARE_PATH", (base / "bin" / "vesk-share").c_str(), 1);
        ::setenv("VESK_SHARING_FAKE_NETWORK", (base / "no-network.json").c_str(), 1);
        previousUmask = ::umask(0);
    }

    void TearDown() override
    {
        if (base.empty()) {
            return;
        }
        ::umask(previousUmask);
        run({ "admin-remove" });
        for (const char *name : { "VESK_SHARING_ROOT", "VESK_SHARE_PATH", "VESK_SHARING_FAKE_NETWORK" }) {
            ::unsetenv(name);
        }
        fs::remove_all(base);
    }

    testing::ProgramRun run(const std::vector<std::string> &arguments, const std::string &input = {}, int asUser = -1)
    {
        return runProgram(program.string(), arguments, input, asUser);
    }

    Snapshot status()
    {
        const auto result = run({ "status" });
        auto value = nlohmann::ordered_json::parse(result.out, nullptr, false);
        auto snapshot = value.is_discarded() ? Result<Snapshot>(Error { result.out }) : snapshotFromJson(value);
        return snapshot ? *snapshot : Snapshot {};
    }

    // The process that the service's published identity names.
    std::optional<long long> lockedPid()
    {
        std::istringstream fields(contentOf(service / "service.pid"));
        long long pid = 0;
        if (!(fields >> pid) || pid <= 0) {
            return std::nullopt;
        }
        return pid;
    }

    // What an installation left by an older version looked like: every folder open to all.
    void openFoldersToAll()
    {
        ::chmod(service.c_str(), 0777);
        ::chmod((service / "state").c_str(), 0777);
    }

    void expectDecoyUntouched()
    {
        EXPECT_EQ(contentOf(decoy), kDecoy);
        EXPECT_EQ(itemOf(decoy).mode, 0640u);
        EXPECT_EQ(itemOf(decoy).owner, 0u);
    }

    void restart()
    {
        ASSERT_EQ(run({ "admin-stop" }).exitCode, 0);
        ASSERT_EQ(run({ "admin-start" }).exitCode, 0);
    }

    fs::path base;
    fs::path program;
    fs::path service;
    fs::path decoy;
    mode_t previousUmask = 022;
};

TEST_F(ServiceFilesTest, InstalledFolderIsRootsAloneWhateverTheUmask)
{
    ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0);
    EXPECT_EQ(itemOf(service).owner, 0u);
    EXPECT_EQ(itemOf(service).mode, 0755u);
    EXPECT_EQ(itemOf(service / "state").mode, 0700u);
    EXPECT_EQ(itemOf(service / "service.json").mode, 0644u);
    EXPECT_EQ(itemOf(service / "owner").mode, 0644u);
    EXPECT_FALSE(asAttacker([&] { return std::ofstream(service / "planted").good(); }));
    ASSERT_EQ(run({ "configure" }, kSettings).exitCode, 0);
    EXPECT_EQ(itemOf(service / "state" / "settings").mode, 0600u);

    // Found wider (an older installation), the folders are tightened by root's next run.
    openFoldersToAll();
    EXPECT_EQ(run({ "admin-start" }).exitCode, 0);
    EXPECT_EQ(itemOf(service).mode, 0755u);

    // Another user may neither stop nor remove it, and is told so.
    for (const char *command : { "admin-stop", "admin-remove" }) {
        const auto refused = run({ command }, "", kAttacker);
        EXPECT_EQ(refused.exitCode, 1) << command;
        EXPECT_TRUE(nlohmann::json::parse(refused.out, nullptr, false).contains("error")) << refused.out;
    }
    EXPECT_EQ(status().installed, true) << "still running";
}

TEST_F(ServiceFilesTest, PlantedLinksAreNeverFollowed)
{
    ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0);
    openFoldersToAll();
    ASSERT_TRUE(asAttacker([&] {
        return ::symlink(decoy.c_str(), (service / "service.json.tmp").c_str()) == 0
            && ::symlink(decoy.c_str(), (service / "state" / "settings.tmp").c_str()) == 0;
    }));
    // The settings are saved and the record rewritten (the service's process is cleared from it at the stop).
    ASSERT_EQ(run({ "configure" }, kSettings).exitCode, 0);
    ASSERT_EQ(run({ "admin-stop" }).exitCode, 0);
    expectDecoyUntouched();
    EXPECT_NE(contentOf(service / "service.json").find("run-service"), std::string::npos);
    EXPECT_EQ(contentOf(service / "state" / "settings").rfind("{\"deviceId\":\"dev-1\"", 0), 0u);

    // A settings link to a file that holds valid settings: not read, so not applied.
    std::ofstream(decoy, std::ios::trunc) << R"({"deviceId":"dev-9","enabled":false})";
    const std::string decoySettings = contentOf(decoy);
    openFoldersToAll();
    ASSERT_TRUE(asAttacker([&] {
        return ::unlink((service / "state" / "settings").c_str()) == 0
            && ::symlink(decoy.c_str(), (service / "state" / "settings").c_str()) == 0;
    }));
    ASSERT_EQ(run({ "admin-start" }).exitCode, 0);
    const auto snapshot = status();
    EXPECT_FALSE(snapshot.configured);
    EXPECT_EQ(snapshot.error, "Cannot read stored sharing settings");
    EXPECT_EQ(contentOf(decoy), decoySettings);
}

TEST_F(ServiceFilesTest, SettingsOthersCouldChangeAreNotApplied)
{
    ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0);
    ASSERT_EQ(run({ "configure" }, kSettings).exitCode, 0);
    const auto settings = service / "state" / "settings";
    struct Case {
        const char *what;
        uid_t owner;
        mode_t mode;
        bool applied;
    };
    for (const Case &c : { Case { "root's, 0600", 0, 0600, true }, Case { "another user's", kAttacker, 0600, false },
             Case { "open to all", 0, 0666, false } }) {
        ASSERT_EQ(run({ "admin-stop" }).exitCode, 0);
        // Another LAN than the one configured: what a rewritten file would carry.
        auto rewritten = nlohmann::json::parse(kSettings);
        rewritten["allowLan"] = true;
        rewritten["lanNetworks"] = "10.0.0.0/8";
        std::ofstream(settings, std::ios::trunc) << rewritten.dump();
        ASSERT_EQ(::chown(settings.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(settings.c_str(), c.mode), 0);
        ASSERT_EQ(run({ "admin-start" }).exitCode, 0);
        const auto snapshot = status();
        EXPECT_EQ(snapshot.configured, c.applied) << c.what;
        EXPECT_EQ(snapshot.lanNetworks, c.applied ? "10.0.0.0/8" : "") << c.what;
        EXPECT_EQ(snapshot.error == "Cannot read stored sharing settings", !c.applied) << c.what;
    }
}

TEST_F(ServiceFilesTest, OwnerFileDecidesOnlyWhenRootWroteIt)
{
    ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0);
    ASSERT_EQ(run({ "admin-stop" }).exitCode, 0);
    const auto owner = service / "owner";

    // Written by root with a line break after the number: still the owner.
    std::ofstream(owner, std::ios::trunc) << "0\n";
    ASSERT_EQ(run({ "admin-start" }).exitCode, 0);
    EXPECT_EQ(run({ "status" }).exitCode, 0);
    ASSERT_EQ(run({ "admin-stop" }).exitCode, 0);

    // Rewritten by another user while the folder was open: the service does not start on it, and the socket is
    // never that user's.
    openFoldersToAll();
    ASSERT_TRUE(asAttacker([&] {
        ::unlink(owner.c_str());
        std::ofstream(owner) << "65534";
        return itemOf(owner).owner == kAttacker;
    }));
    const pid_t foreground = ::fork();
    if (foreground == 0) {
        ::execl(program.c_str(), program.c_str(), "run-service", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int exitStatus = 0;
    pid_t ended = 0;
    for (int i = 0; i < 100 && ended == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ended = ::waitpid(foreground, &exitStatus, WNOHANG);
    }
    if (ended == 0) {
        ::kill(foreground, SIGKILL);
        ::waitpid(foreground, nullptr, 0);
        ADD_FAILURE() << "the service started on an owner file another user wrote";
    }
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 2) << exitStatus;
    EXPECT_NE(itemOf(service / "VeskNetworkSharing.v1.sock").owner, kAttacker);
    EXPECT_EQ(run({ "status" }, "", kAttacker).exitCode, 1);
}

TEST_F(ServiceFilesTest, UnreadableServiceRecordIsRefusedAndRepairedByInstallOrRemove)
{
    ASSERT_EQ(run({ "admin-install", "0" }).exitCode, 0);
    ASSERT_EQ(run({ "configure" }, kSettings).exitCode, 0);
    const auto servicePid = lockedPid();
    ASSERT_TRUE(servicePid);
    const auto record = contentOf(service / "service.json");
    auto withoutCommandLine = nlohmann::json::parse(record);
    withoutCommandLine.erase("commandLine");
    struct Case {
        const char *what;
        std::string content;
    };
    for (const Case &c : { Case { "cut", record.substr(0, record.size() / 2) }, Case { "an empty object", "{}" },
             Case { "no command line", withoutCommandLine.dump() } }) {
        std::ofstream(service / "service.json", std::ios::trunc) << c.content;
        for (const char *command : { "admin-stop", "admin-start", "admin-stop-owned" }) {
            const auto refused = run({ command });
            EXPECT_EQ(refused.out, errorLine("invalid service record")) << c.what << " " << command;
            EXPECT_EQ(refused.exitCode, 1) << c.what << " " << command;
        }
        EXPECT_TRUE(fs::exists(service / "state" / "settings")) << c.what;

        const auto logBefore = contentOf(service / "service.log");
        const auto repaired = run({ "admin-install", "0" });
        EXPECT_EQ(repaired.out, "") << c.what;
        ASSERT_EQ(repaired.exitCode, 0) << c.what;
        EXPECT_EQ(contentOf(service / "service.json"), record) << c.what;
        const auto logAfter = contentOf(service / "service.log");
        EXPECT_NE(logAfter.find("replaced a service record that could not be read", logBefore.size()),
            std::string::npos)
            << c.what << ": " << logAfter;
        // The running service was this installation's: it keeps running with the stored settings.
        EXPECT_EQ(lockedPid(), servicePid) << c.what;
        EXPECT_EQ(status().deviceId, "dev-1") << c.what;
    }

    // Removal does not stop at such a record either: the service it names by its lock is stopped and removed.
    std::ofstream(service / "service.json", std::ios::trunc) << "{}";
    const auto removed = run({ "admin-remove" });
    EXPECT_EQ(removed.out, "");
    EXPECT_EQ(removed.exitCode, 0);
    EXPECT_TRUE(processGone(static_cast<pid_t>(*servicePid)));
    EXPECT_FALSE(fs::exists(service / "service.json"));
    EXPECT_FALSE(fs::exists(service / "state"));
    EXPECT_NE(contentOf(service / "service.log").find("admin-remove: removing a service whose record could not be read"),
        std::string::npos);
}

} // namespace
} // namespace vesk::sharing::files_test
