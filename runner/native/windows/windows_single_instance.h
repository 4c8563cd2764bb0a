#pragma once

#include "runner/native/single_instance.h"
#include "runner/native/windows/unique_handle.h"

#include <windows.h>

#include <string>

namespace vesk::runner::native::windows_impl {

// Window class of the running instance's window that receives the registered messages.
inline constexpr const wchar_t *kRunnerWindowClass = L"VESK_RUNNER_WIN32_WINDOW";

// The string form (S-1-5-...) of the SID of the process token's user; empty on any failure.
std::wstring currentUserSid();
// "Local\Vesk.Desktop." followed by that SID; empty when the SID cannot be read.
std::wstring instanceMutexName();

// The registered messages "Vesk.Desktop.Activate" and "Vesk.Desktop.ShutdownForUpdate", registered on first use
// (once per process each).
UINT activationMessage();
UINT shutdownForUpdateMessage();

// The instance lock as a named mutex; the running instance is found by its window class.
class WindowsInstancePlatform : public InstancePlatform {
public:
    // An empty name makes createLock fail.
    explicit WindowsInstancePlatform(std::wstring mutexName);
    ~WindowsInstancePlatform() override;

    LockState createLock() override;
    bool tryTakeLock() override;
    bool activateRunningInstance() override;
    void pause(std::chrono::milliseconds duration) override;
    std::uint64_t nowMs() override;
    void release() override;

private:
    std::wstring m_name;
    UniqueHandle m_mutex;
    bool m_owned = false;
};

} // namespace vesk::runner::native::windows_impl
