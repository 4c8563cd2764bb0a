#include "sharing-service/child_process.h"

#include "sharing-service/linux/linux_reapers.h"
#include "sharing-service/linux/linux_service_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace vesk::sharing {

namespace {

// The reaper's bounds: the core's group gets SIGTERM and this long to end, then SIGKILL until nothing is left.
// Together below the 5 seconds that a worker's stop waits before it kills the reaper itself.
constexpr long kTermGraceMs = 1500;
constexpr long kKillLimitMs = 2000;

// Fixed descriptors inside the reaper.
constexpr int kExecReportFd = 3; // the service learns of a failed start through it; closes on exec
constexpr int kLifeFd = 4; // the read end of the service's life pipe: hung up once the service has ended
constexpr int kLockFd = 5; // the service's lock, kept so that it is free only once the cores have ended

// The reapers this process started and has not reaped yet. A reaper is entered under the mutex in the same step
// as its fork, and leaves it under the mutex in the same step as it is reaped, so that the sweeper, which looks
// under the mutex, never takes a reaper for an orphan nor kills an id that has been given to someone else.
struct Reapers {
    std::mutex mutex;
    std::condition_variable_any ended; // a reaper was reaped: its core's tree may have left orphans
    std::set<pid_t> running;
    bool endedSinceLook = false;
};

Reapers &reapers()
{
    static Reapers instance;
    return instance;
}

// The children of every thread of this process (an orphan handed to a subreaper goes to one of its threads).
std::vector<pid_t> ownChildren()
{
    std::vector<pid_t> children;
    DIR *tasks = ::opendir("/proc/self/task");
    if (!tasks) {
        return children;
    }
    while (const dirent *task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') {
            continue;
        }
        const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::string text;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        const char *at = text.data();
        const char *end = text.data() + text.size();
        while (at < end) {
            pid_t pid = 0;
            const auto [next, error] = std::from_chars(at, end, pid);
            if (error == std::errc() && pid > 0) {
                children.push_back(pid);
            }
            at = next == at ? at + 1 : next;
        }
    }
    ::closedir(tasks);
    return children;
}

// Kills every child that is not a running reaper (all of them with `everything`) and reaps those that ended;
// the number of children that were found.
std::size_t sweep(bool everything)
{
    std::vector<pid_t> killed;
    {
        std::lock_guard lock(reapers().mutex);
        for (const pid_t pid : ownChildren()) {
            if (everything || !reapers().running.count(pid)) {
                ::kill(pid, SIGKILL);
                killed.push_back(pid);
            }
        }
    }
    for (const pid_t pid : killed) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            std::lock_guard lock(reapers().mutex);
            reapers().running.erase(pid);
        }
    }
    return killed.size();
}

// Everything below runs between fork and exec of a multi-threaded process: system calls only, no allocation.

long nowMs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

void sleepMs(long ms)
{
    timespec pause { 0, ms * 1000000 };
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) { }
}

void reportError(int error)
{
    [[maybe_unused]] const auto ignored = ::write(kExecReportFd, &error, sizeof error);
}

// The reaper's own children but the core, read from /proc/self/task/<pid>/children (a subreaper gets every orphan
// of the core's tree there); at most `capacity` of them.
int otherChildren(pid_t self, pid_t core, pid_t *children, int capacity)
{
    char path[64] = "/proc/self/task/";
    char digits[16];
    int length = 0;
    for (unsigned value = static_cast<unsigned>(self); value > 0 || length == 0; value /= 10) {
        digits[length++] = static_cast<char>('0' + value % 10);
    }
    int at = 16;
    while (length > 0) {
        path[at++] = digits[--length];
    }
    const char suffix[] = "/children";
    for (const char c : suffix) {
        path[at++] = c;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char buffer[4096];
    int count = 0;
    long value = -1;
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] >= '0' && buffer[i] <= '9') {
                value = (value < 0 ? 0 : value * 10) + (buffer[i] - '0');
            } else if (value >= 0) {
                if (value != core && count < capacity) {
                    children[count++] = static_cast<pid_t>(value);
                }
                value = -1;
            }
        }
    }
    if (value >= 0 && value != core && count < capacity) {
        children[count++] = static_cast<pid_t>(value);
    }
    ::close(fd);
    return count;
}

