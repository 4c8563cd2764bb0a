// The Linux stand-in of the service's platform: a service record in a file (start = spawn "run-service"), the
// owner in a file, the settings in a root-only 0600 file, procfs/netlink for the physical network.
#include "sharing-service/linux/linux_paths.h"
#include "sharing-service/platform.h"
#include "sharing-service/service_instance.h"

#include "runner/native/linux/linux_network.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace vesk::sharing {

namespace fs = std::filesystem;
using namespace linux_impl;

namespace {

constexpr std::uintmax_t kMaxStoredBytes = 262144;

std::optional<std::string> environment(const char *name)
{
    const char *value = std::getenv(name);
    if (!value || !*value) {
        return std::nullopt;
    }
    return std::string(value);
}

Result<std::string> readFile(const fs::path &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return systemError(errno);
    }
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// Written whole under a temporary name and renamed, so a reader never sees half a file.
Status writeFile(const fs::path &path, const std::string &content, mode_t mode)
{
    const auto temporary = path.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return systemError(errno);
    }
    ::fchmod(fd, mode);
    std::size_t written = 0;
    while (written < content.size()) {
        const auto count = ::write(fd, content.data() + written, content.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return systemError(error);
        }
        written += static_cast<std::size_t>(count);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return systemError(error);
    }
    return std::nullopt;
}

Result<nlohmann::json> readRecord()
{
    auto text = readFile(serviceRecordPath());
    if (!text) {
        return text.error();
    }
    auto record = nlohmann::json::parse(*text, nullptr, false);
    if (!record.is_object()) {
        return Error { "invalid service record" };
    }
    return record;
}

std::optional<pid_t> recordedPid(const nlohmann::json &record)
{
    if (!record.contains("pid") || !record["pid"].is_number_integer()) {
        return std::nullopt;
    }
    return static_cast<pid_t>(record["pid"].get<long long>());
}

// The recorded service process still runs "run-service" (a reused id would run something else).
bool serviceRunning(const nlohmann::json &record)
{
    const auto pid = recordedPid(record);
    if (!pid || *pid <= 0 || ::kill(*pid, 0) != 0) {
        return false;
    }
    auto commandLine = readFile("/proc/" + std::to_string(*pid) + "/cmdline");
    return commandLine && commandLine->find(std::string("run-service")) != std::string::npos;
}

bool validOwner(const std::string &owner)
{
    return !owner.empty() && owner.size() <= 10 && std::all_of(owner.begin(), owner.end(), ::isdigit);
}

// Starts "<program> run-service" detached, as the service manager would, and waits until it runs.
Status startService(const nlohmann::json &record)
{
    const auto commandLine = record.value("commandLine", nlohmann::json::array());
    if (!commandLine.is_array() || commandLine.empty() || !commandLine[0].is_string()) {
        return fail("invalid service record");
    }
    const std::string program = commandLine[0].get<std::string>();
    const pid_t child = ::fork();
    if (child < 0) {
        return systemError(errno);
    }
    if (child == 0) {
        ::setsid();
        if (::fork() != 0) {
            ::_exit(0);
        }
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        ::execl(program.c_str(), program.c_str(), "run-service", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) { }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto current = readRecord(); current && serviceRunning(*current)) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("service did not start");
}

