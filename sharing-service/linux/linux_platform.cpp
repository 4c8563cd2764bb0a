// The Linux stand-in of the service's platform: a service record in a file (start = spawn "run-service"), the
// owner in a file, the settings in a root-only 0600 file, procfs/netlink for the physical network.
#include "sharing-service/linux/linux_files.h"
#include "sharing-service/linux/linux_paths.h"
#include "sharing-service/platform.h"
#include "sharing-service/service_instance.h"

#include "runner/native/linux/linux_network.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

constexpr std::size_t kMaxStoredBytes = 262144;
constexpr std::size_t kMaxRecordBytes = 65536;
constexpr const char *kRecordName = "service.json";
constexpr const char *kOwnerName = "owner";
constexpr const char *kStateName = "state";
constexpr const char *kSettingsName = "settings";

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

// Root's own runs (install, control, the service) set the folders' modes back; other runs only check them.
FolderUse tightening()
{
    return ::geteuid() == 0 ? FolderUse::Tighten : FolderUse::Check;
}

// nullopt: no record (removed meanwhile); an error: a record that cannot be read or trusted.
Result<std::optional<nlohmann::json>> readRecordIn(const Folder &folder)
{
    auto read = readTrusted(folder, kRecordName, S_IWGRP | S_IWOTH, kMaxRecordBytes, "invalid service record");
    if (!read) {
        return read.error();
    }
    if (read->missing) {
        return std::optional<nlohmann::json>();
    }
    auto record = nlohmann::json::parse(read->content, nullptr, false);
    if (!record.is_object()) {
        return Error { "invalid service record" };
    }
    return std::optional<nlohmann::json>(std::move(record));
}

Result<std::optional<nlohmann::json>> readRecord()
{
    auto folder = serviceFolder();
    if (!folder) {
        return folder.error();
    }
    return readRecordIn(*folder);
}

Status writeRecord(const nlohmann::json &record)
{
    auto folder = serviceFolder();
    if (!folder) {
        return folder.error();
    }
    return writeTrusted(*folder, kRecordName, record.dump(), 0644);
}

std::optional<pid_t> recordedPid(const nlohmann::json &record)
{
    if (!record.contains("pid") || !record["pid"].is_number_integer()) {
        return std::nullopt;
    }
    return static_cast<pid_t>(record["pid"].get<long long>());
}

// Whether the process runs "run-service" (a reused id would run something else). A process that this user may not
// signal is an error, not a stopped service.
Result<bool> runsService(pid_t pid)
{
    if (pid <= 0) {
        return false;
    }
    if (::kill(pid, 0) != 0) {
        if (errno == EPERM) {
            return systemError(EPERM);
        }
        return false;
    }
    auto commandLine = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    return commandLine && commandLine->find(std::string("run-service")) != std::string::npos;
}

Result<bool> serviceRunning(const nlohmann::json &record)
{
    const auto pid = recordedPid(record);
    return pid ? runsService(*pid) : Result<bool>(false);
}

