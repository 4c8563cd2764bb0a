// Tells tests/win32/windowed_walk.sh whether the packaged app's main window still answers: a hung UI thread
// leaves the last frame on the screen, which a screenshot cannot tell from a quiet page. Plain Win32.
//   vesk-walk-probe [SECONDS [break]]
// Exit code 0 when the window "Vesk" answered a message within SECONDS (default 20), 3 when it did not, 4 when
// no such window exists. With "break", a window that did not answer gets a breakpoint in its process, which
// stops it in the debugger the walk attached, so that the debugger can print every thread's stack.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Search {
    HWND found = nullptr;
};

BOOL CALLBACK visit(HWND window, LPARAM context)
{
    wchar_t title[16] = {};
    if (IsWindowVisible(window) && GetWindowTextW(window, title, 16) > 0 && lstrcmpW(title, L"Vesk") == 0) {
        reinterpret_cast<Search *>(context)->found = window;
        return FALSE;
    }
    return TRUE;
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    Search search;
    EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
    if (!search.found) {
        std::fprintf(stderr, "vesk-walk-probe: no window \"Vesk\"\n");
        return 4;
    }
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(search.found, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK,
            UINT(seconds > 0 ? seconds : 20) * 1000, &result)) {
        std::fprintf(
            stderr, "vesk-walk-probe: the window did not answer within %d s (error %lu)\n", seconds, GetLastError());
        DWORD processId = 0;
        GetWindowThreadProcessId(search.found, &processId);
        if (argc > 2 && lstrcmpA(argv[2], "break") == 0 && processId != 0) {
            if (HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, processId)) {
                DebugBreakProcess(process);
                CloseHandle(process);
            }
        }
        return 3;
    }
    return 0;
}
