/*
 * Runs the Windows side of the runner against the real system: mutexes, windows, jobs, services,
 * adapters, shell links, filters and power requests. Helpers supply unique names, temporary
 * folders and COM for one thread, so that runs do not disturb each other. Tests that need two
 * instances use a second thread and step through numbered stages, since a mutex belongs to a
 * thread. Where Wine or missing administrator rights rule out a check, the test skips itself or
 * accepts the answer instead of failing.
 */
#include "runner/native/command_line.h"
#include "runner/native/platform.h"
#include "runner/native/text_conversion.h"
#include "runner/native/windows/activation_window.h"
#include "runner/native/windows/windows_network.h"
#include "runner/native/windows/windows_power_request.h"
#include "runner/native/windows/windows_process_job.h"
#include "runner/native/windows/windows_service_query.h"
#include "runner/native/windows/windows_single_instance.h"
#include "runner/native/windows/windows_taskbar_identity.h"
#include "runner/native/windows/windows_tun_guard.h"

#include <windows.h>

#include <objbase.h>
#include <propsys.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vesk::runner::native::windows_impl {
namespace {

bool runningUnderWine()
{
    // Wine's ntdll exports this extra function and the one in Windows does not. The module handle
    // adds no reference, so there is nothing to free.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring uniqueName(const wchar_t *prefix)
{
    // The process id separates test programs that run at the same time, and the tick count
    // separates runs that get the same id. The tick count advances in steps of several
    // milliseconds, so a name used twice is stored, not built again.
    return std::wstring(prefix) + std::to_wstring(::GetCurrentProcessId()) + L"." + std::to_wstring(::GetTickCount64());
}

// COM for the calling thread, as the runner's entry sets it up.
class ComScope {
public:
    // SUCCEEDED also accepts S_FALSE, which means COM was already set up on this thread; that call
    // needs its own CoUninitialize as well. After a failure there must be none, which is what m_ok
    // records.
    ComScope() { m_ok = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)); }
    ~ComScope()
    {
        if (m_ok) {
            ::CoUninitialize();
        }
    }

private:
    bool m_ok = false;
};

// Removes a test's folder, waiting while another process still has one of its files open for a moment (wine's
// shell keeps a link it has just written open a little longer; Windows' indexer does the same).
void removeFolder(const std::filesystem::path &folder)
{
    std::error_code error;
    // A hundred attempts 50 ms apart give the other process about five seconds before the test is
    // marked as failed.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::remove_all(folder, error);
        if (!error) {
            return;
        }
        Sleep(50);
    }
    ADD_FAILURE() << "cannot remove " << folder.string() << ": " << error.message();
}

std::filesystem::path testFolder()
{
    // The folder exists on return, and the test that asked for it must delete it with removeFolder
    // on each way out.
    std::filesystem::path folder = std::filesystem::temp_directory_path() / uniqueName(L"vesk-runner-test-");
    std::filesystem::create_directories(folder);
    return folder;
}

TEST(WindowsInstance, MutexNameIsPerUser)
{
    const std::wstring name = instanceMutexName();
    ASSERT_FALSE(name.empty());
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(name.rfind(L"Local\\Vesk.Desktop.S-1-", 0), 0u);
    EXPECT_EQ(name, L"Local\\Vesk.Desktop." + currentUserSid());
}

TEST(WindowsInstance, TheMutexIsHeldUntilItsOwnerReleasesIt)
{
    const std::wstring name = L"Local\\" + uniqueName(L"Vesk.Test.");
    WindowsInstancePlatform first(name);
    // A fatal check is fine here because the second thread has not been started yet.
    ASSERT_EQ(first.createLock(), InstancePlatform::LockState::Created);

    // Stage 1 means the second thread has found the lock held, and stage 2 means the first
    // instance has released it. Without this order the second thread might look too late and never
    // see the lock held.
    std::atomic<int> stage { 0 };
    std::atomic<bool> heldSeen { false };
    std::atomic<bool> takenLater { false };
    // Mutex ownership belongs to a thread, so the second instance is played by another thread.
    std::thread second([&] {
        WindowsInstancePlatform other(name);
        // createLock has to come first, and && ensures that: tryTakeLock runs only when the lock
        // was reported as held.
        heldSeen = other.createLock() == InstancePlatform::LockState::Held && !other.tryTakeLock();
        stage = 1;
        while (stage != 2) {
            ::Sleep(10);
        }
        // Up to 200 tries 10 ms apart give about two seconds, and the loop ends at the first
        // success.
        for (int attempt = 0; attempt < 200 && !takenLater; ++attempt) {
            takenLater = other.tryTakeLock();
            ::Sleep(10);
        }
    });
    while (stage != 1) {
        ::Sleep(10);
    }
    // Released on the thread that created it, as Windows lets only the owning thread release a
    // mutex.
    first.release();
    stage = 2;
    second.join();
    EXPECT_TRUE(heldSeen);
    EXPECT_TRUE(takenLater);
}

