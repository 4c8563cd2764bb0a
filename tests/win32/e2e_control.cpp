// Asks the running packaged vesk.exe to end, the ways a Windows user and the installer do, for the package's
// end-to-end run under wine (tests/win32/package_end_to_end.sh):
//   vesk-e2e-control close       the main window's close button (WM_CLOSE to the top-level window "Vesk")
//   vesk-e2e-control update      the installer's request "Vesk.Desktop.ShutdownForUpdate" to the runner's
//                                activation window
// Exit code 0 when the request was delivered (for "update": the runner passed it to the app), 1 otherwise.
// Plain Win32: it links nothing of the app.

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

HWND mainWindow()
{
    return ::FindWindowW(nullptr, L"Vesk");
}

int closeWindow()
{
    const HWND window = mainWindow();
    if (!window) {
        std::fprintf(stderr, "vesk-e2e-control: no window \"Vesk\"\n");
        return 1;
    }
    return ::PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
}

int shutdownForUpdate()
{
    // As the installer asks: again every 250 ms for up to a minute while the runner drops the request, which it
    // does until the app has finished its start.
    const UINT message = ::RegisterWindowMessageW(L"Vesk.Desktop.ShutdownForUpdate");
    for (int attempt = 0; attempt < 240; ++attempt) {
        const HWND window = ::FindWindowExW(HWND_MESSAGE, nullptr, L"VESK_RUNNER_WIN32_WINDOW", nullptr);
        if (!window) {
            std::fprintf(stderr, "vesk-e2e-control: no activation window\n");
            return 1;
        }
        DWORD_PTR answer = 0;
        if (!::SendMessageTimeoutW(window, message, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer)) {
            std::fprintf(stderr, "vesk-e2e-control: the activation window did not answer\n");
            return 1;
        }
        if (answer == 1) {
            return 0;
        }
        ::Sleep(250);
    }
    std::fprintf(stderr, "vesk-e2e-control: the runner dropped the request for a minute (the app never got ready)\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string what = argc == 2 ? argv[1] : "";
    if (what == "close") {
        return closeWindow();
    }
    if (what == "update") {
        return shutdownForUpdate();
    }
    std::fprintf(stderr, "usage: vesk-e2e-control close|update\n");
    return 2;
}
