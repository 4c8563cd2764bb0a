#include "sharing-service/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char **environ;

namespace vesk::sharing {

namespace {

class LinuxChild final : public ChildProcess {
public:
    LinuxChild(pid_t pid, int inputFd, std::string input)
        : m_pid(pid)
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
            // The core leads a process group of its own. Once it has exited, but before it is reaped (so that its
            // id, which is the group's, cannot have been reused), whatever it started is ended with it.
            siginfo_t info {};
            while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) { }
            ::kill(-m_pid, SIGKILL);
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
            std::lock_guard lock(m_mutex);
            m_reaped = true;
            m_exited.notify_all();
        });
    }

    ~LinuxChild() override
    {
        kill();
        m_waiter.join();
        m_writer.join();
    }

    std::uint32_t pid() const override { return static_cast<std::uint32_t>(m_pid); }

    void kill() override
    {
        std::lock_guard lock(m_mutex);
        if (!m_reaped) {
            // The whole group: a core's own children end with it.
            ::kill(-m_pid, SIGKILL);
            ::kill(m_pid, SIGKILL);
        }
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
    std::mutex m_mutex;
    std::condition_variable m_exited;
    bool m_reaped = false;
    std::thread m_writer;
    std::thread m_waiter;
};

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

    int inputPipe[2];
    if (::pipe2(inputPipe, O_CLOEXEC) != 0) {
        return systemError(errno);
    }
    // The child reports a failed exec through this pipe; it closes on a successful exec.
    int execPipe[2];
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        ::close(inputPipe[0]);
        ::close(inputPipe[1]);
        return systemError(errno);
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        for (int fd : { inputPipe[0], inputPipe[1], execPipe[0], execPipe[1] }) {
            ::close(fd);
        }
        return systemError(error);
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::setpgid(0, 0);
        // The core starts with default signal handling, not the service's blocked stop signals or ignored SIGPIPE.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(inputPipe[0], STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        ::execve(program.c_str(), argv.data(), envp.data());
        const int error = errno;
        [[maybe_unused]] auto ignoredWrite = ::write(execPipe[1], &error, sizeof error);
        ::_exit(127);
    }
    // Also here, so that the group exists before anyone signals it, whichever side runs first.
    ::setpgid(pid, pid);
    ::close(inputPipe[0]);
    ::close(execPipe[1]);
    int execError = 0;
    ssize_t got;
    while ((got = ::read(execPipe[0], &execError, sizeof execError)) < 0 && errno == EINTR) { }
    ::close(execPipe[0]);
    if (got == static_cast<ssize_t>(sizeof execError)) {
        ::close(inputPipe[1]);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        return systemError(execError);
    }
    return std::unique_ptr<ChildProcess>(new LinuxChild(pid, inputPipe[1], std::move(input)));
}

} // namespace vesk::sharing
