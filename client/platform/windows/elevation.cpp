/*
 * Answers whether the process has an elevated token, finds the path of its own executable, and
 * starts a program through the shell's elevation prompt. The three functions share no state.
 * Failures come back as values: false, an empty string or an error number.
 */
#include "client/platform/windows/elevation.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <vector>

namespace vesk::platform::windows {

bool isProcessElevated()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    TOKEN_ELEVATION elevation {};
    DWORD size = 0;
    const BOOL ok = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    ::CloseHandle(token);
    return ok && elevation.TokenIsElevated != 0;
}

std::wstring currentExecutablePath()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            return std::wstring(buffer.data(), length);
        }
        // A full buffer means the path was cut, so the size doubles from 260 to 520 and on up to
        // 33280; a path that fills even that yields an empty string.
        if (buffer.size() >= 32768) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

ElevatedLaunch launchElevated(const std::wstring &executable, const std::wstring &parameters)
{
    // The shell may use COM on this thread; balance only an initialisation this call made.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info {};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = executable.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    ElevatedLaunch launch;
    launch.started = ::ShellExecuteExW(&info) != FALSE;
    if (!launch.started) {
        // Read before CoUninitialize, which may overwrite the thread's last error.
        launch.error = ::GetLastError();
    }
    // S_FALSE (COM already initialised in this mode) also succeeds and needs its balancing call;
    // RPC_E_CHANGED_MODE fails and must not get one.
    if (SUCCEEDED(com)) {
        ::CoUninitialize();
    }
    return launch;
}

} // namespace vesk::platform::windows
