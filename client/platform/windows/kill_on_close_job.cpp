/*
 * Ties child processes to the life of this one through a single process-wide job object. The job
 * is created and configured on first use under a mutex; later calls only open the given process
 * and assign it. Errors are returned as Windows codes, and scoped handles close whatever a failed
 * step leaves behind.
 */
#include "client/platform/windows/kill_on_close_job.h"

#include <windows.h>

#include <mutex>

namespace vesk::platform::windows {

namespace {

// Closes a handle when it goes.
class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle = nullptr)
        : m_handle(handle)
    { }
    ~OwnedHandle()
    {
        if (m_handle) {
            ::CloseHandle(m_handle);
        }
    }
    OwnedHandle(const OwnedHandle &) = delete;
    OwnedHandle &operator=(const OwnedHandle &) = delete;

    HANDLE get() const { return m_handle; }
    HANDLE release()
    {
        HANDLE handle = m_handle;
        m_handle = nullptr;
        return handle;
    }

private:
    HANDLE m_handle;
};

std::mutex g_mutex;
// N.B. never closed: the system closes it with the process, which is what ends the children.
HANDLE g_job = nullptr;

} // namespace

std::uint32_t addToKillOnCloseJob(std::uint32_t processId)
{
    if (processId < 1) {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard lock(g_mutex);
    if (!g_job) {
        OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
        if (!job.get()) {
            // The return value is computed before the scoped handle's destructor runs, so closing
            // cannot overwrite the error code.
            return ::GetLastError();
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
            return ::GetLastError(); // the job goes; the next call tries again
        }
        // Published only once the limit is set, so no child ever joins a job that lacks
        // kill-on-close.
        g_job = job.release();
    }
    // The handle is needed only for the assignment; the process stays in the job after it closes.
    OwnedHandle process(::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, processId));
    if (!process.get()) {
        return ::GetLastError();
    }
    if (!::AssignProcessToJobObject(g_job, process.get())) {
        return ::GetLastError();
    }
    return ERROR_SUCCESS;
}

} // namespace vesk::platform::windows
