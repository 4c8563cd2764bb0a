#pragma once

#include "sharing-service/linux/linux_files.h"
#include "sharing-service/result.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// What stands in for the service manager's knowledge of its one service process on Linux.
//
// The service takes an exclusive lock on "instance.lock" in its folder before it binds its socket and holds it for
// its whole life; the tunnel cores' reapers keep the same open file, so the lock is free only once the service and
// everything it started has ended. The file is root's alone (0600): no other user can open it, so no other user
// can take or block a lock on it. Right after taking it, the service publishes its process id and its start time
// (field 22 of /proc/PID/stat) in "service.pid", which everyone may read (the owner's status client checks the
// socket's server against it) and whose locks mean nothing. The commands never take the lock (that would make a
// service starting at the same moment fail): they ask the kernel whether it is held (F_OFD_GETLK) and believe a
// process to be the service only when it is root's, runs the installed program, started at the published time and
// holds the lock. The commands that change the service exclude each other through "commands.lock", root's alone
// too. Any thread.
namespace vesk::sharing::linux_impl {

inline constexpr const char *kLockName = "instance.lock";
inline constexpr const char *kIdentityName = "service.pid";
inline constexpr const char *kCommandLockName = "commands.lock";

struct ServiceIdentity {
    pid_t pid = 0;
    unsigned long long startTime = 0;
    friend bool operator==(const ServiceIdentity &, const ServiceIdentity &) = default;
};

// A process's start time in clock ticks after boot; nullopt when it does not exist or has only to be reaped.
std::optional<unsigned long long> processStartTime(pid_t pid);

// The lock of the running service, held by the object (and by the reapers that inherit it).
class ServiceLock {
public:
    enum class Outcome { Taken, Held, Failed };
    // Opens (creating when missing) and locks the file inside `folder`, then publishes this process's identity.
    static Outcome take(const Folder &folder, ServiceLock &lock, std::string &message);
    int fd() const { return m_fd.fd(); }

private:
    Folder m_fd;
};

// The fd the tunnel cores' reapers keep so that the lock outlives the service until they have ended; -1 when none.
void setInheritedLockFd(int fd);
int inheritedLockFd();

// The identity the service published; nullopt when there is none or it cannot be read as one. A file that is not
// root's (or this user's), or that others could write, is an error.
Result<std::optional<ServiceIdentity>> readIdentity(const Folder &folder);

// One open lock file of the service, to ask whether it is held; the file may be gone from the folder meanwhile.
struct LockFile {
    Folder file;
    dev_t device = 0;
    ino_t inode = 0;
};
// The lock file in the folder; nullopt when there is none. One that is not the service's own (a link, another
// owner, open to others) is an error.
Result<std::optional<LockFile>> openLockFile(const Folder &folder);
Result<bool> lockHeld(const LockFile &lock);

// The lock that the named process holds when it is the service: a root process of `program` started at the
// identity's time, with the write lock of a file named "instance.lock" in `folder` (still there, or deleted or
// replaced since it was taken). nullopt for any other process: a reused id, another program, another user's
// process, one that holds no such lock.
std::optional<LockFile> serviceLockOf(
    const ServiceIdentity &identity, const std::string &program, const Folder &folder);
bool isServiceProcess(const ServiceIdentity &identity, const std::string &program, const Folder &folder);

// The processes that have the lock file open (the service and its reapers), for saying what still runs.
std::vector<pid_t> lockHolders(dev_t device, ino_t inode);

// The exclusive right to change the service (install, start, stop, remove) for as long as the object lives.
class CommandLock {
public:
    // Waits up to `limit` for a command that runs; "another service command is still running" after that.
    static Result<CommandLock> take(const Folder &folder, std::chrono::milliseconds limit);

private:
    Folder m_fd;
};

// Appends one dated line to "service.log" in `folder` (opened without following links; kept below 64 KiB).
void logLine(const Folder &folder, const std::string &text);

} // namespace vesk::sharing::linux_impl
