#include "tests/tools/standin-core/standin_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char **environ;

namespace vesk::test {

TempFolder::TempFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "standin-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    m_path = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

void writeFile(const std::filesystem::path &file, const std::string &content)
{
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << content;
}

StandinProcess::StandinProcess(
    const std::vector<std::string> &arguments, const std::map<std::string, std::string> &environment)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argumentTexts { STANDIN_CORE_PATH };
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &text : argumentTexts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    std::map<std::string, std::string> merged;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos && text.rfind("STANDIN_", 0) != 0) {
            merged[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto &[key, value] : environment) {
        merged[key] = value;
    }
    std::vector<std::string> environmentTexts;
    for (const auto &[key, value] : merged) {
        environmentTexts.push_back(key + "=" + value);
    }
    std::vector<char *> envp;
    for (std::string &text : environmentTexts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    const int result = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (result != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("cannot start " + std::string(argv[0]));
    }
    m_reader = std::thread([this, fd = pipeFds[0]] { readOutput(fd); });
}

StandinProcess::~StandinProcess()
{
    if (running()) {
        ::kill(m_pid, SIGKILL);
        waitForExit(std::chrono::seconds(10));
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
}

void StandinProcess::readOutput(int fd)
{
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        std::lock_guard lock(m_mutex);
        m_partial.append(buffer, static_cast<std::size_t>(got));
        std::size_t end;
        while ((end = m_partial.find('\n')) != std::string::npos) {
            m_lines.push_back(m_partial.substr(0, end));
            m_partial.erase(0, end + 1);
        }
        m_changed.notify_all();
    }
    ::close(fd);
}

bool StandinProcess::waitForLine(const std::string &text, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        for (const std::string &line : m_lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

std::vector<std::string> StandinProcess::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::size_t StandinProcess::countLines(const std::string &text) const
{
    std::size_t count = 0;
    for (const std::string &line : lines()) {
        count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

std::optional<int> StandinProcess::waitForExit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_exitCode) {
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return m_exitCode;
}

void StandinProcess::terminate()
{
    if (running()) {
        ::kill(m_pid, SIGTERM);
    }
}

bool StandinProcess::running()
{
    return !waitForExit(std::chrono::milliseconds(0));
}

} // namespace vesk::test