bool coreExited(pid_t core)
{
    siginfo_t info {};
    // WNOWAIT: the core stays a zombie, so its id (which is its group's) cannot be reused while it is signalled.
    return ::waitid(P_PID, static_cast<id_t>(core), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == core;
}

// Reaps every child that has ended but the core, however many there are: a core's tree that orphans processes
// in a loop hands the reaper a thousand a second, each holding a process id until it is reaped.
void reapOthers(pid_t self, pid_t core)
{
    for (;;) {
        siginfo_t info {};
        // Looked at without reaping, so that the core's zombie stays (see coreExited).
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
            return;
        }
        if (info.si_pid == core) {
            break;
        }
        if (::waitpid(info.si_pid, nullptr, WNOHANG) != info.si_pid) {
            return;
        }
    }
    // The core has ended, and its kept zombie is what that look finds again: the others are found by their ids.
    pid_t children[256];
    for (;;) {
        const int count = otherChildren(self, core, children, 256);
        int reaped = 0;
        for (int i = 0; i < count; ++i) {
            reaped += ::waitpid(children[i], nullptr, WNOHANG) == children[i] ? 1 : 0;
        }
        if (count < 256 || reaped == 0) {
            return;
        }
    }
}

// Signals the core's group and every other child of the reaper, reaps those that ended; true once nothing but the
// core's zombie is left.
bool signalTree(pid_t self, pid_t core, int signal)
{
    ::kill(-core, signal);
    pid_t children[256];
    const int count = otherChildren(self, core, children, 256);
    for (int i = 0; i < count; ++i) {
        ::kill(children[i], signal);
    }
    reapOthers(self, core);
    return coreExited(core) && otherChildren(self, core, children, 1) == 0;
}

volatile sig_atomic_t g_stopRequested = 0;

void onStopRequest(int)
{
    g_stopRequested = 1;
}

// Only wakes the wait: the children are reaped after it.
void onChildEnded(int) { }

// The reaper: it leads the core's tree for the service. It starts the core in a process group of its own and
// waits until the core exits, the service asks it to stop (SIGTERM) or the service has ended (the life pipe hangs
// up, also after SIGKILL of the service); then it ends the core's group and everything that left it: SIGTERM, a
// bounded wait, SIGKILL. As a subreaper it inherits whatever the core's tree orphans, so nothing escapes by
// leaving the group.
[[noreturn]] void runReaper(const char *program, char *const *argv, char *const *envp)
{
    // A stop request (SIGTERM) and a child's end (SIGCHLD) are taken only inside ppoll below, so that none is lost
    // between a check and a wait.
    struct sigaction action {};
    action.sa_handler = onStopRequest;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    // Exited children must stay until reaped here (an ignored SIGCHLD would reap the core behind our back): a
    // handler that only wakes the wait.
    struct sigaction childEnded {};
    childEnded.sa_handler = onChildEnded;
    sigemptyset(&childEnded.sa_mask);
    ::sigaction(SIGCHLD, &childEnded, nullptr);
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGTERM);
    sigaddset(&taken, SIGCHLD);
    sigset_t waiting;
    ::sigprocmask(SIG_BLOCK, &taken, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGCHLD);

    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::setpgid(0, 0);
    const pid_t self = ::getpid();
    const pid_t core = ::fork();
    if (core < 0) {
        reportError(errno);
        ::_exit(127);
    }
    if (core == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != self) {
            ::_exit(127);
        }
        // The core starts with default signal handling, not the service's blocked stop signals or ignored SIGPIPE
        // (the reaper's handlers are reset by the exec).
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::close(kLifeFd);
        ::close(kLockFd);
        ::execve(program, argv, envp);
        reportError(errno);
        ::_exit(127);
    }
    // Also here, so that the group exists before it is signalled, whichever side runs first.
    ::setpgid(core, core);
    ::close(kExecReportFd);
    ::close(STDIN_FILENO);

    const int coreFd = static_cast<int>(::syscall(SYS_pidfd_open, core, 0));
    for (;;) {
        if (g_stopRequested || coreExited(core)) {
            break;
        }
        pollfd watched[2] = { { kLifeFd, POLLIN, 0 }, { coreFd, POLLIN, 0 } };
        // Without a pidfd (an old kernel) the core's exit is looked for four times a second.
        const timespec timeout { coreFd >= 0 ? 2 : 0, coreFd >= 0 ? 0 : 250000000 };
        const int ready = ::ppoll(watched, coreFd >= 0 ? 2 : 1, &timeout, &waiting);
        if (ready > 0 && watched[0].revents != 0) {
            break;
        }
        // Orphans of the core's tree that ended meanwhile are reaped at once (never the core itself). One that ends
        // while they are reaped leaves SIGCHLD pending, which ends the next wait at once.
        reapOthers(self, core);
    }
    const long termUntil = nowMs() + kTermGraceMs;
    bool gone = signalTree(self, core, SIGTERM);
    while (!gone && nowMs() < termUntil) {
        sleepMs(20);
        gone = signalTree(self, core, 0);
    }
    const long killUntil = nowMs() + kKillLimitMs;
    while (!gone && nowMs() < killUntil) {
        gone = signalTree(self, core, SIGKILL);
        if (!gone) {
            sleepMs(10);
        }
    }
    ::waitpid(core, nullptr, WNOHANG);
    ::_exit(0);
}

