#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const
    {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

std::wstring uniqueName(const wchar_t *prefix)
{
    return std::wstring(prefix) + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(GetTickCount64());
}

TEST(Win32Smoke, RegisteredWindowMessageIsStableWithinTheProcess)
{
    const UINT first = RegisterWindowMessageW(L"Vesk.Desktop.Activate");
    const UINT second = RegisterWindowMessageW(L"Vesk.Desktop.Activate");
    const UINT other = RegisterWindowMessageW(L"Vesk.Desktop.ShutdownForUpdate");
    // Registered messages live in the range 0xC000 to 0xFFFF.
    EXPECT_GE(first, 0xC000u);
    EXPECT_LE(first, 0xFFFFu);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
}

TEST(Win32Smoke, NamedMutexIsSharedByNameAndOwnedByItsCreator)
{
    const std::wstring name = L"Local\\" + uniqueName(L"Vesk.Test.");
    UniqueHandle owner(CreateMutexW(nullptr, TRUE, name.c_str()));
    ASSERT_NE(owner.get(), nullptr) << GetLastError();
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    UniqueHandle again(CreateMutexW(nullptr, TRUE, name.c_str()));
    ASSERT_NE(again.get(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    UniqueHandle opened(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str()));
    ASSERT_NE(opened.get(), nullptr) << GetLastError();
    // Mutexes are recursive for their owning thread; released as often as taken, another waiter gets it.
    EXPECT_EQ(WaitForSingleObject(opened.get(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(opened.get()));
    EXPECT_TRUE(ReleaseMutex(owner.get()));

    UniqueHandle missing(OpenMutexW(SYNCHRONIZE, FALSE, (name + L".absent").c_str()));
    EXPECT_EQ(missing.get(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Win32Smoke, ModuleFileNameIsThisExecutable)
{
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
    const std::wstring text(path, length);
    EXPECT_NE(text.find(L"test_win32_smoke"), std::wstring::npos);
    EXPECT_EQ(text.substr(text.size() - 4), L".exe");

    // A buffer too small is cut and reported as such, not overrun.
    wchar_t small[4] = { L'#', L'#', L'#', L'#' };
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 3), 3u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(small[3], L'#');
}

} // namespace
