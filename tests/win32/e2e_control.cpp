// Asks the running packaged vesk.exe to end, the ways a Windows user and the installer do, for the package's
// end-to-end run under wine (tests/win32/package_end_to_end.sh):
//   vesk-e2e-control close       the main window's close button (WM_CLOSE to the top-level window "Vesk")
//   vesk-e2e-control tray-quit   the tray icon's menu, its last item "Quit Vesk" (the icon's context-menu
//                                notification, then Up and Return in the menu that opens)
//   vesk-e2e-control update      the installer's request "Vesk.Desktop.ShutdownForUpdate" to the runner's
//                                activation window
// Exit code 0 when the request was delivered (for "update": the runner passed it to the app), 1 otherwise.
// Plain Win32: it links nothing of the app.

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// Qt's notification-area window and the message its icon reports to (Qt's own numbers; the notification
// carries the event in the low word of lParam, the icon's id in the high word and the anchor point in wParam).
constexpr const wchar_t *kTrayWindowClass = L"QTrayIconMessageWindowClass";
constexpr UINT kTrayNotification = WM_APP + 101;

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

struct PopupSearch {
    DWORD process = 0;
    HWND found = nullptr;
};

BOOL CALLBACK findPopup(HWND window, LPARAM parameter)
{
    auto *search = reinterpret_cast<PopupSearch *>(parameter);
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    wchar_t name[256] = {};
    ::GetClassNameW(window, name, 255);
    if (process == search->process && ::IsWindowVisible(window) && std::wcsstr(name, L"Popup")) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

void pressKey(HWND window, WPARAM key)
{
    const UINT scan = ::MapVirtualKeyW(static_cast<UINT>(key), MAPVK_VK_TO_VSC);
    ::PostMessageW(window, WM_KEYDOWN, key, 1 | (static_cast<LPARAM>(scan) << 16));
    ::PostMessageW(window, WM_KEYUP, key, 1 | (static_cast<LPARAM>(scan) << 16) | (3LL << 30));
}

int quitFromTray()
{
    const HWND tray = ::FindWindowW(kTrayWindowClass, nullptr);
    if (!tray) {
        std::fprintf(stderr, "vesk-e2e-control: no notification-area icon\n");
        return 1;
    }
    ::PostMessageW(tray, kTrayNotification, MAKEWPARAM(400, 300), MAKELPARAM(WM_CONTEXTMENU, 0));
    PopupSearch search;
    ::GetWindowThreadProcessId(tray, &search.process);
    for (int i = 0; i < 100 && !search.found; ++i) {
        ::Sleep(100);
        ::EnumWindows(findPopup, reinterpret_cast<LPARAM>(&search));
    }
    if (!search.found) {
        std::fprintf(stderr, "vesk-e2e-control: the tray menu did not open\n");
        return 1;
    }
    // Up from no selection is the last item.
    pressKey(search.found, VK_UP);
    ::Sleep(300);
    pressKey(search.found, VK_RETURN);
    return 0;
}

int shutdownForUpdate()
{
    const HWND window = ::FindWindowExW(HWND_MESSAGE, nullptr, L"VESK_RUNNER_WIN32_WINDOW", nullptr);
    if (!window) {
        std::fprintf(stderr, "vesk-e2e-control: no activation window\n");
        return 1;
    }
    const UINT message = ::RegisterWindowMessageW(L"Vesk.Desktop.ShutdownForUpdate");
    DWORD_PTR answer = 0;
    if (!::SendMessageTimeoutW(window, message, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer)) {
        std::fprintf(stderr, "vesk-e2e-control: the activation window did not answer\n");
        return 1;
    }
    if (answer != 1) {
        std::fprintf(stderr, "vesk-e2e-control: the runner dropped the request (the app is not ready)\n");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string what = argc == 2 ? argv[1] : "";
    if (what == "close") {
        return closeWindow();
    }
    if (what == "tray-quit") {
        return quitFromTray();
    }
    if (what == "update") {
        return shutdownForUpdate();
    }
    std::fprintf(stderr, "usage: vesk-e2e-control close|tray-quit|update\n");
    return 2;
}
