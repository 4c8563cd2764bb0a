#include "client/platform/windows/internet_settings_notice.h"

#include <windows.h>

namespace vesk::platform::windows {

namespace {

// WinINet option numbers (wininet.h); the library is loaded on demand, so the app does not link it.
constexpr DWORD kSettingsChanged = 39;
constexpr DWORD kRefresh = 37;

using InternetSetOptionFunction = BOOL(WINAPI *)(void *, DWORD, void *, DWORD);

} // namespace

void notifyInternetSettingsChanged()
{
    HMODULE wininet = ::LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!wininet) {
        return;
    }
    const auto setOption = reinterpret_cast<InternetSetOptionFunction>(
        reinterpret_cast<void *>(::GetProcAddress(wininet, "InternetSetOptionW")));
    if (setOption) {
        setOption(nullptr, kSettingsChanged, nullptr, 0);
        setOption(nullptr, kRefresh, nullptr, 0);
    }
    ::FreeLibrary(wininet);
}

} // namespace vesk::platform::windows