// The service's side of one core: the reaper process that leads it (see runReaper).
class LinuxChild final : public ChildProcess {
public:
    LinuxChild(pid_t reaper, int inputFd, int lifeFd, std::string input)
        : m_pid(reaper)
        , m_lifeFd(lifeFd)
    {
        m_writer = std::thread([fd = inputFd, input = std::move(input)] {
            std::size_t written = 0;
            while (written < input.size()) {
                const auto count = ::write(fd, input.data() + written, input.size() - written);
                if (count < 0 && errno == EINTR) {
                    continue;
                }
                if (count <= 0) {
                    break;
                }
                written += static_cast<std::size_t>(count);
            }
            ::close(fd);
        });
        m_waiter = std::thread([this] {
            // Waited for without reaping, then reaped and struck off in one step (see Reapers).
            siginfo_t info {};
            while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) { }
            {
                std::lock_guard lock(reapers().mutex);
                while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
                reapers().running.erase(m_pid);
                reapers().endedSinceLook = true;
            }
            reapers().ended.notify_all();
            std::lock_guard lock(m_mutex);
            m_reaped = true;
            ::close(m_lifeFd);
            m_exited.notify_all();
        });
    }

    ~LinuxChild() override
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_reaped && !m_asked) {
                m_asked = true;
                ::kill(m_pid, SIGTERM);
            }
        }
        if (!waitFor(std::chrono::seconds(5))) {
            kill();
        }
        m_waiter.join();
        m_writer.join();
    }

    std::uint32_t pid() const override { return static_cast<std::uint32_t>(m_pid); }

    // The first call asks the reaper to end the core's tree; a later one (the tree did not end in time) kills the
    // reaper, whose core then gets its parent-death signal. The id is the reaper's until it is reaped here.
    void kill() override
    {
        std::lock_guard lock(m_mutex);
        if (m_reaped) {
            return;
        }
        ::kill(m_pid, m_asked ? SIGKILL : SIGTERM);
        m_asked = true;
    }

    bool waitFor(std::chrono::milliseconds timeout) override
    {
        std::unique_lock lock(m_mutex);
        return m_exited.wait_for(lock, timeout, [this] { return m_reaped; });
    }

    bool exited() override
    {
        std::lock_guard lock(m_mutex);
        return m_reaped;
    }

private:
    pid_t m_pid;
    int m_lifeFd;
    std::mutex m_mutex;
    std::condition_variable m_exited;
    bool m_reaped = false;
    bool m_asked = false;
    std::thread m_writer;
    std::thread m_waiter;
};