TEST(WindowsInstance, AnAbandonedMutexIsTakenOver)
{
    const std::wstring name = L"Local\\" + uniqueName(L"Vesk.Test.");
    std::atomic<int> stage { 0 };
    // A "crashed" instance: takes the mutex and ends without releasing it.
    std::thread crashed([&] {
        // TRUE makes this thread the owner from the start. Closing the handle does not give up
        // ownership, so when the thread ends Windows marks the mutex as abandoned and hands it to
        // the next one that waits.
        HANDLE mutex = ::CreateMutexW(nullptr, TRUE, name.c_str());
        stage = 1;
        while (stage != 2) {
            ::Sleep(10);
        }
        ::CloseHandle(mutex);
    });
    while (stage != 1) {
        ::Sleep(10);
    }
    WindowsInstancePlatform next(name);
    // This has to happen while the other thread still owns the mutex, otherwise the state would
    // not be Held.
    ASSERT_EQ(next.createLock(), InstancePlatform::LockState::Held);
    EXPECT_FALSE(next.tryTakeLock());
    stage = 2;
    crashed.join();
    EXPECT_TRUE(next.tryTakeLock());
}

TEST(WindowsInstance, ASecondStartActivatesTheRunningWindow)
{
    WindowsInstancePlatform platform(L"Local\\" + uniqueName(L"Vesk.Test."));
    EXPECT_FALSE(platform.activateRunningInstance()); // no window of the class yet

    int activations = 0;
    bool acceptShutdown = false;
    // Both callbacks refer to the locals above, which are declared first and so outlive the
    // window.
    ActivationWindow window({ [&] { ++activations; }, [&] { return acceptShutdown; } });
    ASSERT_TRUE(window.create());
    EXPECT_FALSE(::IsWindowVisible(window.handle()));
    // The window is message-only: it never appears on screen and is found only by searching below
    // HWND_MESSAGE.
    EXPECT_EQ(::FindWindowExW(HWND_MESSAGE, nullptr, kRunnerWindowClass, nullptr), window.handle());

    // The window lives on this thread, so the send is delivered at once.
    EXPECT_TRUE(platform.activateRunningInstance());
    EXPECT_EQ(activations, 1);
    // Messages registered by name get numbers from 0xC000 to 0xFFFF, so they cannot collide with a
    // window's private messages.
    EXPECT_GE(activationMessage(), 0xC000u);
    // The reply carries the callback's answer, 0 for a refusal and 1 for consent, so the sender
    // learns whether the shutdown was accepted.
    EXPECT_EQ(::SendMessageW(window.handle(), shutdownForUpdateMessage(), 0, 0), 0);
    acceptShutdown = true;
    EXPECT_EQ(::SendMessageW(window.handle(), shutdownForUpdateMessage(), 0, 0), 1);
    EXPECT_EQ(activations, 1);

    window.destroy();
    EXPECT_EQ(::FindWindowExW(HWND_MESSAGE, nullptr, kRunnerWindowClass, nullptr), nullptr);
    EXPECT_FALSE(platform.activateRunningInstance());
}

TEST(WindowsCommandLine, ArgumentsAfterTheProgramName)
{
    const std::vector<std::string> arguments = processArguments({});
    // The C runtime counts the program name too, so one is taken off; a count of zero must not
    // become -1.
    EXPECT_EQ(arguments.size(), static_cast<std::size_t>(__argc > 0 ? __argc - 1 : 0));
}

