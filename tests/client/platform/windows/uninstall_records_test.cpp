/*
 * Checks that uninstall records are read from the registry with their text values intact. The
 * fixture adds a program under the current user's real Uninstall key, the test looks for it among
 * all records by its display name, and the destructor deletes it again.
 */
#include "client/platform/windows/uninstall_records.h"
#include "client/platform/windows/wide_text.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vesk::platform::windows {
namespace {

// A program of our own under the current user's Uninstall key, removed afterwards.
class UninstallRecordsTest : public ::testing::Test {
protected:
    // The process id keeps test runs at the same time apart. The key itself comes into being with
    // the first value written.
    UninstallRecordsTest()
        : m_key(L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VeskTest" + std::to_wstring(::GetCurrentProcessId()))
    { }
    ~UninstallRecordsTest() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, m_key.c_str()); }

    // The registry wants the size in bytes with the closing null: "abc" takes (3 + 1) * 2 = 8.
    void setText(const wchar_t *name, DWORD type, const std::wstring &value)
    {
        ::RegSetKeyValueW(HKEY_CURRENT_USER, m_key.c_str(), name, type, value.c_str(),
            DWORD((value.size() + 1) * sizeof(wchar_t)));
    }

    std::wstring m_key;
};

TEST_F(UninstallRecordsTest, ReadsTextValuesOfEverySubkey)
{
    // The ö also checks the conversion from wide text, as the record is found by this name.
    setText(L"DisplayName", REG_SZ, L"Vesk Test Prögram");
    setText(L"DisplayIcon", REG_EXPAND_SZ, L"%ProgramFiles%\\Vesk Test\\vt.exe,0");
    const DWORD number = 7;
    ::RegSetKeyValueW(HKEY_CURRENT_USER, m_key.c_str(), L"Publisher", REG_DWORD, &number, sizeof(number));

    const std::vector<UninstallRecord> records = readUninstallRecords();
    const auto ours = std::find_if(records.begin(), records.end(),
        [](const UninstallRecord &r) { return r.displayName == std::string("Vesk Test Prögram"); });
    ASSERT_NE(ours, records.end());
    // Expandable text is taken as stored; a number is not a text value.
    EXPECT_EQ(ours->displayIcon, std::string("%ProgramFiles%\\Vesk Test\\vt.exe,0"));
    EXPECT_FALSE(ours->publisher.has_value());
}

} // namespace
} // namespace vesk::platform::windows
