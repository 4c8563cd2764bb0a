/*
 * Runs the registry wrapper against the current user's real registry: both value kinds must come
 * back as written, and whatever it cannot find or does not read must come back empty. Each fixture
 * test has its own key path, which the first write creates and the destructor deletes. The last
 * test needs no key and covers the executable path, the elevation query, the WinINet notice and
 * text conversion.
 */
#include "client/platform/windows/elevation.h"
#include "client/platform/windows/internet_settings_notice.h"
#include "client/platform/windows/wide_text.h"
#include "client/platform/windows/win32_registry.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace vesk::platform::windows {
namespace {

// Each test works below its own key of the current user, removed afterwards.
class Win32RegistryTest : public ::testing::Test {
protected:
    // The process id and the test name keep the paths apart, so two runs at once, or two tests in
    // one run, do not see each other's values.
    Win32RegistryTest()
        : m_key("Software\\VeskTests\\Registry" + std::to_string(::GetCurrentProcessId()) + "_"
            + ::testing::UnitTest::GetInstance()->current_test_info()->name())
    { }
    ~Win32RegistryTest() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, widen(m_key).c_str()); }

    std::string m_key;
    Win32Registry m_registry;
};

TEST_F(Win32RegistryTest, WritesAndReadsBothKinds)
{
    m_registry.write(RegistryHive::currentUser, m_key, "ProxyEnable", std::uint32_t { 1 });
    m_registry.write(RegistryHive::currentUser, m_key, "ProxyServer", std::string("127.0.0.1:7890"));
    m_registry.write(RegistryHive::currentUser, m_key, "Name", std::string("代理 ünï"));
    EXPECT_EQ(m_registry.read(RegistryHive::currentUser, m_key, "ProxyEnable"), RegistryValue(std::uint32_t { 1 }));
    // Windows compares value names without regard to case, so the lower-case name must find
    // "ProxyServer".
    EXPECT_EQ(
        m_registry.read(RegistryHive::currentUser, m_key, "proxyserver"), RegistryValue(std::string("127.0.0.1:7890")));
    EXPECT_EQ(m_registry.read(RegistryHive::currentUser, m_key, "Name"), RegistryValue(std::string("代理 ünï")));

    // A value of the other kind replaces the old one.
    m_registry.write(RegistryHive::currentUser, m_key, "ProxyEnable", std::string("on"));
    EXPECT_EQ(m_registry.read(RegistryHive::currentUser, m_key, "ProxyEnable"), RegistryValue(std::string("on")));
}

TEST_F(Win32RegistryTest, MissingKeysValuesAndOtherKindsReadAsNone)
{
    // Nothing has been written yet, so the key itself is absent here. The next write creates it,
    // and after that only the value is missing.
    EXPECT_EQ(m_registry.read(RegistryHive::currentUser, m_key, "ProxyEnable"), std::nullopt);
    m_registry.write(RegistryHive::currentUser, m_key, "Other", std::uint32_t { 0 });
    EXPECT_EQ(m_registry.read(RegistryHive::currentUser, m_key, "Missing"), std::nullopt);

    HKEY key = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, widen(m_key).c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    // Six characters and the terminator make 7 * 2 = 14 bytes; the size given for a registry
    // string has to include its terminating null.
    const std::wstring expandable = L"%TEMP%";
    ::RegSetValueExW(key, L"Expandable", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE *>(expandable.c_str()),
        static_cast<DWORD>((expandable.size() + 1) * sizeof(wchar_t)));
    // 5 would fit in 32 bits, so an empty reading shows that the stored kind decides, not the size
    // of the number.
    const ULONGLONG big = 5;
    ::RegSetValueExW(key, L"Quad", 0, REG_QWORD, reinterpret_cast<const BYTE *>(&big), sizeof big);
    ::RegCloseKey(key);
    EXPECT_EQ(m_registry.read(RegistryHive::currentUser, m_key, "Expandable"), std::nullopt);
    EXPECT_EQ(m_registry.read(RegistryHive::currentUser, m_key, "Quad"), std::nullopt);
}

TEST_F(Win32RegistryTest, RemovingIsQuietWhenNothingIsThere)
{
    // The key does not exist yet; in the last call it does, but without this value. Both ways of
    // finding nothing must stay quiet.
    EXPECT_NO_THROW(m_registry.remove(RegistryHive::currentUser, m_key, "ProxyServer"));
    m_registry.write(RegistryHive::currentUser, m_key, "ProxyServer", std::string("x"));
    m_registry.write(RegistryHive::currentUser, m_key, "Keep", std::string("y"));
    m_registry.remove(RegistryHive::currentUser, m_key, "PROXYSERVER");
    EXPECT_EQ(m_registry.read(RegistryHive::currentUser, m_key, "ProxyServer"), std::nullopt);
    EXPECT_EQ(m_registry.read(RegistryHive::currentUser, m_key, "Keep"), RegistryValue(std::string("y")));
    EXPECT_NO_THROW(m_registry.remove(RegistryHive::currentUser, m_key, "ProxyServer"));
}

TEST(Win32Platform, ProcessFactsAndTheWinInetNotice)
{
    const std::wstring path = currentExecutablePath();
    EXPECT_NE(path.find(L"test_platform_windows"), std::wstring::npos);
    // Whether the test runs elevated depends on the host; the query itself must answer.
    (void)isProcessElevated();
    EXPECT_NO_THROW(notifyInternetSettingsChanged());
    EXPECT_EQ(narrow(widen("Grüße 代理")), "Grüße 代理");
}

} // namespace
} // namespace vesk::platform::windows
