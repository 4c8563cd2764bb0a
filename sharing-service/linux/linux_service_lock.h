#pragma once

#include "sharing-service/linux/linux_files.h"
#include "sharing-service/result.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// What stands in for the service manager's knowledge of its one service process on Linux.
//
// The service takes an exclusive lock on "service.lock" in its folder before it binds its socket and holds it for
// its whole life; the tunnel cores' reapers keep the same open file, so the lock is free only once the service and
// everything it started has ended. Right after taking it, the service writes its process id and its start time
// (field 22 of /proc/PID/stat) into the file. The commands never take the lock (that would make a service starting
// at the same moment fail): they ask the kernel whether it is held (F_OFD_GETLK) and check the named process
// against the file before they believe or signal it. Any thread.
namespace vesk::sharing::linux_impl {

inline constexpr const char *kLockName = "service.lock";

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
    // Opens (creating when missing) and locks the file inside `folder`, then records this process in it.
    static Outcome take(const Folder &folder, ServiceLock &lock, std::string &message);
    int fd() const { return m_fd.fd(); }

private:
    Folder m_fd;
};

// The fd the tunnel cores' reapers keep so that the lock outlives the service until they have ended; -1 when none.
void setInheritedLockFd(int fd);
int inheritedLockFd();

// What the commands see of the lock.
struct LockState {
    bool held = false;
    std::optional<ServiceIdentity> identity; // what the file says, as written
    dev_t device = 0;
    ino_t inode = 0;
};
// The lock file's state; a missing file is a free lock. A file that is not the service's own (a link, another
// owner, writable by others) is an error.
Result<LockState> readLockState(const Folder &folder);

// Whether the identity names a live process started from `program` at the recorded time: a reused process id, or
// a process of another program, fails.
bool isServiceProcess(const ServiceIdentity &identity, const std::string &program);

// The processes that have the lock file open (the service and its reapers), for saying what still runs.
std::vector<pid_t> lockHolders(dev_t device, ino_t inode);

// Appends one dated line to "service.log" in `folder` (opened without following links; kept below 64 KiB).
void logLine(const Folder &folder, const std::string &text);

} // namespace vesk::sharing::linux_impl
