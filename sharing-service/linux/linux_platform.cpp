// The Linux stand-in of the service's platform: a service record in a file (start = spawn "run-service"), the
// owner in a file, the settings in a root-only 0600 file, procfs/netlink for the physical network. What the
// service manager knows of the running service (that there is one, and which process it is) is the service's lock
// (linux_service_lock.h), never a process id copied into the record.
#include "sharing-service/linux/linux_files.h"
#include "sharing-service/linux/linux_paths.h"
#include "sharing-service/linux/linux_reapers.h"
#include "sharing-service/linux/linux_service_lock.h"
#include "sharing-service/platform.h"
#include "sharing-service/service_instance.h"

#include "runner/native/linux/linux_network.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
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

// A record with every field of the registration: the three texts and the command line [program, "run-service"]
// with an absolute program path. Further members (a process id written by an older version) are ignored.
bool usableRecord(const nlohmann::json &record)
{
    if (!record.is_object()) {
        return false;
    }
    for (const char *key : { "name", "displayName", "description" }) {
        if (!record.contains(key) || !record[key].is_string()) {
            return false;
        }
    }
    const auto found = record.find("commandLine");
    return found != record.end() && found->is_array() && found->size() == 2 && (*found)[0].is_string()
        && (*found)[1] == "run-service" && fs::path((*found)[0].get<std::string>()).is_absolute();
}

std::string recordProgram(const nlohmann::json &record)
{
    return record["commandLine"][0].get<std::string>();
}

// nullopt: no record (removed meanwhile); an error: a record that cannot be read, trusted or used.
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
    if (!usableRecord(record)) {
        return Error { "invalid service record" };
    }
    return std::optional<nlohmann::json>(std::move(record));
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

// The exit codes of "run-service" beyond those of the service entry (1 job, 2 owner, 3 socket).
constexpr int kExitAlreadyRunning = 4;
constexpr int kExitLockFailed = 5;
constexpr int kExitNotInstalled = 6;

// How long the commands wait for a lock that is held by no process they can identify as the service: the reapers
// of a service that was killed end their cores' trees within about 4 seconds.
constexpr auto kUnidentifiedWait = std::chrono::seconds(6);
constexpr auto kStartWait = std::chrono::seconds(10);
constexpr auto kServiceStopWait = std::chrono::seconds(30);
constexpr auto kPoll = std::chrono::milliseconds(10);
// How long a command waits for another one that changes the service: longer than a stop may take.
constexpr auto kCommandWait = std::chrono::seconds(90);

// Who serves the service's socket: the process id of a fresh connection's peer (SO_PEERCRED), nullopt when no one
// does. A backlog so full that no connection is taken still tells that someone serves it (-1).
std::optional<pid_t> socketServer()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    std::optional<pid_t> server;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        ucred peer {};
        socklen_t size = sizeof peer;
        server = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.pid : -1;
    } else if (errno == EAGAIN) {
        server = -1;
    }
    ::close(fd);
    return server;
}

// Whether the service's socket is served by that process.
bool socketServedBy(pid_t pid)
{
    return socketServer() == pid;
}

// What the commands know of the running service, looked at again and again during one command. Every lock file
// seen is kept open, so that a lock whose file was deleted or replaced meanwhile is still asked about, and a
// service whose lock file is gone is still found: by the identity it published and the lock it holds, and
// through the socket's server.
class ServiceWatch {
public:
    struct State {
        bool held = false; // a lock of the service is held: by the service, or by what its killed predecessor left
        std::optional<ServiceIdentity> service; // the identified service process
        std::optional<pid_t> unidentifiedServer; // the socket's server, when it is not the identified service
    };

    ServiceWatch(const Folder &folder, std::string program)
        : m_folder(folder)
        , m_program(std::move(program))
    { }

    // `askSocket`: when no lock is held, the socket's server is consulted too (a connection to the service).
    Result<State> look(bool askSocket)
    {
        auto file = openLockFile(m_folder);
        if (!file) {
            return file.error();
        }
        if (*file) {
            keep(std::move(**file));
        }
        auto identity = readIdentity(m_folder);
        if (!identity) {
            return identity.error();
        }
        State state;
        if (*identity) {
            if (auto lock = serviceLockOf(**identity, m_program, m_folder)) {
                state.service = *identity;
                state.held = true;
                keep(std::move(*lock));
            }
        }
        for (const LockFile &lock : m_locks) {
            auto held = lockHeld(lock);
            if (!held) {
                return held.error();
            }
            state.held = state.held || *held;
        }
        if (askSocket && !state.held) {
            if (const auto server = socketServer(); server && (!state.service || *server != state.service->pid)) {
                state.unidentifiedServer = *server;
            }
        }
        return state;
    }

