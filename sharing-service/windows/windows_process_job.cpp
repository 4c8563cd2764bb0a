/*
 * Ties worker processes to this one through a job object. initJob must succeed before watchProcess
 * can add a process; closeJob drops the handle.
 */
#include "sharing-service/process_job.h"
#include "sharing-service/windows/windows_error.h"

namespace vesk::sharing {

using namespace windows_impl;

namespace {

// Written once by initJob before other threads start, then only read; closed at exit.
HANDLE g_job = nullptr;

} // namespace

Status initJob()
{
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        return lastError();
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits {};
    // When the last handle to the job closes, the system ends the processes in it, so workers do
    // not outlive this process even if it crashes.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        return lastError();
    }
    g_job = job.release();
    return std::nullopt;
}

Status watchProcess(std::uint32_t processId)
{
    if (!g_job) {
        return fail("worker job unavailable");
    }
    // These are the two rights that AssignProcessToJobObject needs on the process.
    Handle process(::OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, processId));
    if (!process) {
        return lastError();
    }
    if (!::AssignProcessToJobObject(g_job, process.get())) {
        return lastError();
    }
    return std::nullopt;
}

void closeJob()
{
    if (g_job) {
        ::CloseHandle(g_job);
        g_job = nullptr;
    }
}

} // namespace vesk::sharing
