// Tells tests/win32/windowed_walk.sh whether the packaged app's main window still answers: a hung UI thread
// leaves the last frame on the screen, which a screenshot cannot tell from a quiet page. Plain Win32.
//   vesk-walk-probe [SECONDS [break]]
//   vesk-walk-probe close
// Exit code 0 when the window "Vesk" answered a message within SECONDS (default 20), 3 when it did not, 4 when
// no such window exists. With "break", a window that did not answer gets a breakpoint in its process, which
// stops it in the debugger the walk attached, so that the debugger can print every thread's stack.
// "close" asks each other window of the app that is shown (a dialog that Escape did not reach, and what it
// opened) to close, as a title bar's close button does: exit code 0 when one was asked, 5 when there is none.
// The main window is the largest visible top-level window named "Vesk": the app's menus carry the name too.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Search {
    HWND found = nullptr;
    long long area = 0;
};

BOOL CALLBACK visit(HWND window, LPARAM context)
{
    wchar_t title[16] = {};
    RECT box {};
    if (IsWindowVisible(window) && GetWindowTextW(window, title, 16) > 0 && lstrcmpW(title, L"Vesk") == 0
        && GetWindowRect(window, &box)) {
        auto *search = reinterpret_cast<Search *>(context);
        const long long area = static_cast<long long>(box.right - box.left) * (box.bottom - box.top);
        if (area > search->area) {
            search->found = window;
            search->area = area;
        }
    }
    return TRUE;
}

struct Others {
    DWORD process = 0;
    HWND main = nullptr;
    std::vector<HWND> windows;
};

BOOL CALLBACK visitOther(HWND window, LPARAM context)
{
    auto *others = reinterpret_cast<Others *>(context);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (window != others->main && process == others->process && IsWindowVisible(window)) {
        others->windows.push_back(window);
    }
    return TRUE;
}

} // namespace

int main(int argc, char **argv)
{
    Search search;
    EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
    if (!search.found) {
        std::fprintf(stderr, "vesk-walk-probe: no window \"Vesk\"\n");
        return 4;
    }
    if (argc > 1 && lstrcmpA(argv[1], "close") == 0) {
        Others others;
        others.main = search.found;
        GetWindowThreadProcessId(search.found, &others.process);
        EnumWindows(visitOther, reinterpret_cast<LPARAM>(&others));
        if (others.windows.empty()) {
            return 5;
        }
        bool asked = true;
        for (HWND window : others.windows) {
            asked = PostMessageW(window, WM_CLOSE, 0, 0) && asked;
        }
        return asked ? 0 : 1;
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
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
