// Launch at sign-in over the registry emulation and an autostart folder of the test's own.

#include "client/features/settings/sign_in/startup_entry.h"
#include "client/features/settings/state/launch_at_sign_in.h"
#include "client/platform/json_file_registry.h"

#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vesk {
namespace {

using platform::RegistryBytes;
using platform::RegistryHive;

// The space in the folder name is what makes the quotes in the Run value and in the Exec line
// matter.
const QString kPath = QStringLiteral("/opt/Vesk Beta/vesk");

class LaunchAtSignInTest : public ::testing::Test {
protected:
    LaunchAtSignInTest()
        : m_registry(
            std::make_shared<platform::JsonFileRegistry>(m_dir.filePath(QStringLiteral("registry")).toStdString()))
    { }

    // Builds a new facility on each call over the same registry and folder, so the assertions see
    // what was stored and not something an earlier object remembered.
    LaunchAtSignInFacility facility() const
    {
        return LaunchAtSignInFacility(m_registry, { QStringLiteral("Vesk"), startupExecutablePath(kPath), kPath },
            m_dir.filePath(QStringLiteral("autostart")));
    }
    PluginStartupRegistrationService service() const
    {
        // The factory captures the fixture, so a service must not outlive the test that made it.
        return PluginStartupRegistrationService([this] { return facility(); });
    }
    void setRun(const QString &value)
    {
        m_registry->write(RegistryHive::currentUser, settings::kRunKey, "Vesk", value.toStdString());
    }
    void setApproval(std::uint8_t first)
    {
        RegistryBytes bytes(12, 0);
        bytes[0] = first;
        m_registry->write(RegistryHive::currentUser, settings::kStartupApprovedKey, "Vesk", bytes);
    }
    QString desktopText() const
    {
        QFile file(facility().desktopFile());
        // A file that cannot be opened gives an empty string, so a missing entry fails a contains
        // check without stopping the test.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Declared before m_registry because members are initialised in declaration order and the
    // registry's path is taken from this folder.
    QTemporaryDir m_dir;
    std::shared_ptr<platform::JsonFileRegistry> m_registry;
};

TEST_F(LaunchAtSignInTest, EnableWritesTheRegistryEntryAndADesktopEntryThatStartsThisExecutable)
{
    auto registration = service();
    EXPECT_FALSE(test::runTask(registration.isEnabled()));
    EXPECT_TRUE(test::runTask(registration.enable()));
    EXPECT_EQ(facility().runValue(), QStringLiteral("\"/opt/Vesk Beta/vesk\""));
    EXPECT_EQ(facility().desktopFile(), m_dir.filePath(QStringLiteral("autostart/vesk.desktop")));
    // The line breaks on both sides pin the whole Exec line, so an extra argument after the
    // closing quote would fail.
    EXPECT_TRUE(desktopText().contains(QStringLiteral("\nExec=\"/opt/Vesk Beta/vesk\"\n")));
    EXPECT_TRUE(test::runTask(registration.isEnabled()));

    EXPECT_TRUE(test::runTask(registration.disable()));
    EXPECT_EQ(facility().runValue(), std::nullopt);
    EXPECT_FALSE(QFile::exists(facility().desktopFile()));
    EXPECT_FALSE(test::runTask(registration.isEnabled()));
}

TEST_F(LaunchAtSignInTest, ADesktopEntrySwitchedOffOrMissingCountsAsNotRegistered)
{
    auto registration = service();
    test::runTask(registration.enable());
    QFile file(facility().desktopFile());
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("Hidden=true\n");
    // Closing writes out the buffered line; the service opens the file by itself and could
    // otherwise miss it.
    file.close();
    EXPECT_FALSE(test::runTask(registration.isEnabled()));
    // The registry entry is intact and quoted, so no repair rewrites the user's choice.
    EXPECT_FALSE(desktopText().isEmpty());
    EXPECT_TRUE(desktopText().contains(QStringLiteral("Hidden=true")));

    // The registry values are still those of enable, so the false that follows comes from the
    // missing desktop file alone.
    QFile::remove(facility().desktopFile());
    EXPECT_FALSE(test::runTask(registration.isEnabled()));
}

TEST_F(LaunchAtSignInTest, TheBarePathOfEarlierVersionsIsRepairedUnlessSwitchedOff)
{
    auto registration = service();
    setRun(kPath);
    // The read does the repair: it finds the bare path with no approval value, stores the quoted
    // command, the approval and the desktop entry, and then answers true.
    EXPECT_TRUE(test::runTask(registration.isEnabled()));
    EXPECT_EQ(facility().runValue(), startupExecutablePath(kPath));
    EXPECT_EQ(facility().approval(), settings::approvedStartupBytes());
    EXPECT_TRUE(QFile::exists(facility().desktopFile()));

    // Clears the result of the repair, so the next round starts from a bare path again.
    test::runTask(registration.disable());
    setRun(kPath);
    setApproval(0x02);
    EXPECT_TRUE(test::runTask(registration.isEnabled()));

    test::runTask(registration.disable());
    setRun(kPath);
    // With 0x03 the user's choice wins: the answer is false, the bare path stays as it was and no
    // desktop file appears.
    setApproval(0x03);
    EXPECT_FALSE(test::runTask(registration.isEnabled()));
    EXPECT_EQ(facility().runValue(), kPath);
    EXPECT_FALSE(QFile::exists(facility().desktopFile()));
}

TEST_F(LaunchAtSignInTest, AnotherProgramsEntryIsNeverChangedByTheRead)
{
    auto registration = service();
    setRun(QStringLiteral("/usr/bin/other-app"));
    EXPECT_FALSE(test::runTask(registration.isEnabled()));
    EXPECT_EQ(facility().runValue(), QStringLiteral("/usr/bin/other-app"));
    // Now the command is this program's own and correctly quoted, but switched off; the read must
    // leave the 0x03 byte in place.
    setRun(startupExecutablePath(kPath));
    setApproval(0x03);
    EXPECT_FALSE(test::runTask(registration.isEnabled()));
    EXPECT_EQ(facility().approval()->at(0), 0x03);
}

TEST_F(LaunchAtSignInTest, ADamagedRegistryFailsTheReadWithTheSystemsText)
{
    // Opening a file for writing does not create its parent folder, and nothing has been stored
    // yet that would have made it.
    QDir().mkpath(m_dir.filePath(QStringLiteral("registry")));
    QFile hive(QString::fromStdString(m_registry->hiveFile(RegistryHive::currentUser).string()));
    ASSERT_TRUE(hive.open(QIODevice::WriteOnly));
    hive.write("{ not json");
    hive.close();
    auto registration = service();
    // Caught by hand because the message is checked as well as the type.
    try {
        test::runTask(registration.isEnabled());
        FAIL() << "the read succeeded";
    } catch (const AppException &error) {
        EXPECT_TRUE(error.message().contains(QStringLiteral("damaged"))) << error.message().toStdString();
    }
}

TEST(DesktopEntryText, ThePathIsQuotedAndItsSpecialCharactersEscaped)
{
    // The path holds three characters that need escaping. The dollar sign and the quote get a
    // backslash for the Exec quoting, which is doubled because the value is itself an escaped
    // string, and the percent sign is doubled so that it is not taken for a field code.
    const QString path = QStringLiteral("/home/a$b/100%/x\"y");
    // The registry may be null here because the test asks for nothing but the text.
    LaunchAtSignInFacility facility(
        nullptr, { QStringLiteral("Vesk"), startupExecutablePath(path), path }, QStringLiteral("/tmp"));
    EXPECT_TRUE(facility.desktopEntryText().contains(QStringLiteral("\nExec=\"/home/a\\\\$b/100%%/x\\\\\"y\"\n")))
        << facility.desktopEntryText().toStdString();
    // Written out as it is, this path would end its Exec line early and add a second one, so
    // building the text has to throw.
    const QString broken = QStringLiteral("/tmp/a\nExec=rm");
    LaunchAtSignInFacility injected(
        nullptr, { QStringLiteral("Vesk"), startupExecutablePath(broken), broken }, QStringLiteral("/tmp"));
    EXPECT_THROW(injected.desktopEntryText(), AppException);
}

} // namespace
} // namespace vesk