TEST(WindowsProcessJobTest, ClosingTheJobEndsTheWatchedChild)
{
    wchar_t self[MAX_PATH] = {};
    ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    const std::filesystem::path sleeper
        = std::filesystem::path(self).parent_path() / L"helpers" / L"runner_native_sleeper.exe";
    ASSERT_TRUE(std::filesystem::exists(sleeper)) << sleeper.string();
    // The quotes protect a path with spaces. The string is not const because CreateProcessW may
    // write into the buffer it is given.
    std::wstring commandLine = L"\"" + sleeper.wstring() + L"\"";
    STARTUPINFOW startup {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child {};
    ASSERT_TRUE(::CreateProcessW(
        sleeper.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child))
        << ::GetLastError();
    // The open process handle lets the test wait for the child and keeps its id from being reused
    // meanwhile.
    UniqueHandle process(child.hProcess);
    UniqueHandle thread(child.hThread);

    WindowsProcessJob job;
    // The job does not exist until a process is first watched.
    EXPECT_FALSE(job.hasJob());
    EXPECT_EQ(job.watch(child.dwProcessId), kSuccess);
    EXPECT_EQ(job.watch(child.dwProcessId), kSuccess); // watching it again succeeds
    EXPECT_TRUE(job.hasJob());
    EXPECT_EQ(::WaitForSingleObject(process.get(), 200), static_cast<DWORD>(WAIT_TIMEOUT)); // still running
    job.close();
    // The child sleeps for 60 seconds by itself, so an end within these 10 seconds must come from
    // closing the job.
    EXPECT_EQ(::WaitForSingleObject(process.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST(WindowsProcessJobTest, AProcessThatDoesNotExistCannotBeWatched)
{
    WindowsProcessJob job;
    // Process ids are multiples of four; this one is never handed out.
    EXPECT_EQ(job.watch(0x7FFFFFFD), kErrorInvalidParameter);
    EXPECT_EQ(job.watch(0), kErrorInvalidParameter);
}

TEST(WindowsServiceQuery, TheSharingServiceIsNotInstalled)
{
    // This holds only on a machine where the sharing service is not installed.
    EXPECT_EQ(querySharingService(), ServiceState::Absent);
    EXPECT_EQ(queryService(uniqueName(L"VeskNoSuchService")), ServiceState::Absent);
}

TEST(WindowsNetwork, AdapterListingGivesAWellFormedAnswer)
{
    const auto network = readPhysicalNetwork();
    // A machine without a suitable adapter is a valid answer, so the test reports it and passes.
    if (!network) {
        std::printf("[ info ] no physical adapter with a default route on this system\n");
        return;
    }
    EXPECT_FALSE(network->name.empty());
    // The signature begins with the adapter's name and has a '|' in it.
    EXPECT_EQ(network->signature.rfind(network->name, 0), 0u);
    EXPECT_NE(network->signature.find('|'), std::string::npos);
    EXPECT_TRUE(network->ipv4 || network->ipv6);
}

TEST(WindowsNetwork, UnknownAdaptersAreNotReadyAndCannotBeGuarded)
{
    EXPECT_FALSE(isTunReadyOn(L""));
    EXPECT_FALSE(isTunReadyOn(L"Vesk no such adapter"));
    std::uint32_t index = 0;
    EXPECT_NE(interfaceIndexOf(L"Vesk no such adapter", index), kSuccess);
    WfpGuardBackend backend;
    GuardInstallResult result = backend.install({ u"C:\\Vesk\\mihomo.exe", u"Vesk no such adapter", u"", false });
    // No particular error is expected, because the cause can differ with the system and the user's
    // rights; what counts is that a failure brings no session.
    EXPECT_NE(result.error, kSuccess);
    EXPECT_EQ(result.session, nullptr);
}

TEST(WindowsTaskbarIdentity, TheProcessTakesTheAppUserModelId)
{
    ComScope com;
    EXPECT_EQ(setExplicitAppUserModelId(), S_OK);
    setProcessIdentity(); // with the shortcut repair, which finds no pinned shortcut here
    PWSTR id = nullptr;
    const HRESULT read = ::GetCurrentProcessExplicitAppUserModelID(&id);
    // Only Wine is excused here; the same answer from Windows would fail the check below.
    if (read == E_NOTIMPL && runningUnderWine()) {
        GTEST_SKIP() << "wine accepts the process AppUserModelID but cannot read it back";
    }
    ASSERT_EQ(read, S_OK);
    EXPECT_STREQ(id, L"online.vesk.desktop");
    ::CoTaskMemFree(id);
}

TEST(WindowsTaskbarIdentity, SameFileIgnoresCaseAndForm)
{
    const std::filesystem::path folder = testFolder();
    const std::wstring file = (folder / L"Vesk.exe").wstring();
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // paths are compared.
    std::ofstream(folder / L"Vesk.exe") << "x";
    std::wstring upper = file;
    for (auto &unit : upper) {
        unit = static_cast<wchar_t>(::towupper(unit));
    }
    EXPECT_TRUE(sameFile(file, upper));
    // The folder "sub" is never created: Windows resolves ".." in the text of the path, so it
    // still leads to the file.
    EXPECT_TRUE(sameFile(file, (folder / L"sub" / L".." / L"vesk.EXE").wstring()));
    EXPECT_FALSE(sameFile(file, (folder / L"other.exe").wstring()));
    removeFolder(folder);
}

// Makes a shortcut to `target`, optionally with an icon; false when the shell cannot make one here.
bool makeShortcut(const std::wstring &path, const std::wstring &target, const std::wstring &icon)
{
    // The calling thread must already have COM set up, which the test does with ComScope.
    IShellLinkW *link = nullptr;
    if (FAILED(::CoCreateInstance(
            CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, reinterpret_cast<void **>(&link)))) {
        return false;
    }
    link->SetPath(target.c_str());
    if (!icon.empty()) {
        link->SetIconLocation(icon.c_str(), 3);
    }
    IPersistFile *file = nullptr;
    // Save runs only if the interface was obtained. Both interfaces are released below whether or
    // not saving worked.
    bool saved = SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&file)))
        && SUCCEEDED(file->Save(path.c_str(), TRUE));
    if (file) {
        file->Release();
    }
    link->Release();
    return saved;
}

TEST(WindowsTaskbarIdentity, PinnedShortcutsToTheRunnerAreRepairedOnce)
{
    ComScope com;
    const std::filesystem::path folder = testFolder();
    const std::wstring runner = (folder / L"vesk.exe").wstring();
    const std::wstring other = (folder / L"other.exe").wstring();
    const std::wstring icon = (folder / L"vesk-rounded.ico").wstring();
    std::ofstream(folder / L"vesk.exe") << "x";
    std::ofstream(folder / L"other.exe") << "x";
    const std::wstring runnerShortcut = (folder / L"Vesk.lnk").wstring();
    const std::wstring otherShortcut = (folder / L"Other.lnk").wstring();
    // The runner's shortcut starts with the other program as its icon, so there is something to
    // repair.
    if (!makeShortcut(runnerShortcut, runner, other) || !makeShortcut(otherShortcut, other, L"")) {
        removeFolder(folder);
        GTEST_SKIP() << "this system cannot write shell links";
    }
    // Without the icon file nothing is touched.
    EXPECT_FALSE(repairPinnedShortcut(runnerShortcut, runner, icon));
    std::ofstream(folder / L"vesk-rounded.ico") << "icon";

    // The icon file exists by now, so it is the different target that makes the repair leave this
    // one alone.
    EXPECT_FALSE(repairPinnedShortcut(otherShortcut, runner, icon)); // another program's shortcut
    EXPECT_TRUE(repairPinnedShortcut(runnerShortcut, runner, icon));
    // The answer is stored so that the folder is removed before the skip below can leave the test.
    const bool again = repairPinnedShortcut(runnerShortcut, runner, icon);
    removeFolder(folder);
    if (again && runningUnderWine()) {
        GTEST_SKIP() << "wine's shell links keep no AppUserModelID property, so the repair cannot be seen to stick";
    }
    EXPECT_FALSE(again); // already right: nothing written
}

TEST(WindowsGuard, FilteringPlatformSession)
{
    if (runningUnderWine()) {
        GTEST_SKIP() << "wine does not implement the Windows Filtering Platform";
    }
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    TunUdpGuard guard(makeGuardBackend());
    // An empty device is accepted because blockAll is on, so no TUN adapter is needed; the test
    // program itself serves as the core.
    const NativeError error = guard.enable(fromWide(self), u"", true);
    if (error == kErrorAccessDenied) {
        GTEST_SKIP() << "filtering-platform sessions need administrator rights";
    }
    EXPECT_EQ(error, kSuccess);
    EXPECT_TRUE(guard.active());
    // Enabling again while active must succeed too, with the real filters of the first call still
    // in place.
    EXPECT_EQ(guard.enable(fromWide(self), u"", true), kSuccess);
    guard.disable();
    EXPECT_FALSE(guard.active());
}

TEST(WindowsPower, RequestIsHeldOnceAndReleased)
{
    if (runningUnderWine()) {
        GTEST_SKIP() << "wine does not implement power requests";
    }
    WindowsPowerRequest request;
    EXPECT_EQ(request.setNeeded(true), kSuccess);
    EXPECT_EQ(request.setNeeded(true), kSuccess);
    EXPECT_TRUE(request.held());
    // Calls are not counted: one call with false ends the request although true was passed twice,
    // and a further false is harmless.
    EXPECT_EQ(request.setNeeded(false), kSuccess);
    EXPECT_FALSE(request.held());
    EXPECT_EQ(request.setNeeded(false), kSuccess);
}

} // namespace
} // namespace vesk::runner::native::windows_impl
