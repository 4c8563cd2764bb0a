#include "sharing-service/linux/linux_service_lock.h"
#include "sharing-service/linux/linux_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <thread>

namespace vesk::sharing::linux_impl {

namespace {

// The identity is one line padded to a fixed size and rewritten in place, so that a later write needs no new
// blocks of the file system.
constexpr std::size_t kIdentityBytes = 64;
constexpr off_t kMaxLogBytes = 65536;

std::atomic<int> g_inheritedLockFd { -1 };

constexpr std::string_view kDeleted = " (deleted)";

// The lock files must be the service's own and no one else's to open: a plain file with one name (none once it
// was deleted), root's (or this user's), with no access for group or others.
bool privateFile(const struct stat &info, bool mayBeDeleted = false)
{
    return S_ISREG(info.st_mode) && (info.st_nlink == 1 || (mayBeDeleted && info.st_nlink == 0))
        && trustedOwner(info.st_uid) && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// The published identity and the log: readable by all, written by root (or this user) alone.
bool publishedFile(const struct stat &info)
{
    return S_ISREG(info.st_mode) && info.st_nlink == 1 && trustedOwner(info.st_uid)
        && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> readSmall(const std::string &path, std::size_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string content(limit, '\0');
    std::size_t filled = 0;
    while (filled < limit) {
        const auto count = ::read(fd, content.data() + filled, limit - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    ::close(fd);
    content.resize(filled);
    return content;
}

std::optional<ServiceIdentity> parseIdentity(const std::string &text)
{
    std::istringstream fields(text.substr(0, text.find('\n')));
    long long pid = 0;
    unsigned long long startTime = 0;
    std::string rest;
    if (!(fields >> pid >> startTime) || (fields >> rest) || pid <= 0 || pid > 0x3fffffff || startTime == 0) {
        return std::nullopt;
    }
    return ServiceIdentity { static_cast<pid_t>(pid), startTime };
}

// The whole file, as an open-file-description lock: like a flock it belongs to the open file, so the reapers that
// inherit the service's descriptor hold it too, and it is free once the last of them has ended; unlike a flock it
// can be asked about without being taken.
struct flock wholeFile(short type)
{
    struct flock range { };
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    return range;
}

// Whether an fd's description in /proc/PID/fdinfo carries an open-file-description write lock. Such a lock is
// listed for every process that shares the open file (the service and its reapers).
bool holdsWriteLock(const std::string &fdInfo)
{
    std::istringstream lines(fdInfo);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("lock:") && line.find(" OFDLCK ") != std::string::npos
            && line.find(" WRITE ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Whether every user id of the process (real, effective, saved, file system) is root's.
bool rootsProcess(const std::string &process)
{
    const auto status = readSmall(process + "/status", 8192);
    if (!status) {
        return false;
    }
    const auto at = status->find("\nUid:");
    if (at == std::string::npos) {
        return false;
    }
    std::istringstream fields(status->substr(at + 5, status->find('\n', at + 1) - at - 5));
    int count = 0;
    long long uid = -1;
    while (fields >> uid) {
        if (uid != 0) {
            return false;
        }
        ++count;
    }
    return count == 4;
}

} // namespace

std::optional<unsigned long long> processStartTime(pid_t pid)
{
    if (pid <= 0) {
        return std::nullopt;
    }
    const auto stat = readSmall("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) {
        return std::nullopt;
    }
    const auto close = stat->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // After the command's closing parenthesis come field 3 (the state) and on; the start time is field 22.
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
        if (index == 3 && (field == "Z" || field == "X")) {
            return std::nullopt;
        }
    }
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size()) {
        return std::nullopt;
    }
    return value;
}

ServiceLock::Outcome ServiceLock::take(const Folder &folder, ServiceLock &lock, std::string &message)
{
    const int fd
        = ::openat(folder.fd(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        message = errno == ELOOP || errno == ENXIO ? "unsafe service lock" : std::strerror(errno);
        return Outcome::Failed;
    }
    lock.m_fd = Folder(fd);
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !privateFile(info)) {
        message = "unsafe service lock";
        return Outcome::Failed;
    }
    struct flock whole = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
        if (errno == EAGAIN || errno == EACCES) {
            message = "service is already running";
            return Outcome::Held;
        }
        message = std::strerror(errno);
        return Outcome::Failed;
    }
    // A service whose lock file was deleted or replaced since it took it still runs on its own lock: the identity
    // it published tells, and this one gives way to it as to any running service.
    if (auto published = readIdentity(folder); published && *published && (*published)->pid != ::getpid()) {
        std::error_code error;
        const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
        if (!error) {
            if (auto other = serviceLockOf(**published, program.string(), folder);
                other && (other->device != info.st_dev || other->inode != info.st_ino)) {
                message = "service is already running";
                return Outcome::Held;
            }
        }
    }
    const auto startTime = processStartTime(::getpid());
    if (!startTime) {
        message = "cannot record the service process";
        return Outcome::Failed;
    }
    // Written in place, so that a later write needs no new blocks of the file system; only a holder of the lock
    // writes it, so readers see either the running service or what its killed predecessor left.
    const int identity
        = ::openat(folder.fd(), kIdentityName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (identity < 0) {
        message = std::string("cannot record the service process: ") + std::strerror(errno);
        return Outcome::Failed;
    }
    const Folder identityFile(identity);
    if (::fstat(identity, &info) != 0 || !publishedFile(info)) {
        message = "unsafe service lock";
        return Outcome::Failed;
    }
    std::string line = std::to_string(::getpid()) + " " + std::to_string(*startTime);
    line.resize(kIdentityBytes - 1, ' ');
    line += '\n';
    errno = 0;
    if (::pwrite(identity, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())
        || (info.st_size > static_cast<off_t>(kIdentityBytes) && ::ftruncate(identity, kIdentityBytes) != 0)) {
        message = std::string("cannot record the service process: ") + std::strerror(errno ? errno : EIO);
        return Outcome::Failed;
    }
    return Outcome::Taken;
}

void setInheritedLockFd(int fd)
{
    g_inheritedLockFd.store(fd);
}

int inheritedLockFd()
{
    return g_inheritedLockFd.load();
}

Result<std::optional<ServiceIdentity>> readIdentity(const Folder &folder)
{
    const int fd = ::openat(folder.fd(), kIdentityName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::optional<ServiceIdentity>();
        }
        return errno == ELOOP || errno == ENXIO ? Error { "unsafe service lock" } : systemError(errno);
    }
    const Folder file(fd); // closes it
    struct stat info { };
    if (::fstat(fd, &info) != 0) {
        return systemError(errno);
    }
    if (!publishedFile(info)) {
        return Error { "unsafe service lock" };
    }
    char buffer[kIdentityBytes * 2];
    const auto count = ::pread(fd, buffer, sizeof buffer, 0);
    if (count <= 0) {
        return std::optional<ServiceIdentity>();
    }
    return parseIdentity(std::string(buffer, static_cast<std::size_t>(count)));
}

Result<std::optional<LockFile>> openLockFile(const Folder &folder)
{
    const int fd = ::openat(folder.fd(), kLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::optional<LockFile>();
        }
        return errno == ELOOP || errno == ENXIO ? Error { "unsafe service lock" } : systemError(errno);
    }
    LockFile lock { Folder(fd) };
    struct stat info { };
    if (::fstat(fd, &info) != 0) {
        return systemError(errno);
    }
    if (!privateFile(info)) {
        return Error { "unsafe service lock" };
    }
    lock.device = info.st_dev;
    lock.inode = info.st_ino;
    return std::optional<LockFile>(std::move(lock));
}

Result<bool> lockHeld(const LockFile &lock)
{
    struct flock probe = wholeFile(F_WRLCK);
    if (::fcntl(lock.file.fd(), F_OFD_GETLK, &probe) != 0) {
        return systemError(errno);
    }
    return probe.l_type != F_UNLCK;
}

std::optional<LockFile> serviceLockOf(const ServiceIdentity &identity, const std::string &program, const Folder &folder)
{
    if (processStartTime(identity.pid) != identity.startTime) {
        return std::nullopt;
    }
    const std::string process = "/proc/" + std::to_string(identity.pid);
    if (!rootsProcess(process)) {
        return std::nullopt;
    }
    std::error_code error;
    std::string executable = std::filesystem::read_symlink(process + "/exe", error);
    if (error) {
        return std::nullopt;
    }
    // A program replaced on disk while it runs is shown with this suffix; its path is still the installed one.
    if (executable.ends_with(kDeleted)) {
        executable.resize(executable.size() - kDeleted.size());
    }
    if (std::filesystem::path(executable).lexically_normal() != std::filesystem::path(program).lexically_normal()) {
        return std::nullopt;
    }
    // The lock it holds: an open file named as the service's lock in this folder (or that name's former file, now
    // deleted or replaced) that carries an open-file-description write lock.
    const auto folderPath = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder.fd()), error);
    if (error) {
        return std::nullopt;
    }
    const std::string lockPath = (folderPath / kLockName).string();
    std::optional<LockFile> held;
    DIR *fds = ::opendir((process + "/fd").c_str());
    if (!fds) {
        return std::nullopt;
    }
    while (const dirent *entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string fdPath = process + "/fd/" + entry->d_name;
        const auto target = std::filesystem::read_symlink(fdPath, error);
        if (error || (target.string() != lockPath && target.string() != lockPath + std::string(kDeleted))) {
            continue;
        }
        const auto fdInfo = readSmall(process + "/fdinfo/" + entry->d_name, 4096);
        if (!fdInfo || !holdsWriteLock(*fdInfo)) {
            continue;
        }
        const int fd = ::open(fdPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        LockFile lock { Folder(fd) };
        struct stat info { };
        if (::fstat(fd, &info) == 0 && privateFile(info, true)) {
            lock.device = info.st_dev;
            lock.inode = info.st_ino;
            held = std::move(lock);
            break;
        }
    }
    ::closedir(fds);
    // Checked again: the id must not have changed hands while its files were read.
    if (!held || processStartTime(identity.pid) != identity.startTime) {
        return std::nullopt;
    }
    return held;
}

bool isServiceProcess(const ServiceIdentity &identity, const std::string &program, const Folder &folder)
{
    return serviceLockOf(identity, program, folder).has_value();
}

std::vector<pid_t> lockHolders(dev_t device, ino_t inode)
{
    std::vector<pid_t> holders;
    DIR *processes = ::opendir("/proc");
    if (!processes) {
        return holders;
    }
    while (const dirent *entry = ::readdir(processes)) {
        pid_t pid = 0;
        const std::string_view name(entry->d_name);
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc() || end != name.data() + name.size() || pid == ::getpid()) {
            continue;
        }
        const std::string fdFolder = "/proc/" + std::string(name) + "/fd";
        DIR *fds = ::opendir(fdFolder.c_str());
        if (!fds) {
            continue;
        }
        while (const dirent *fdEntry = ::readdir(fds)) {
            struct stat info { };
            if (fdEntry->d_name[0] != '.' && ::stat((fdFolder + "/" + fdEntry->d_name).c_str(), &info) == 0
                && info.st_dev == device && info.st_ino == inode && processStartTime(pid)) {
                holders.push_back(pid);
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(processes);
    return holders;
}

Result<CommandLock> CommandLock::take(const Folder &folder, std::chrono::milliseconds limit)
{
    const int fd = ::openat(
        folder.fd(), kCommandLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno == ELOOP || errno == ENXIO ? Error { "unsafe service lock" } : systemError(errno);
    }
    CommandLock lock;
    lock.m_fd = Folder(fd);
    struct stat info { };
    if (::fstat(fd, &info) != 0) {
        return systemError(errno);
    }
    if (!privateFile(info)) {
        return Error { "unsafe service lock" };
    }
    // Polled rather than waited for in the kernel, so that a command that hangs cannot hold this one for ever.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return systemError(errno);
        }
        if (std::chrono::steady_clock::now() >= until) {
            return Error { "another service command is still running" };
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lock;
}

void logLine(const Folder &folder, const std::string &text)
{
    const int fd = ::openat(
        folder.fd(), "service.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    const Folder file(fd);
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !publishedFile(info)) {
        return; // not the service's own log: nothing is written through it
    }
    if (info.st_size > kMaxLogBytes) {
        [[maybe_unused]] const int ignored = ::ftruncate(fd, 0);
    }
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string line = std::string(stamp) + " " + text + "\n";
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
}

} // namespace vesk::sharing::linux_impl
