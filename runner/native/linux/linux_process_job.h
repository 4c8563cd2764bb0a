#pragma once

#include "runner/native/linux/unique_fd.h"
#include "runner/native/process_job.h"

#include <sys/types.h>

#include <vector>

namespace vesk::runner::native::linux_impl {

// Linux stands in for the kill-on-close job: each watched process is held by a pidfd (so a recycled process id
// can never hit another program), and close() kills every one that still runs. Where pidfds are missing it falls
// back to the process id checked against its start time.
class LinuxProcessJob : public ProcessJob {
public:
    LinuxProcessJob() = default;
    ~LinuxProcessJob() override;

    NativeError watch(std::uint32_t processId) override;
    void close() override;

    std::size_t watchedCount() const { return m_processes.size(); }

private:
    struct Watched {
        pid_t pid = 0;
        UniqueFd pidfd; // invalid when the fallback is used
        unsigned long long startTime = 0; // from /proc/<pid>/stat, for the fallback
    };

    bool stillRuns(const Watched &process) const;
    void forgetEnded();

    std::vector<Watched> m_processes;
};

} // namespace vesk::runner::native::linux_impl
