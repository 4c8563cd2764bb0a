// A terminal for tests/win32/session_end.sh: a console of its own (with a window where there is a display) from
// which it starts vesk.exe, as a user starts it from a terminal; once the trigger file exists it ends the console's
// life the way the mode says, then waits for vesk.exe to end and prints how it ended.
//   vesk-test-console.exe VESK_EXE TRIGGER_FILE ctrl-c|ctrl-break|close
// ctrl-c, ctrl-break: the key presses as the console delivers them to every process on it (GenerateConsoleCtrlEvent).
// close: the console's window is closed, as the user closes the terminal.
// Exit code: vesk.exe's, 124 when it still runs 60 s after the event, 2 for a wrong start.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// This program stays for the whole run: the events it makes reach it too.
BOOL WINAPI keepRunning(DWORD)
{
    return TRUE;
}

bool exists(const wchar_t *path)
{
    return ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: vesk-test-console.exe VESK_EXE TRIGGER_FILE ctrl-c|ctrl-break|close\n");
        return 2;
    }
    const std::wstring mode = argv[3];
    if (mode != L"ctrl-c" && mode != L"ctrl-break" && mode != L"close") {
        std::fprintf(stderr, "unknown mode\n");
        return 2;
    }
    // The terminal's console: one of its own, not the one wine gives a program started from a shell.
    ::FreeConsole();
    if (!::AllocConsole()) {
        std::fprintf(stderr, "no console: error %lu\n", ::GetLastError());
        return 2;
    }
    ::SetConsoleCtrlHandler(keepRunning, TRUE);

    std::wstring command = L"\"" + std::wstring(argv[1]) + L"\"";
    STARTUPINFOW startup {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process {};
    if (!::CreateProcessW(argv[1], command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "cannot start vesk.exe: error %lu\n", ::GetLastError());
        return 2;
    }
    ::CloseHandle(process.hThread);
    std::printf(
        "vesk.exe started, pid %lu, console window %s\n", process.dwProcessId, ::GetConsoleWindow() ? "shown" : "none");
    std::fflush(stdout);

    // Until the script says the app is connected (bounded: the script's own run is).
    for (int i = 0; i < 6000 && !exists(argv[2]); ++i) {
        if (::WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0) {
            DWORD code = 0;
            ::GetExitCodeProcess(process.hProcess, &code);
            std::printf("vesk.exe ended before the event with code %lu\n", code);
            return static_cast<int>(code == 0 ? 3 : code);
        }
    }
    if (mode == L"close") {
        const HWND console = ::GetConsoleWindow();
        if (!console) {
            std::fprintf(stderr, "the console has no window to close\n");
            ::TerminateProcess(process.hProcess, 1);
            return 2;
        }
        ::PostMessageW(console, WM_CLOSE, 0, 0);
    } else {
        const DWORD event = mode == L"ctrl-c" ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
        if (!::GenerateConsoleCtrlEvent(event, 0)) {
            std::fprintf(stderr, "the console cannot send the event: error %lu\n", ::GetLastError());
            ::TerminateProcess(process.hProcess, 1);
            return 2;
        }
    }
    std::printf("event sent\n");
    std::fflush(stdout);
    if (::WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        std::printf("vesk.exe still runs 60 s after the event\n");
        return 124;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    std::printf("vesk.exe ended with code %lu\n", code);
    return static_cast<int>(code);
}
