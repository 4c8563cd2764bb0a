// A parent for the kill-on-close job test: starts the sleeper given as its first argument, adds it to its
// kill-on-close job, writes the sleeper's process id to the file given as its second argument, then waits
// until it is ended.
#include "client/platform/windows/kill_on_close_job.h"

#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3) {
        return 2;
    }
    std::wstring commandLine = L"\"" + std::wstring(argv[1]) + L"\"";
    STARTUPINFOW startup {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child {};
    if (!::CreateProcessW(
            argv[1], commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
        return 3;
    }
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    if (vesk::platform::windows::addToKillOnCloseJob(child.dwProcessId) != 0) {
        return 4;
    }
    FILE *out = _wfopen(argv[2], L"w");
    if (!out) {
        return 5;
    }
    std::fprintf(out, "%lu\n", static_cast<unsigned long>(child.dwProcessId));
    std::fclose(out);
    ::Sleep(60000);
    return 0;
}
