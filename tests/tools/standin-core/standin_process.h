#pragma once

// Test helpers: the stand-in core as a child process with its output collected line by line, free loopback
// ports and a temporary folder.

#include "tests/support/free_port.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    const std::filesystem::path &path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

void writeFile(const std::filesystem::path &file, const std::string &content);

class StandinProcess {
public:
    // Starts the stand-in with `arguments` and the current environment plus `environment`.
    StandinProcess(const std::vector<std::string> &arguments, const std::map<std::string, std::string> &environment);
    ~StandinProcess(); // SIGKILL when still running
    StandinProcess(const StandinProcess &) = delete;
    StandinProcess &operator=(const StandinProcess &) = delete;

    // True once a line (standard output or error) containing `text` arrived.
    bool waitForLine(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<std::string> lines() const;
    std::size_t countLines(const std::string &text) const;
    // The exit code once the process ended by itself within the time-out; none otherwise (-signal when killed).
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void terminate(); // SIGTERM
    bool running();

private:
    void readOutput(int fd);

    pid_t m_pid = -1;
    std::optional<int> m_exitCode;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::string m_partial;
};

} // namespace vesk::test