    // What still runs of the service, for the message of a stop that did not finish.
    std::string stillRunning(const State &state) const
    {
        std::string text;
        if (state.service) {
            text = "the service (process " + std::to_string(state.service->pid) + ")";
        }
        std::set<pid_t> others;
        for (const LockFile &lock : m_locks) {
            for (const pid_t pid : lockHolders(lock.device, lock.inode)) {
                if (!state.service || pid != state.service->pid) {
                    others.insert(pid);
                }
            }
        }
        if (!others.empty()) {
            std::string list;
            for (const pid_t pid : others) {
                list += (list.empty() ? "" : ", ") + std::to_string(pid);
            }
            text += (text.empty() ? "" : " and ") + std::string("its processes ") + list;
        }
        if (state.unidentifiedServer) {
            text += (text.empty() ? "" : " and ") + std::string("the server of its socket")
                + (*state.unidentifiedServer > 0 ? " (process " + std::to_string(*state.unidentifiedServer) + ")"
                                                 : std::string());
        }
        return text.empty() ? "a holder of the service's lock" : text;
    }

    const Folder &folder() const { return m_folder; }
    const std::string &program() const { return m_program; }

private:
    void keep(LockFile lock)
    {
        for (const LockFile &known : m_locks) {
            if (known.device == lock.device && known.inode == lock.inode) {
                return;
            }
        }
        m_locks.push_back(std::move(lock));
    }

    const Folder &m_folder;
    std::string m_program;
    std::vector<LockFile> m_locks;
};

// Signals the identified service through a pidfd opened before the identity is checked again, so that the signal
// cannot reach a process that took over the id in between. False when it is no longer that process.
bool signalService(const ServiceWatch &watch, const ServiceIdentity &service, int signal)
{
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, service.pid, 0));
    if (pidfd < 0) {
        return false;
    }
    const bool sent = isServiceProcess(service, watch.program(), watch.folder())
        && ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
    ::close(pidfd);
    return sent;
}