Status stopService(const nlohmann::json &record)
{
    if (!serviceRunning(record)) {
        return std::nullopt;
    }
    ::kill(*recordedPid(record), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        auto current = readRecord();
        if (!current || !serviceRunning(*current)) {
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail("service did not stop");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// Sets or clears the running process in the service record (the service manager's knowledge of its process).
void recordProcess(std::optional<pid_t> pid)
{
    auto record = readRecord();
    if (!record) {
        return;
    }
    if (pid) {
        (*record)["pid"] = *pid;
    } else {
        record->erase("pid");
    }
    writeFile(serviceRecordPath(), record->dump(), 0644);
}

// An item that only root can change: it exists, is no symbolic link, belongs to root and is not writable by its
// group or others.
bool trustedItem(const fs::path &path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) {
        return false;
    }
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

namespace linux_impl {

fs::path root()
{
    return fs::path(environment("VESK_SHARING_ROOT").value_or("/var/lib/vesk-sharing-service"));
}

} // namespace linux_impl

Result<std::string> ownerSid()
{
    auto owner = readFile(ownerPath());
    if (!owner) {
        return owner.error();
    }
    return *owner;
}

Result<std::string> currentOwner()
{
    return std::to_string(::getuid());
}

Result<bool> serviceInstalled()
{
    std::error_code error;
    const bool exists = fs::exists(serviceRecordPath(), error);
    if (error) {
        return Error { error.message() };
    }
    return exists;
}

Status saveSettings(const Settings &settings)
{
    std::error_code error;
    if (!fs::is_directory(stateFolder(), error)) {
        return Error { "state folder missing" };
    }
    return writeFile(settingsPath(), compactJson(settings.toJson()), 0600);
}

Result<std::optional<Settings>> loadSettings()
{
    std::error_code error;
    if (!fs::is_directory(stateFolder(), error)) {
        return Error { "state folder missing" };
    }
    const auto size = fs::file_size(settingsPath(), error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory) {
            return std::optional<Settings>();
        }
        return Error { error.message() };
    }
    if (size == 0 || size > kMaxStoredBytes) {
        return Error { "invalid stored state" };
    }
    auto text = readFile(settingsPath());
    if (!text) {
        return text.error();
    }
    auto value = Json::parse(*text, nullptr, false);
    if (value.is_discarded()) {
        return Error { "invalid stored state" };
    }
    auto settings = settingsFromJson(value, KeyPolicy::Lenient);
    if (!settings) {
        return settings.error();
    }
    return std::optional<Settings>(std::move(*settings));
}

Result<std::string> ownExecutablePath()
{
    std::error_code error;
    const auto path = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return Error { error.message() };
    }
    return path.string();
}

std::string corePath()
{
    if (auto configured = environment("VESK_SHARE_PATH")) {
        return *configured;
    }
    auto own = ownExecutablePath();
    return (fs::path(own ? *own : std::string()).parent_path() / "vesk-share").string();
}

std::chrono::milliseconds engineInterval()
{
    if (auto configured = environment("VESK_SHARING_CYCLE_MS")) {
        const long value = std::strtol(configured->c_str(), nullptr, 10);
        if (value > 0) {
            return std::chrono::milliseconds(value);
        }
    }
    return kEngineInterval;
}

Result<Network> physicalNetwork()
{
    // Development stand-in: a JSON file {"name","signature","ipv4","ipv6"} chosen by VESK_SHARING_FAKE_NETWORK; a
    // missing file is a lost network.
    if (auto fake = environment("VESK_SHARING_FAKE_NETWORK")) {
        auto text = readFile(*fake);
        const auto value = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
        if (!value.is_object()) {
            return Error { "no physical network" };
        }
        return Network { value.value("name", ""), value.value("signature", ""), value.value("ipv4", false),
            value.value("ipv6", false) };
    }
    const auto network = runner::native::linux_impl::readLinuxPhysicalNetwork();
    if (!network || network->name.empty()) {
        return Error { "no physical network" };
    }
    return Network { network->name, network->signature, network->ipv4, network->ipv6 };
}

Status secureInstallPath(const std::string &program)
{
    const fs::path programPath(program);
    if (!programPath.is_absolute()) {
        return fail("ADMIN_INSTALL_REQUIRED");
    }
    for (const fs::path &file : { programPath, fs::path(corePath()) }) {
        for (fs::path item = file;; item = item.parent_path()) {
            if (!trustedItem(item)) {
                return fail("ADMIN_INSTALL_REQUIRED");
            }
            if (item == item.root_path()) {
                break;
            }
        }
    }
    return std::nullopt;
}

Status installService(const std::string &owner)
{
    if (!validOwner(owner)) {
        return fail("invalid owner");
    }
    auto program = ownExecutablePath();
    if (!program) {
        return program.error();
    }
    if (auto unsafe = secureInstallPath(*program)) {
        return unsafe;
    }
    auto installed = serviceInstalled();
    if (!installed) {
        return installed.error();
    }
    if (*installed) {
        auto stored = ownerSid();
        if (!stored || *stored != owner) {
            return fail("service belongs to another Windows account");
        }
        auto record = readRecord();
        if (!record) {
            return record.error();
        }
        return serviceRunning(*record) ? std::nullopt : startService(*record);
    }
    std::error_code error;
    fs::create_directories(root(), error);
    if (error) {
        return Error { error.message() };
    }
    if (auto failed = writeFile(ownerPath(), owner, 0644)) {
        return failed;
    }
    fs::create_directories(stateFolder(), error);
    if (error || ::chmod(stateFolder().c_str(), 0700) != 0) {
        return Error { error ? error.message() : std::strerror(errno) };
    }
    fs::remove(settingsPath(), error);
    const nlohmann::json record { { "name", kServiceName }, { "displayName", "Vesk Network Sharing" },
        { "description", "Restores authorized Vesk sharing tunnels before sign-in." },
        { "commandLine", { *program, "run-service" } } };
    if (auto failed = writeFile(serviceRecordPath(), record.dump(), 0644)) {
        return failed;
    }
    if (auto failed = startService(record)) {
        fs::remove(serviceRecordPath(), error);
        return failed;
    }
    return std::nullopt;
}

Status controlService(const std::string &requested)
{
    std::string action = requested;
    const bool owned = action.size() > 6 && action.ends_with("-owned");
    if (owned) {
        action.resize(action.size() - 6);
    }
    auto installed = serviceInstalled();
    if (!installed) {
        return installed.error();
    }
    if (!*installed) {
        return std::nullopt;
    }
    auto record = readRecord();
    if (!record) {
        return std::nullopt; // removed meanwhile
    }
    auto program = ownExecutablePath();
    if (!program) {
        return program.error();
    }
    const auto commandLine = record->value("commandLine", nlohmann::json::array());
    const std::string configured = commandLine.is_array() && !commandLine.empty() && commandLine[0].is_string()
        ? commandLine[0].get<std::string>()
        : std::string();
    if (fs::path(configured).lexically_normal() != fs::path(*program).lexically_normal()) {
        return owned ? std::nullopt : fail("service belongs to another Vesk installation");
    }
    if (action == "start") {
        return serviceRunning(*record) ? std::nullopt : startService(*record);
    }
    if (auto failed = stopService(*record)) {
        return failed;
    }
    if (action == "remove") {
        std::error_code ignored;
        fs::remove(serviceRecordPath(), ignored);
        fs::remove_all(stateFolder(), ignored);
        fs::remove(ownerPath(), ignored);
    }
    return std::nullopt;
}

Status elevate(const std::string &command)
{
    auto owner = currentOwner();
    if (!owner) {
        return owner.error();
    }
    auto program = ownExecutablePath();
    if (!program) {
        return program.error();
    }
    if (command == "install") {
        if (auto unsafe = secureInstallPath(*program)) {
            return unsafe;
        }
    }
    if (::geteuid() == 0) {
        return command == "install" ? installService(*owner) : controlService("remove");
    }
    // The elevation prompt of this platform; its own output is not read, only its exit code.
    const std::string admin = "admin-" + command;
    const pid_t child = ::fork();
    if (child < 0) {
        return systemError(errno);
    }
    if (child == 0) {
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        ::execlp("pkexec", "pkexec", program->c_str(), admin.c_str(), owner->c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail("service setup was cancelled or failed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail("service setup was cancelled or failed");
    }
    return std::nullopt;
}

int runService()
{
    // Stop requests arrive as SIGTERM (the stand-in service manager) or SIGINT (a terminal); they are taken by
    // sigwait below, so every thread started later must have them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    int exitCode = 0;
    {
        ServiceInstance instance;
        if (const auto failed = instance.start()) {
            return *failed;
        }
        recordProcess(::getpid());
        int received = 0;
        ::sigwait(&stopSignals, &received);
        instance.stop();
    }
    recordProcess(std::nullopt);
    return exitCode;
}

} // namespace vesk::sharing
