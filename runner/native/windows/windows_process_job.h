#pragma once

#include "runner/native/process_job.h"
#include "runner/native/windows/unique_handle.h"

namespace vesk::runner::native::windows_impl {

// An anonymous job object whose only limit is kill-on-job-close, made by the first watch.
class WindowsProcessJob : public ProcessJob {
public:
    ~WindowsProcessJob() override;

    NativeError watch(std::uint32_t processId) override;
    void close() override;

    bool hasJob() const { return m_job.valid(); }

private:
    UniqueHandle m_job;
};

} // namespace vesk::runner::native::windows_impl
