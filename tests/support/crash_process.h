#pragma once

#include <QtGlobal>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/types.h>
#endif

namespace vesk::test {

// Ends the process `pid` as a crash would: at once, with no chance to clean up after itself.
inline void crashProcess(qint64 pid)
{
#ifdef _WIN32
    const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    ASSERT_NE(process, nullptr);
    EXPECT_TRUE(::TerminateProcess(process, 3));
    ::CloseHandle(process);
#else
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
#endif
}

} // namespace vesk::test
