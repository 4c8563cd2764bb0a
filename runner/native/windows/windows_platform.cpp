// The runner's operating-system services on Windows.
#include "runner/native/platform.h"
#include "runner/native/runner_paths.h"
#include "runner/native/text_conversion.h"
#include "runner/native/windows/windows_network.h"
#include "runner/native/windows/windows_power_request.h"
#include "runner/native/windows/windows_process_job.h"
#include "runner/native/windows/windows_service_query.h"
#include "runner/native/windows/windows_single_instance.h"
#include "runner/native/windows/windows_taskbar_identity.h"
#include "runner/native/windows/windows_tun_guard.h"

#include <windows.h>

#include <dwmapi.h>
#include <io.h>

#include <cstdio>
#include <ios>

namespace vesk::runner::native {

namespace {

// The immersive dark-mode attribute of a window's title bar.
constexpr DWORD kDwmUseImmersiveDarkMode = 20;

} // namespace

std::unique_ptr<InstancePlatform> makeInstancePlatform()
{
    return std::make_unique<windows_impl::WindowsInstancePlatform>(windows_impl::instanceMutexName());
}

std::unique_ptr<GuardBackend> makeGuardBackend()
{
    return std::make_unique<windows_impl::WfpGuardBackend>();
}

std::unique_ptr<PowerRequest> makePowerRequest()
{
    return std::make_unique<windows_impl::WindowsPowerRequest>();
}

std::unique_ptr<ProcessJob> makeProcessJob()
{
    return std::make_unique<windows_impl::WindowsProcessJob>();
}

ServiceState querySharingService()
{
    return windows_impl::queryService(toWide(utf8ToUtf16Lenient(kSharingServiceName)));
}

std::optional<PhysicalNetwork> readPhysicalNetwork()
{
    return windows_impl::readWindowsPhysicalNetwork();
}

std::u16string runnerExecutablePath()
{
    return fromWide(windows_impl::moduleFileName());
}

std::u16string sharingCorePath()
{
    const std::u16string runner = runnerExecutablePath();
    return runner.empty() ? std::u16string() : sharingCorePathFor(runner, u"\\", u"vesk-share.exe");
}

namespace {

bool usableHandle(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

} // namespace

void attachParentConsole()
{
    // N.B. streams that the starter handed over (a pipe, a file) stay where they go: only missing ones are given
    // the console.
    const bool hasOutput = usableHandle(::GetStdHandle(STD_OUTPUT_HANDLE));
    const bool hasError = usableHandle(::GetStdHandle(STD_ERROR_HANDLE));
    if (hasOutput && hasError) {
        return;
    }
    // Started from a terminal: its console. Under a debugger with no terminal: one of its own, for the output.
    const bool attached = ::AttachConsole(ATTACH_PARENT_PROCESS) || (::IsDebuggerPresent() && ::AllocConsole());
    if (!attached) {
        return; // started from the shell, a shortcut or the installer: no console at all
    }
    // The C runtime set these streams up without a console: point them at this one.
    FILE *stream = nullptr;
    const bool output = hasOutput || ::freopen_s(&stream, "CONOUT$", "w", stdout) == 0;
    const bool error = hasError || ::freopen_s(&stream, "CONOUT$", "w", stderr) == 0;
    if (output && !error) {
        ::_dup2(::_fileno(stdout), ::_fileno(stderr));
    }
    if (!hasOutput) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
    if (!hasError) {
        std::setvbuf(stderr, nullptr, _IONBF, 0);
    }
    std::ios::sync_with_stdio(true);
}

ComApartment::ComApartment()
    : m_initialised(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)))
{ }

ComApartment::~ComApartment()
{
    if (m_initialised) {
        ::CoUninitialize();
    }
}

void setProcessIdentity()
{
    windows_impl::setProcessIdentityAndRepairShortcuts();
}

bool setWindowRelaunchProperties(std::uintptr_t window)
{
    const std::wstring runner = windows_impl::moduleFileName();
    const std::wstring icon = toWide(roundedIconPathFor(runnerFolderOf(fromWide(runner))));
    return windows_impl::setRelaunchProperties(reinterpret_cast<HWND>(window), runner, icon);
}

void clearWindowRelaunchProperties(std::uintptr_t window)
{
    windows_impl::clearRelaunchProperties(reinterpret_cast<HWND>(window));
}

void applySystemTheme(std::uintptr_t window)
{
    DWORD lightTheme = 1;
    DWORD size = sizeof(lightTheme);
    if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
            L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &lightTheme, &size)
        != ERROR_SUCCESS) {
        return;
    }
    const BOOL dark = lightTheme == 0 ? TRUE : FALSE;
    ::DwmSetWindowAttribute(reinterpret_cast<HWND>(window), kDwmUseImmersiveDarkMode, &dark, sizeof(dark));
}

} // namespace vesk::runner::native