// The owner's user id in decimal; surrounding white space is tolerated.
std::optional<std::string> parseOwner(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return std::nullopt;
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    const std::string digits = text.substr(first, last - first + 1);
    if (digits.empty() || digits.size() > 10 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) {
        return std::nullopt;
    }
    const unsigned long long value = std::stoull(digits);
    if (value >= 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return std::to_string(value);
}

bool validOwner(const std::string &owner)
{
    return parseOwner(owner).has_value() && *parseOwner(owner) == owner;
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
        if (auto current = readRecord(); current && *current) {
            if (auto running = serviceRunning(**current); running && *running) {
                return std::nullopt;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("service did not start");
}

// Asks the service process to stop and waits until it has.
Status stopProcess(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool asked = false;
    for (;;) {
        auto running = runsService(pid);
        if (!running) {
            return running.error();
        }
        if (!*running) {
            return std::nullopt;
        }
        if (!asked) {
            ::kill(pid, SIGTERM);
            asked = true;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            return fail("service did not stop");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(asked ? 200 : 0));
    }
}

// The process serving the service's socket when it runs this program's "run-service": how a service whose record
// was damaged is still found.
std::optional<pid_t> socketServer(const std::string &program)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    ucred peer {};
    socklen_t size = sizeof peer;
    const bool found = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
        && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    ::close(fd);
    if (!found) {
        return std::nullopt;
    }
    std::error_code error;
    const auto executable = fs::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", error);
    auto running = runsService(peer.pid);
    if (error || executable != fs::path(program) || !running || !*running) {
        return std::nullopt;
    }
    return peer.pid;
}

// Sets or clears the running process in the service record (the service manager's knowledge of its process).
void recordProcess(std::optional<pid_t> pid)
{
    auto record = readRecord();
    if (!record || !*record) {
        return;
    }
    if (pid) {
        (**record)["pid"] = *pid;
    } else {
        (*record)->erase("pid");
    }
    writeRecord(**record);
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

Result<Folder> serviceFolder()
{
    return openFolder(root(), kServiceFolderMode, tightening());
}

Result<std::optional<long long>> recordedServicePid()
{
    auto record = readRecord();
    if (!record) {
        return record.error();
    }
    if (!*record) {
        return std::optional<long long>();
    }
    const auto pid = recordedPid(**record);
    return pid ? std::optional<long long>(*pid) : std::optional<long long>();
}

} // namespace linux_impl

Result<std::string> ownerSid()
{
    auto folder = serviceFolder();
    if (!folder) {
        return folder.error();
    }
    auto read = readTrusted(*folder, kOwnerName, S_IWGRP | S_IWOTH, 64, "invalid owner");
    if (!read) {
        return read.error();
    }
    if (read->missing) {
        return systemError(ENOENT);
    }
    auto owner = parseOwner(read->content);
    if (!owner) {
        return Error { "invalid owner" };
    }
    return *owner;
}

Result<std::string> currentOwner()
{
    return std::to_string(::getuid());
}

Result<bool> serviceInstalled()
{
    // The record's own entry: a link or other damage there is found when it is read.
    struct stat info { };
    if (::lstat(serviceRecordPath().c_str(), &info) == 0) {
        return true;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        return false;
    }
    return systemError(errno);
}

namespace {

// The service's state folder, opened (and tightened where root finds it wider) below its folder.
Result<Folder> openStateFolder()
{
    auto folder = serviceFolder();
    if (!folder) {
        return folder.error();
    }
    return openFolderAt(*folder, kStateName, kStateFolderMode, tightening());
}

} // namespace

Status saveSettings(const Settings &settings)
{
    auto state = openStateFolder();
    if (!state) {
        return state.error();
    }
    return writeTrusted(*state, kSettingsName, compactJson(settings.toJson()), 0600);
}

Result<std::optional<Settings>> loadSettings()
{
    auto state = openStateFolder();
    if (!state) {
        return state.error();
    }
    // Settings that anyone but root could have written or read are not applied.
    auto read = readTrusted(*state, kSettingsName, S_IRWXG | S_IRWXO, kMaxStoredBytes, "invalid stored state");
    if (!read) {
        return read.error();
    }
    if (read->missing) {
        return std::optional<Settings>();
    }
    if (read->content.empty()) {
        return Error { "invalid stored state" };
    }
    auto value = Json::parse(read->content, nullptr, false);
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
    // Whatever the caller's umask: what is made here is made with its own modes.
    ::umask(022);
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
    std::error_code error;
    fs::create_directories(root().parent_path(), error);
    if (error) {
        return Error { error.message() };
    }
    auto folder = openFolder(root(), kServiceFolderMode, FolderUse::Create);
    if (!folder) {
        return folder.error();
    }
    auto installed = serviceInstalled();
    if (!installed) {
        return installed.error();
    }
    const nlohmann::json freshRecord { { "name", kServiceName }, { "displayName", "Vesk Network Sharing" },
        { "description", "Restores authorized Vesk sharing tunnels before sign-in." },
        { "commandLine", { *program, "run-service" } } };
    if (*installed) {
        auto stored = ownerSid();
        if (!stored || *stored != owner) {
            return fail("service belongs to another Windows account");
        }
        auto state = openFolderAt(*folder, kStateName, kStateFolderMode, FolderUse::Create);
        if (!state) {
            return state.error();
        }
        auto record = readRecordIn(*folder);
        if (record && *record) {
            auto running = serviceRunning(**record);
            if (!running) {
                return running.error();
            }
            return *running ? std::nullopt : startService(**record);
        }
        // A damaged record: whatever still serves the socket is stopped, and a fresh record is written and
        // started; the stored settings stay.
        if (const auto server = socketServer(*program)) {
            if (auto failed = stopProcess(*server)) {
                return failed;
            }
        }
        if (auto failed = writeTrusted(*folder, kRecordName, freshRecord.dump(), 0644)) {
            return failed;
        }
        return startService(freshRecord);
    }
    if (auto failed = writeTrusted(*folder, kOwnerName, owner, 0644)) {
        return failed;
    }
    auto state = openFolderAt(*folder, kStateName, kStateFolderMode, FolderUse::Create);
    if (!state) {
        return state.error();
    }
    if (auto failed = removeAt(*state, kSettingsName)) {
        return failed;
    }
    if (auto failed = writeTrusted(*folder, kRecordName, freshRecord.dump(), 0644)) {
        return failed;
    }
    if (auto failed = startService(freshRecord)) {
        removeAt(*folder, kRecordName);
        return failed;
    }
    return std::nullopt;
}

Status controlService(const std::string &requested)
{
    ::umask(022);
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
    // Like the service manager's full access: root's alone once there is a service.
    if (::geteuid() != 0) {
        return systemError(EACCES);
    }
    auto folder = serviceFolder();
    if (!folder) {
        return folder.error();
    }
    auto record = readRecordIn(*folder);
    if (!record) {
        return record.error();
    }
    if (!*record) {
        return std::nullopt; // removed meanwhile
    }
    auto program = ownExecutablePath();
    if (!program) {
        return program.error();
    }
    const auto commandLine = (*record)->value("commandLine", nlohmann::json::array());
    const std::string configured = commandLine.is_array() && !commandLine.empty() && commandLine[0].is_string()
        ? commandLine[0].get<std::string>()
        : std::string();
    if (fs::path(configured).lexically_normal() != fs::path(*program).lexically_normal()) {
        return owned ? std::nullopt : fail("service belongs to another Vesk installation");
    }
    if (action == "start") {
        auto running = serviceRunning(**record);
        if (!running) {
            return running.error();
        }
        return *running ? std::nullopt : startService(**record);
    }
    if (const auto pid = recordedPid(**record)) {
        if (auto failed = stopProcess(*pid)) {
            return failed;
        }
    }
    if (action == "remove") {
        if (auto failed = removeAt(*folder, kRecordName)) {
            return failed;
        }
        std::error_code error;
        fs::remove_all(stateFolder(), error);
        if (error) {
            return Error { error.message() };
        }
        return removeAt(*folder, kOwnerName);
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
    ::umask(022);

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