// Waits until a lock held, or a socket served, by no identifiable service (the remnants of a killed one, or a
// service starting at this moment) is free or identified, within the bound.
Result<ServiceWatch::State> settledState(ServiceWatch &watch)
{
    const auto until = std::chrono::steady_clock::now() + kUnidentifiedWait;
    for (;;) {
        auto state = watch.look(true);
        if (!state || state->service || (!state->held && !state->unidentifiedServer)
            || std::chrono::steady_clock::now() >= until) {
            return state;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

// Starts "<program> run-service" detached (its own session, no terminal), as the service manager would.
Result<pid_t> spawnService(const std::string &program)
{
    const pid_t child = ::fork();
    if (child < 0) {
        return systemError(errno);
    }
    if (child == 0) {
        ::setsid();
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        // Nothing of the command's caller stays open in the service (a pipe kept open would hold its reader, and
        // the commands' lock would be held while the service runs).
        if (::syscall(SYS_close_range, 3, ~0U, 0) != 0) {
            for (int fd = 3; fd < 4096; ++fd) {
                ::close(fd);
            }
        }
        ::execl(program.c_str(), program.c_str(), "run-service", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    return child;
}

// Starts the service unless one runs, and succeeds once a service of `program` runs and serves its socket, whoever
// started it: a start that loses the lock to another one at the same moment is no failure.
Status startService(const Folder &folder, const std::string &program)
{
    ServiceWatch watch(folder, program);
    auto state = settledState(watch);
    if (!state) {
        return state.error();
    }
    if (state->service && socketServedBy(state->service->pid)) {
        return std::nullopt;
    }
    if ((state->held || state->unidentifiedServer) && !state->service) {
        return Error { "service cannot be identified; still running: " + watch.stillRunning(*state) };
    }
    pid_t child = -1; // our own start, while it has not been reaped
    const auto spawn = [&]() -> Status {
        auto spawned = spawnService(program);
        if (!spawned) {
            return spawned.error();
        }
        child = *spawned;
        return std::nullopt;
    };
    if (!state->service) {
        if (auto failed = spawn()) {
            return failed;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPoll);
        state = watch.look(false);
        if (!state) {
            return state.error();
        }
        if (state->service && socketServedBy(state->service->pid)) {
            // Another start won: ours gives way (it finds the lock held) before this command reports, so that
            // nothing of it is left running.
            while (child > 0 && child != state->service->pid && std::chrono::steady_clock::now() < deadline
                && ::waitpid(child, nullptr, WNOHANG) == 0) {
                std::this_thread::sleep_for(kPoll);
            }
            return std::nullopt;
        }
        int status = 0;
        if (child > 0 && ::waitpid(child, &status, WNOHANG) == child) {
            child = -1;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != kExitAlreadyRunning) {
                return fail("service did not start");
            }
            // Another start took the lock first: it is waited for like our own.
        }
        // A holder that went away again without a service: ours is started anew.
        if (child < 0 && !state->held) {
            if (auto failed = spawn()) {
                return failed;
            }
        }
    }
    if (child > 0 && ::waitpid(child, nullptr, WNOHANG) == 0) {
        // Started but not serving in time: it is not left running behind a failed start.
        if (auto now = watch.look(false); now && now->service) {
            signalService(watch, *now->service, SIGTERM);
        }
    }
    return fail("service did not start");
}

// Asks the identified service to stop and succeeds only once its lock is free and its socket has no server: the
// service and every process it started (the cores' reapers keep the lock) have ended. Nothing but the identified
// service is ever signalled.
Status stopService(const Folder &folder, const std::string &program)
{
    ServiceWatch watch(folder, program);
    const auto deadline = std::chrono::steady_clock::now() + kServiceStopWait;
    auto unidentifiedSince = std::chrono::steady_clock::now();
    std::optional<ServiceIdentity> asked;
    for (;;) {
        auto state = watch.look(true);
        if (!state) {
            return state.error();
        }
        if (!state->held && !state->unidentifiedServer) {
            return std::nullopt;
        }
        const auto now = std::chrono::steady_clock::now();
        if (state->service) {
            unidentifiedSince = now;
            if (asked != state->service && signalService(watch, *state->service, SIGTERM)) {
                asked = state->service;
            }
        }
        if (now >= deadline || now - unidentifiedSince >= kUnidentifiedWait) {
            return Error { "service did not stop; still running: " + watch.stillRunning(*state) };
        }
        std::this_thread::sleep_for(kPoll);
    }
}

// The descriptors the service needs for itself before its first client: the lock and its identity, its folders,
// the socket with its wake-up pipe and spare descriptor, and a tunnel's listener, pipes and reaper.
constexpr std::size_t kDescriptorsNeeded = 32;

// Whether the limit on open files leaves fewer free descriptors than the service needs: the text that says so.
std::optional<std::string> descriptorShortage()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    std::size_t open = 0;
    std::size_t below = 0; // open descriptors whose numbers are below the limit: only those take up room
    if (DIR *fds = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(fds);
        while (const dirent *entry = ::readdir(fds)) {
            int number = -1;
            const std::string_view name(entry->d_name);
            const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
            if (error != std::errc() || end != name.data() + name.size() || number == own) {
                continue;
            }
            ++open;
            below += static_cast<rlim_t>(number) < limit.rlim_cur ? 1 : 0;
        }
        ::closedir(fds);
    } else {
        return "the limit on open files (" + std::to_string(limit.rlim_cur)
            + ") leaves the service no descriptor to start with";
    }
    const std::size_t free = static_cast<std::size_t>(limit.rlim_cur) - below;
    if (free >= kDescriptorsNeeded) {
        return std::nullopt;
    }
    return "the limit on open files (" + std::to_string(limit.rlim_cur) + ") leaves the service " + std::to_string(free)
        + " free descriptors beside the " + std::to_string(open) + " already open; it needs "
        + std::to_string(kDescriptorsNeeded);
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

namespace {

Result<Network> queryPhysicalNetwork()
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

// Whether this process can open no further file: then a failed look at the tables says nothing about the network.
bool outOfDescriptors()
{
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EMFILE || errno == ENFILE;
}

} // namespace

Result<Network> physicalNetwork()
{
    // A look that failed only because the process ran out of descriptors keeps the last network, so that running
    // tunnels are not torn down as if the network were lost.
    static std::mutex mutex;
    static std::optional<Network> last;
    auto network = queryPhysicalNetwork();
    std::lock_guard lock(mutex);
    if (network) {
        last = *network;
        return network;
    }
    if (last && outOfDescriptors()) {
        return *last;
    }
    return network;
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
    auto exclusive = CommandLock::take(*folder, kCommandWait);
    if (!exclusive) {
        return exclusive.error();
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
            return fail("service belongs to another user account");
        }
        auto state = openFolderAt(*folder, kStateName, kStateFolderMode, FolderUse::Create);
        if (!state) {
            return state.error();
        }
        auto record = readRecordIn(*folder);
        if (record && *record) {
            return startService(*folder, recordProgram(**record));
        }
        // A record that cannot be read (cut, emptied, missing fields) is replaced by a fresh one and the service
        // started unless it runs; the stored settings stay.
        if (auto failed = writeTrusted(*folder, kRecordName, freshRecord.dump(), 0644)) {
            return failed;
        }
        logLine(*folder, "admin-install: replaced a service record that could not be read");
        return startService(*folder, *program);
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
    if (auto failed = startService(*folder, *program)) {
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
    auto program = ownExecutablePath();
    if (!program) {
        return program.error();
    }
    // One command at a time changes the service, for the whole of its run: a removal and a start cannot
    // interleave. What was looked at before is looked at again under the lock.
    auto exclusive = CommandLock::take(*folder, kCommandWait);
    if (!exclusive) {
        return exclusive.error();
    }
    auto record = readRecordIn(*folder);
    std::string configured;
    if (record && *record) {
        configured = recordProgram(**record);
    } else if (record) {
        return std::nullopt; // removed meanwhile
    } else if (action == "remove") {
        // A record that cannot be read does not keep its installation: removal goes on for this program's
        // service, whose lock says whether it runs.
        logLine(*folder, "admin-remove: removing a service whose record could not be read");
        configured = *program;
    } else {
        return record.error();
    }
    if (fs::path(configured).lexically_normal() != fs::path(*program).lexically_normal()) {
        return owned ? std::nullopt : fail("service belongs to another Vesk installation");
    }
    if (action == "start") {
        return startService(*folder, configured);
    }
    if (auto failed = stopService(*folder, configured)) {
        return failed;
    }
    if (action == "remove") {
        if (auto failed = removeAt(*folder, kRecordName)) {
            return failed;
        }
        // A service started by hand ("run-service") before the record went is stopped too; one that takes the
        // lock from now on finds no record and gives way.
        if (auto failed = stopService(*folder, configured)) {
            return failed;
        }
        std::error_code error;
        fs::remove_all(stateFolder(), error);
        if (error) {
            return Error { error.message() };
        }
        // The lock file stays: a service that opened it at this moment must not be able to take a second one.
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

    const auto refuse = [](const std::string &message, int code) {
        std::cout << compactJson(Json { { "error", message } }) << "\n" << std::flush;
        return code;
    };
    // A limit on open files that leaves the service no room would make it answer no client at all: said at once.
    if (auto tooFew = descriptorShortage()) {
        return refuse(*tooFew, kExitLockFailed);
    }
    // One service at a time, whoever starts it: the lock comes before the socket, and only its holder makes and
    // removes the socket's path.
    auto folder = serviceFolder();
    if (!folder) {
        return refuse(folder.error().message, kExitLockFailed);
    }
    ServiceLock lock;
    std::string message;
    switch (ServiceLock::take(*folder, lock, message)) {
    case ServiceLock::Outcome::Taken:
        break;
    case ServiceLock::Outcome::Held:
        return refuse(message, kExitAlreadyRunning);
    case ServiceLock::Outcome::Failed:
        return refuse(message, kExitLockFailed);
    }
    // As the service manager starts only a service that is installed: a service started by hand once its record
    // is gone gives way, so that a removal that deleted the record and then found the lock free is final.
    if (auto record = readRecordIn(*folder); record && !*record) {
        return refuse("service is not installed", kExitNotInstalled);
    }
    setInheritedLockFd(lock.fd());

    OrphanSweeper sweeper;
    ServiceInstance instance;
    if (const auto failed = instance.start()) {
        sweeper.endAll();
        return *failed;
    }
    int received = 0;
    ::sigwait(&stopSignals, &received);
    instance.stop();
    sweeper.endAll();
    return 0;
}

} // namespace vesk::sharing
