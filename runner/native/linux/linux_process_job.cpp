/*
 * Holds the processes handed to the job and sends them SIGKILL when the job is closed or
 * destroyed. watch() first drops the entries that no longer pass the liveness check, so a process
 * id found in the list still means the same process, and then adds the new one with a pidfd.
 * Without pidfd support the entry keeps the process's start time instead, and both the liveness
 * check and the kill compare it with /proc.
 */
#include "runner/native/linux/linux_process_job.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vesk::runner::native::linux_impl {

namespace {

int pidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int pidfdSignal(int pidfd, int signal)
{
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
#else
    (void)pidfd;
    (void)signal;
    errno = ENOSYS;
    return -1;
#endif
}

// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot. The command name (field 2) may hold
// spaces and parentheses, so fields are counted after its last ')'.
std::optional<unsigned long long> processStartTime(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!file || !std::getline(file, content)) {
        return std::nullopt;
    }
    const auto close = content.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(content.substr(close + 1));
    std::string field;
    // The first word after the ')' is field 3, so twenty reads leave field 22 in `field`: in "42
    // (a b) S 1 ..." S is field 3 and 1 is field 4.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
    }
    try {
        return std::stoull(field);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

LinuxProcessJob::~LinuxProcessJob()
{
    close();
}

bool LinuxProcessJob::stillRuns(const Watched &process) const
{
    if (process.pidfd.valid()) {
        // Signal 0 delivers nothing and only tests whether the process can be signalled.
        return pidfdSignal(process.pidfd.get(), 0) == 0;
    }
    // An unreadable stat entry gives nullopt, which never equals a stored time, so a process that
    // is gone counts as ended.
    return processStartTime(process.pid) == process.startTime;
}

void LinuxProcessJob::forgetEnded()
{
    std::erase_if(m_processes, [this](const Watched &process) { return !stillRuns(process); });
}

NativeError LinuxProcessJob::watch(std::uint32_t processId)
{
    if (processId < 1 || processId > static_cast<std::uint32_t>(INT32_MAX)) {
        return kErrorInvalidParameter;
    }
    forgetEnded();
    const auto pid = static_cast<pid_t>(processId);
    for (const Watched &process : m_processes) {
        if (process.pid == pid) {
            return kSuccess; // still the same running process: watched already
        }
    }
    Watched entry;
    entry.pid = pid;
    entry.pidfd.reset(pidfdOpen(pid));
    if (!entry.pidfd.valid()) {
        // Only a missing system call leads to the start-time fallback; other failures, such as no
        // process with this id, go back to the caller.
        if (errno != ENOSYS) {
            return nativeErrorFromErrno(errno);
        }
        const auto start = processStartTime(pid);
        if (!start) {
            return kErrorInvalidParameter;
        }
        entry.startTime = *start;
    }
    m_processes.push_back(std::move(entry));
    return kSuccess;
}

void LinuxProcessJob::close()
{
    for (const Watched &process : m_processes) {
        if (process.pidfd.valid()) {
            pidfdSignal(process.pidfd.get(), SIGKILL);
        } else if (processStartTime(process.pid) == process.startTime) {
            ::kill(process.pid, SIGKILL);
        }
    }
    m_processes.clear();
}

} // namespace vesk::runner::native::linux_impl
