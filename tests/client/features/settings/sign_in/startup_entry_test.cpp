/*
 * Checks how a startup entry is written to, read from and removed from the per-user registry, and
 * which older entries count as repairable. The fixture picks the real registry on Windows and a
 * JSON file store elsewhere. The tests build a new StartupEntry for each call, so state passes
 * from one step to the next only through the stored Run and approval values. Those values sit
 * under a name unique to the test and are removed in the fixture's destructor. The repair rule is
 * a plain function and is tested without a registry.
 */
#include "client/features/settings/sign_in/startup_entry.h"

#ifdef _WIN32
#include "client/platform/windows/win32_registry.h"
#include <windows.h>
#else
#include "client/platform/json_file_registry.h"
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vesk::settings {
namespace {

using platform::RegistryBytes;
using platform::RegistryHive;

const std::string kPath = "C:\\Program Files\\Vesk\\Vesk.exe";
// The path contains a space, so the stored command needs the quotes; the bare form in kPath is a
// different value and does not count as enabled.
const std::string kQuoted = "\"" + kPath + "\"";

// The first byte carries the state and the other eleven stay zero: 0x02 is read as approved and
// 0x03 as switched off by the cases below.
RegistryBytes approvalByte(std::uint8_t first)
{
    RegistryBytes bytes(12, 0);
    bytes[0] = first;
    return bytes;
}

// The entry under a value name of its own, so that a real registry keeps nothing of the test.
class StartupEntryTest : public ::testing::Test {
protected:
    StartupEntryTest()
    {
        // The process id separates test runs going on at the same time, and the test name
        // separates the tests within one run.
        const std::string unique = std::to_string(
#ifdef _WIN32
                                       ::GetCurrentProcessId()
#else
                                       ::getpid()
#endif
                                           )
            + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_name = "VeskTest" + unique;
#ifdef _WIN32
        m_registry = std::make_shared<platform::windows::Win32Registry>();
#else
        // Set on this branch alone, so on Windows the path stays empty and the destructor skips
        // the folder removal.
        m_folder = std::filesystem::temp_directory_path() / ("vesk-startup-" + unique);
        m_registry = std::make_shared<platform::JsonFileRegistry>(m_folder);
#endif
    }
    ~StartupEntryTest() override
    {
        // This also runs when a test has already disabled its entry, so removing a value that is
        // absent has to be harmless.
        m_registry->remove(RegistryHive::currentUser, kRunKey, m_name);
        m_registry->remove(RegistryHive::currentUser, kStartupApprovedKey, m_name);
        if (!m_folder.empty()) {
            std::filesystem::remove_all(m_folder);
        }
    }

    StartupEntry entry() const
    {
        return StartupEntry(m_registry, m_name, kQuoted);
    }
    void setRun(const std::string &value)
    {
        m_registry->write(RegistryHive::currentUser, kRunKey, m_name, value);
    }
    void setApproval(const RegistryBytes &bytes)
    {
        m_registry->write(RegistryHive::currentUser, kStartupApprovedKey, m_name, bytes);
    }

    std::string m_name;
    std::filesystem::path m_folder;
    std::shared_ptr<platform::Registry> m_registry;
};

TEST_F(StartupEntryTest, EnableWritesTheQuotedPathAndTheApprovalAndDisableRemovesBoth)
{
    EXPECT_FALSE(entry().isEnabled());
    entry().enable();
    EXPECT_EQ(entry().runValue(), kQuoted);
    const RegistryBytes expected { 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
    EXPECT_EQ(entry().approval(), expected);
    EXPECT_TRUE(entry().isEnabled());

    entry().disable();
    EXPECT_EQ(entry().runValue(), std::nullopt);
    EXPECT_EQ(entry().approval(), std::nullopt);
    EXPECT_FALSE(entry().isEnabled());
    // Both values are already gone here, so this pins that a repeated disable is accepted.
    EXPECT_NO_THROW(entry().disable());
}

TEST_F(StartupEntryTest, RegisteredOnlyForTheExactQuotedPathThatTheUserHasNotSwitchedOff)
{
    struct Case {
        const char *label;
        std::string run;
        std::optional<RegistryBytes> approval;
        bool enabled;
    };
    const Case cases[] {
        { "quoted, no approval value", kQuoted, std::nullopt, true },
        { "quoted, empty approval", kQuoted, RegistryBytes {}, true },
        { "quoted, approved", kQuoted, approvalByte(0x02), true },
        { "quoted, switched off", kQuoted, approvalByte(0x03), false },
        { "bare path", kPath, approvalByte(0x02), false },
        { "other case", "\"c:\\program files\\vesk\\vesk.exe\"", std::nullopt, false },
    };
    for (const Case &c : cases) {
        // Clears what the previous case stored. Without it the last case, which sets no approval,
        // would still see the 0x02 of the bare path case.
        entry().disable();
        setRun(c.run);
        if (c.approval) {
            setApproval(*c.approval);
        }
        EXPECT_EQ(entry().isEnabled(), c.enabled) << c.label;
    }
}

TEST(LegacyStartupEntry, OnlyThisExecutablesBarePathThatIsNotSwitchedOffIsRepaired)
{
    EXPECT_TRUE(canRepairLegacyStartupEntry(kPath, kPath, std::nullopt));
    EXPECT_TRUE(canRepairLegacyStartupEntry(kPath, kPath, RegistryBytes {}));
    EXPECT_TRUE(canRepairLegacyStartupEntry(kPath, kPath, approvalByte(0x02)));
    EXPECT_FALSE(canRepairLegacyStartupEntry(kPath, kPath, approvalByte(0x03)));
    // An entry that is already quoted needs no repair, even though it names the same executable.
    EXPECT_FALSE(canRepairLegacyStartupEntry(kQuoted, kPath, std::nullopt));
    EXPECT_FALSE(canRepairLegacyStartupEntry(std::string("C:\\Other\\app.exe"), kPath, std::nullopt));
    EXPECT_FALSE(canRepairLegacyStartupEntry(std::nullopt, kPath, std::nullopt));
}

} // namespace
} // namespace vesk::settings