// Moves `fd` to `target` in the reaper; -1 closes the target instead.
void placeFd(int fd, int target)
{
    if (fd < 0) {
        ::close(target);
    } else if (fd != target) {
        ::dup2(fd, target);
    } else {
        ::fcntl(fd, F_SETFD, 0);
    }
}

} // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(
    const std::string &program, const std::vector<std::string> &arguments, std::string input)
{
    // A core that exits before reading its input must not end the service through SIGPIPE.
    static const bool ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignored;

    std::vector<std::string> environment;
    for (char **entry = environ; entry && *entry; ++entry) {
        environment.emplace_back(*entry);
    }
    environment = withoutProxyVariables(environment);
    std::vector<char *> envp;
    for (auto &entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argvStorage { program };
    argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (auto &argument : argvStorage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    // input: the core's standard input; report: a failed start of the core (closes on its exec); life: its write
    // end stays in the service, so the reaper sees it hang up once the service has ended, however it ended.
    int inputPipe[2], reportPipe[2], lifePipe[2];
    if (::pipe2(inputPipe, O_CLOEXEC) != 0) {
        return systemError(errno);
    }
    if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(inputPipe[0]);
        ::close(inputPipe[1]);
        return systemError(error);
    }
    if (::pipe2(lifePipe, O_CLOEXEC) != 0) {
        const int error = errno;
        for (int fd : { inputPipe[0], inputPipe[1], reportPipe[0], reportPipe[1] }) {
            ::close(fd);
        }
        return systemError(error);
    }
    const int lockFd = linux_impl::inheritedLockFd();
    const pid_t parent = ::getpid();
    std::unique_lock registry(reapers().mutex);
    const pid_t pid = ::fork();
    if (pid > 0) {
        reapers().running.insert(pid);
        registry.unlock();
    } else if (pid == 0) {
        registry.release(); // the child's copy is never touched again
    } else {
        registry.unlock();
    }
    if (pid < 0) {
        const int error = errno;
        for (int fd : { inputPipe[0], inputPipe[1], reportPipe[0], reportPipe[1], lifePipe[0], lifePipe[1] }) {
            ::close(fd);
        }
        return systemError(error);
    }
    if (pid == 0) {
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // Every descriptor is first lifted above the fixed numbers, then put in place; all others are closed, so
        // that no reaper keeps another's life pipe open.
        const int lifted[4] = { ::fcntl(inputPipe[0], F_DUPFD_CLOEXEC, 16), ::fcntl(reportPipe[1], F_DUPFD_CLOEXEC, 16),
            ::fcntl(lifePipe[0], F_DUPFD_CLOEXEC, 16), lockFd >= 0 ? ::fcntl(lockFd, F_DUPFD_CLOEXEC, 16) : -1 };
        const int devNull = ::fcntl(::open("/dev/null", O_WRONLY | O_CLOEXEC), F_DUPFD_CLOEXEC, 16);
        placeFd(lifted[0], STDIN_FILENO);
        placeFd(devNull, STDOUT_FILENO);
        placeFd(devNull, STDERR_FILENO);
        placeFd(lifted[1], kExecReportFd);
        placeFd(lifted[2], kLifeFd);
        placeFd(lifted[3], kLockFd);
        // The reaper's own descriptors past the standard ones end at the core's exec.
        for (int fd : { kExecReportFd, kLifeFd, kLockFd }) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        if (::syscall(SYS_close_range, kLockFd + 1, ~0U, 0) != 0) {
            for (int fd = kLockFd + 1; fd < 4096; ++fd) {
                ::close(fd);
            }
        }
        runReaper(program.c_str(), argv.data(), envp.data());
    }
    ::close(inputPipe[0]);
    ::close(reportPipe[1]);
    ::close(lifePipe[0]);
    int execError = 0;
    ssize_t got;
    while ((got = ::read(reportPipe[0], &execError, sizeof execError)) < 0 && errno == EINTR) { }
    ::close(reportPipe[0]);
    if (got == static_cast<ssize_t>(sizeof execError)) {
        ::close(inputPipe[1]);
        ::close(lifePipe[1]);
        siginfo_t info {};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) { }
        {
            std::lock_guard lock(reapers().mutex);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
            reapers().running.erase(pid);
        }
        return systemError(execError);
    }
    return std::unique_ptr<ChildProcess>(new LinuxChild(pid, inputPipe[1], lifePipe[1], std::move(input)));
}

namespace linux_impl {

OrphanSweeper::OrphanSweeper()
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

OrphanSweeper::~OrphanSweeper()
{
    m_thread.request_stop();
    reapers().ended.notify_all();
}

void OrphanSweeper::run(std::stop_token stop)
{
    // Right after a reaper ended, the orphans of its core's tree arrive as the core dies: looked for often for a
    // while, then at a calm pace.
    constexpr auto kBurst = std::chrono::seconds(2);
    constexpr auto kBurstPace = std::chrono::milliseconds(20);
    constexpr auto kCalmPace = std::chrono::milliseconds(500);
    auto burstUntil = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        sweep(false);
        std::unique_lock lock(reapers().mutex);
        const auto pace = std::chrono::steady_clock::now() < burstUntil ? kBurstPace : kCalmPace;
        reapers().ended.wait_for(lock, stop, pace, [] { return reapers().endedSinceLook; });
        if (reapers().endedSinceLook) {
            reapers().endedSinceLook = false;
            burstUntil = std::chrono::steady_clock::now() + kBurst;
        }
    }
}

void OrphanSweeper::endAll()
{
    m_thread.request_stop();
    reapers().ended.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // What a killed child leaves is handed to this process in turn: until a look finds no child at all.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sweep(true) > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace linux_impl

} // namespace vesk::sharing
