/*
 * Checks that a process added to the kill-on-close job dies with the process that holds the job.
 * Three processes take part: this test starts a parent helper, which starts a sleeper, adds it to
 * its job and writes the sleeper's id to a file. The test polls that file, opens the sleeper,
 * terminates the parent and waits for both to end. The second test covers ids that cannot be
 * added.
 */
#include "client/platform/windows/kill_on_close_job.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vesk::platform::windows {
namespace {

// Looks beside the running test program, so the current directory does not matter.
std::filesystem::path helper(const wchar_t *name)
{
    wchar_t self[MAX_PATH] = {};
    EXPECT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    return std::filesystem::path(self).parent_path() / L"helpers" / name;
}

// A child added to the job ends when its parent is ended outright, without closing anything itself.
TEST(KillOnCloseJob, ChildrenEndWithTheProcessThatHoldsTheJob)
{
    const std::filesystem::path parent = helper(L"job_parent.exe");
    const std::filesystem::path sleeper = helper(L"job_sleeper.exe");
    ASSERT_TRUE(std::filesystem::exists(parent)) << parent.string();
    wchar_t temporary[MAX_PATH] = {};
    ASSERT_GT(::GetTempPathW(MAX_PATH, temporary), 0u);
    const std::filesystem::path pidFile
        = std::filesystem::path(temporary) / (L"vesk-job-" + std::to_wstring(::GetCurrentProcessId()) + L".txt");
    // Windows reuses process ids, so a file left under the same name could hand the test a wrong
    // child id.
    std::filesystem::remove(pidFile);

    std::wstring commandLine
        = L"\"" + parent.wstring() + L"\" \"" + sleeper.wstring() + L"\" \"" + pidFile.wstring() + L"\"";
    STARTUPINFOW startup {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started {};
    ASSERT_TRUE(::CreateProcessW(
        parent.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
        << ::GetLastError();
    ::CloseHandle(started.hThread);

    unsigned long childId = 0;
    // Waits up to 300 * 50 ms = 15 s, well within the 60 s the parent sleeps. The file may be
    // missing or still empty, and a failed read puts the id back to 0 so the loop goes on.
    for (int attempt = 0; attempt < 300 && childId == 0; ++attempt) {
        std::ifstream in(pidFile);
        if (!(in >> childId)) {
            childId = 0;
            ::Sleep(50);
        }
    }
    ASSERT_NE(childId, 0u) << "the parent did not report its child";
    // Opened while the parent lives. The handle keeps referring to this process even after it
    // ends, so the later wait cannot meet another one.
    HANDLE child = ::OpenProcess(SYNCHRONIZE, FALSE, childId);
    ASSERT_NE(child, nullptr) << ::GetLastError();
    EXPECT_EQ(::WaitForSingleObject(child, 200), static_cast<DWORD>(WAIT_TIMEOUT)); // still running

    // Termination runs no clean-up code in the parent. Windows closes its handles, and closing the
    // last handle to the job ends the child.
    ASSERT_TRUE(::TerminateProcess(started.hProcess, 9));
    EXPECT_EQ(::WaitForSingleObject(started.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(::WaitForSingleObject(child, 10000), static_cast<DWORD>(WAIT_OBJECT_0)) << "the child outlived it";
    ::CloseHandle(child);
    ::CloseHandle(started.hProcess);
    std::filesystem::remove(pidFile);
}

TEST(KillOnCloseJob, RefusesProcessesThatCannotBeAdded)
{
    EXPECT_EQ(addToKillOnCloseJob(0), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
    // Process ids are multiples of four; this one is never handed out.
    EXPECT_NE(addToKillOnCloseJob(0x7FFFFFFD), 0u);
}

} // namespace
} // namespace vesk::platform::windows
