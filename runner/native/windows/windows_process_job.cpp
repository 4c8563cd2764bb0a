#include "runner/native/windows/windows_process_job.h"

namespace vesk::runner::native::windows_impl {

WindowsProcessJob::~WindowsProcessJob()
{
    close();
}

NativeError WindowsProcessJob::watch(std::uint32_t processId)
{
    if (processId < 1) {
        return kErrorInvalidParameter;
    }
    if (!m_job) {
        UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
        if (!job) {
            return ::GetLastError();
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
            return ::GetLastError(); // the job is closed and forgotten; the next call tries again
        }
        m_job = std::move(job);
    }
    UniqueHandle process(::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, processId));
    if (!process) {
        return ::GetLastError();
    }
    if (!::AssignProcessToJobObject(m_job.get(), process.get())) {
        return ::GetLastError();
    }
    return kSuccess;
}

void WindowsProcessJob::close()
{
    // N.B. closing the last handle makes the system end every process in the job.
    m_job.reset();
}

} // namespace vesk::runner::native::windows_impl
