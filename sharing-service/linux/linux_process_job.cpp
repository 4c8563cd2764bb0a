#include "sharing-service/process_job.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <string>

namespace vesk::sharing {

namespace {

struct Job {
    std::mutex mutex;
    bool open = false;
    std::set<std::uint32_t> processes;
};

Job &job()
{
    static Job instance;
    return instance;
}

// Whether the id still names a child of this process (not yet reaped); a reused id names someone else's.
bool isOwnChild(std::uint32_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!std::getline(file, content)) {
        return false;
    }
    const auto close = content.rfind(')');
    if (close == std::string::npos || close + 4 >= content.size()) {
        return false;
    }
    // After ") " come the state and then the parent id.
    const auto parentStart = content.find(' ', close + 2);
    return parentStart != std::string::npos && std::stol(content.substr(parentStart + 1)) == ::getpid();
}

} // namespace

Status initJob()
{
    std::lock_guard lock(job().mutex);
    job().open = true;
    return std::nullopt;
}

Status watchProcess(std::uint32_t processId)
{
    std::lock_guard lock(job().mutex);
    if (!job().open) {
        return fail("worker job unavailable");
    }
    job().processes.insert(processId);
    return std::nullopt;
}

void closeJob()
{
    std::lock_guard lock(job().mutex);
    for (const auto pid : job().processes) {
        if (isOwnChild(pid)) {
            // Not reaped yet, so the id is still the core's reaper: asked to stop, it ends the core's whole tree.
            ::kill(static_cast<pid_t>(pid), SIGTERM);
        }
    }
    job().processes.clear();
    job().open = false;
}

} // namespace vesk::sharing
