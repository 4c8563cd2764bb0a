/*
 * Keeps one runner per user and logon session with a named mutex, and lets a later instance bring
 * the running one forward by a window message. createLock makes or opens the mutex, tryTakeLock
 * tests one that another instance held, and release gives it up. An open m_mutex with m_owned
 * false means that another instance has the lock. Windows ties mutex ownership to a thread, so
 * taking and releasing belong on the same one.
 */
#include "runner/native/windows/windows_single_instance.h"

#include <sddl.h>

#include <vector>

namespace vesk::runner::native::windows_impl {

std::wstring currentUserSid()
{
    HANDLE rawToken = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
        return {};
    }
    UniqueHandle token(rawToken);
    // The first call has no buffer and fails on purpose: it only reports the bytes needed.
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return {};
    }
    std::vector<std::uint8_t> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return {};
    }
    // The SID it points to lies in the same buffer, which must therefore outlive the conversion to
    // text.
    const auto *user = reinterpret_cast<const TOKEN_USER *>(buffer.data());
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(user->User.Sid, &text)) {
        return {};
    }
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

std::wstring instanceMutexName()
{
    const std::wstring sid = currentUserSid();
    return sid.empty() ? std::wstring() : L"Local\\Vesk.Desktop." + sid;
}

UINT activationMessage()
{
    static const UINT message = ::RegisterWindowMessageW(L"Vesk.Desktop.Activate");
    return message;
}

UINT shutdownForUpdateMessage()
{
    static const UINT message = ::RegisterWindowMessageW(L"Vesk.Desktop.ShutdownForUpdate");
    return message;
}

WindowsInstancePlatform::WindowsInstancePlatform(std::wstring mutexName)
    : m_name(std::move(mutexName))
{ }

WindowsInstancePlatform::~WindowsInstancePlatform()
{
    release();
}

InstancePlatform::LockState WindowsInstancePlatform::createLock()
{
    release();
    if (m_name.empty()) {
        return LockState::Failed;
    }
    m_mutex.reset(::CreateMutexW(nullptr, TRUE, m_name.c_str()));
    if (!m_mutex) {
        return LockState::Failed;
    }
    // CreateMutexW also succeeds for an existing name but then grants no ownership; only the last
    // error tells the cases apart. The handle stays open for tryTakeLock.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        return LockState::Held;
    }
    m_owned = true;
    return LockState::Created;
}

bool WindowsInstancePlatform::tryTakeLock()
{
    if (!m_mutex) {
        return false;
    }
    // An owner must not wait again: that would succeed and need a second ReleaseMutex.
    if (!m_owned) {
        const DWORD result = ::WaitForSingleObject(m_mutex.get(), 0);
        // An abandoned mutex belonged to an instance that ended without releasing it: take it over.
        m_owned = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    }
    return m_owned;
}

bool WindowsInstancePlatform::activateRunningInstance()
{
    // A top-level window of the class first (as older runners had), then the message-only window.
    HWND window = ::FindWindowW(kRunnerWindowClass, nullptr);
    if (!window) {
        window = ::FindWindowExW(HWND_MESSAGE, nullptr, kRunnerWindowClass, nullptr);
    }
    if (!window) {
        return false;
    }
    DWORD processId = 0;
    ::GetWindowThreadProcessId(window, &processId);
    // The right to take the foreground has to be passed on before the message asks for it.
    if (processId != 0) {
        ::AllowSetForegroundWindow(processId);
    }
    DWORD_PTR result = 0;
    return ::SendMessageTimeoutW(window, activationMessage(), 0, 0, SMTO_ABORTIFHUNG,
               static_cast<UINT>(kActivationSendTimeout.count()), &result)
        != 0;
}

void WindowsInstancePlatform::pause(std::chrono::milliseconds duration)
{
    ::Sleep(static_cast<DWORD>(duration.count()));
}

std::uint64_t WindowsInstancePlatform::nowMs()
{
    return ::GetTickCount64();
}

void WindowsInstancePlatform::release()
{
    if (m_owned && m_mutex) {
        ::ReleaseMutex(m_mutex.get());
    }
    m_owned = false;
    m_mutex.reset();
}

} // namespace vesk::runner::native::windows_impl
