/*
 * Checks a registry emulation that keeps each hive as a JSON file in a folder. The fixture gives
 * every test a fresh temporary directory, and the tests go through the registry's read, write and
 * remove as well as straight to the files, to see what is stored, refused or left alone. The
 * full-disk case needs a disk of its own, so one test starts another as a child process and judges
 * it by its printed lines.
 */
#include "client/platform/json_file_registry.h"

#include "tests/support/small_disk.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <iostream>
#include <sstream>

namespace vesk::platform {
namespace {

constexpr const char *kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class JsonFileRegistryTest : public ::testing::Test {
protected:
    // A subfolder that does not exist at first, so the registry has to create it unless the test
    // does so beforehand.
    std::filesystem::path folder() const { return m_dir.path().toStdString() + "/registry"; }

    QTemporaryDir m_dir;
};

TEST_F(JsonFileRegistryTest, KeepsBothKindsAcrossInstancesWithoutRegardToCase)
{
    {
        // The inner scope destroys this instance before the next one is made, so the values read
        // below must come from the file.
        JsonFileRegistry registry(folder());
        registry.write(RegistryHive::currentUser, kKey, "ProxyEnable", std::uint32_t { 1 });
        registry.write(RegistryHive::currentUser, kKey, "ProxyServer", std::string("127.0.0.1:7890"));
        // Key and name differ from the write above only in case, so this must replace port 7890
        // with 7891 and not add a second value.
        registry.write(RegistryHive::currentUser, "software\\microsoft\\windows\\currentversion\\internet settings",
            "PROXYSERVER", std::string("127.0.0.1:7891"));
    }
    JsonFileRegistry registry(folder());
    EXPECT_EQ(registry.read(RegistryHive::currentUser, kKey, "proxyenable"), RegistryValue(std::uint32_t { 1 }));
    EXPECT_EQ(
        registry.read(RegistryHive::currentUser, kKey, "ProxyServer"), RegistryValue(std::string("127.0.0.1:7891")));
    // The same key and name in the other hive stay unset, as the hives are separate.
    EXPECT_EQ(registry.read(RegistryHive::localMachine, kKey, "ProxyServer"), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(folder() / "HKEY_CURRENT_USER.json"));
}

TEST_F(JsonFileRegistryTest, OtherKindsReadAsNoneAndRemovalIsQuiet)
{
    std::filesystem::create_directories(folder());
    // The file's layout is key, then value name, then type and data. The temporary stream is
    // closed at the end of this statement, so the text is on disk before the registry reads it.
    std::ofstream(folder() / "HKEY_CURRENT_USER.json") << nlohmann::json {
        { kKey,
            { { "ProxyServer", { { "type", "REG_EXPAND_SZ" }, { "data", "%HOST%:1" } } },
                { "ProxyEnable", { { "type", "REG_QWORD" }, { "data", 1 } } },
                { "ProxyOverride", { { "type", "REG_SZ" }, { "data", "<local>" } } } } }
    }.dump();
    JsonFileRegistry registry(folder());
    EXPECT_EQ(registry.read(RegistryHive::currentUser, kKey, "ProxyServer"), std::nullopt);
    EXPECT_EQ(registry.read(RegistryHive::currentUser, kKey, "ProxyEnable"), std::nullopt);
    // Removal is quiet in both cases: a missing name under an existing key, and a key that is
    // missing altogether.
    EXPECT_NO_THROW(registry.remove(RegistryHive::currentUser, kKey, "Missing"));
    EXPECT_NO_THROW(registry.remove(RegistryHive::currentUser, "Software\\Nothing", "Missing"));
    registry.remove(RegistryHive::currentUser, kKey, "proxyoverride");
    EXPECT_EQ(registry.read(RegistryHive::currentUser, kKey, "ProxyOverride"), std::nullopt);
    // A value of another kind is replaced by a write.
    registry.write(RegistryHive::currentUser, kKey, "ProxyServer", std::string("a:1"));
    EXPECT_EQ(registry.read(RegistryHive::currentUser, kKey, "ProxyServer"), RegistryValue(std::string("a:1")));
}

TEST_F(JsonFileRegistryTest, ADamagedHiveIsAnErrorAndStaysAsItWas)
{
    // No JSON; nested without end (copying it would overflow the stack); a number beyond range.
    const std::string damaged[] = { "{ not json",
        R"({"Software":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
        R"({"Software": {"ProxyEnable": {"type": "dword", "value": 1e400}}})" };
    // The brackets of the second text are balanced, so it is well-formed JSON and only its depth
    // of 100000 is the trouble. In the third, 1e400 lies far above the largest double, about
    // 1.8e308.
    for (const std::string &content : damaged) {
        std::filesystem::create_directories(folder());
        std::ofstream(folder() / "HKEY_CURRENT_USER.json", std::ios::trunc) << content;
        JsonFileRegistry registry(folder());
        EXPECT_THROW(registry.read(RegistryHive::currentUser, kKey, "ProxyServer"), RegistryError);
        // A write must fail too: starting over from an empty hive would destroy whatever the
        // damaged file still contains, which the comparison below would reveal.
        EXPECT_THROW(registry.write(RegistryHive::currentUser, kKey, "ProxyServer", std::string("x")), RegistryError);
        std::ifstream in(folder() / "HKEY_CURRENT_USER.json");
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, content);
    }
}

#ifndef _WIN32
// File modes (on Windows the emulation only stands in for the registry in tests).
TEST_F(JsonFileRegistryTest, HiveFilesAndTheirFolderAreUserOnlyAlsoWhenAnOlderOneWasNot)
{
    // Keeps only the permission bits, dropping the file type that st_mode also contains.
    const auto modeOf = [](const std::filesystem::path &path) {
        struct stat info { };
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 0777;
    };
    // With this mask, files and folders made with the usual modes would come out as 0644 and 0755,
    // so 0600 and 0700 can only be the registry's own doing. The mask belongs to the whole process
    // and is put back after the last write.
    const mode_t previous = ::umask(022);
    JsonFileRegistry registry(folder());
    registry.write(RegistryHive::currentUser, kKey, "VeskProxySession", std::string("{\"server\":\"127.0.0.1:1\"}"));
    EXPECT_EQ(modeOf(registry.hiveFile(RegistryHive::currentUser)), 0600u);
    EXPECT_EQ(modeOf(folder()), 0700u);
    // A folder an older version left open to others is closed at the next write.
    ::chmod(folder().c_str(), 0755);

    // A file an older version left readable by others, and a temporary a crash left beside it.
    std::ofstream(registry.hiveFile(RegistryHive::localMachine)) << "{}";
    // Opening an existing file does not change its mode, so a write that simply reused this
    // leftover would carry its 0644 over to the hive.
    std::ofstream(registry.hiveFile(RegistryHive::localMachine).string() + ".tmp") << "left";
    ::chmod(registry.hiveFile(RegistryHive::localMachine).c_str(), 0644);
    ::chmod((registry.hiveFile(RegistryHive::localMachine).string() + ".tmp").c_str(), 0644);
    // The removal rewrites the current user's hive and the write below replaces the other one, so
    // both files pass through the saving code before the modes are checked.
    registry.remove(RegistryHive::currentUser, kKey, "VeskProxySession");
    registry.write(RegistryHive::localMachine, kKey, "ProxyEnable", std::uint32_t { 1 });
    ::umask(previous);

    EXPECT_EQ(modeOf(registry.hiveFile(RegistryHive::currentUser)), 0600u);
    EXPECT_EQ(modeOf(registry.hiveFile(RegistryHive::localMachine)), 0600u);
    EXPECT_EQ(modeOf(folder()), 0700u);
    // Tightening the modes must not cost the content: the value written over the old "{}" is
    // readable.
    EXPECT_EQ(registry.read(RegistryHive::localMachine, kKey, "ProxyEnable"), RegistryValue(std::uint32_t { 1 }));
    EXPECT_FALSE(std::filesystem::exists(registry.hiveFile(RegistryHive::localMachine).string() + ".tmp"));
}
#endif

std::string hiveBytes(const std::filesystem::path &file)
{
    // Binary mode keeps the comparison exact to the byte. A file that can't be opened gives an
    // empty text.
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Run only as the child of the test below, on a small disk of its own: the proxy is set, the disk fills, and
// the clean-up's write of the hive is tried. Prints what it ended in.
TEST(RegistryOnAFullDisk, DISABLED_WriteTheHiveOnAFullDisk)
{
    // Without the small disk the test ends here and prints none of the result lines.
    const std::optional<QString> folder = vesk::test::mountSmallDisk(64);
    if (!folder) {
        return;
    }
    JsonFileRegistry registry(QFile::encodeName(*folder).toStdString());
    registry.write(RegistryHive::currentUser, kKey, "ProxyServer", std::string("127.0.0.1:17890"));
    // Makes the hive some 4000 bytes larger, so that the removal tried later has a real change to
    // save.
    registry.write(RegistryHive::currentUser, kKey, "VeskProxySession", std::string(4000, 's'));
    const std::filesystem::path hive = registry.hiveFile(RegistryHive::currentUser);
    // Taken before the disk fills, as the state the hive must still have after the failed save.
    const std::string before = hiveBytes(hive);
    if (!vesk::test::fillDisk(QDir(*folder).filePath(QStringLiteral("filler")))) {
        std::cout << "never full" << std::endl;
        return;
    }
    try {
        // If the removal throws, the larger write after it is skipped. If the removal did reach
        // the disk, the hive would differ from the copy taken before and "hive kept" would print
        // "no".
        registry.remove(RegistryHive::currentUser, kKey, "VeskProxySession");
        registry.write(RegistryHive::currentUser, kKey, "ProxyServer", std::string(8000, 'x'));
        std::cout << "hive: written" << std::endl;
    } catch (const RegistryError &error) {
        std::cout << "hive: " << error.code() << " | " << error.what() << std::endl;
    }
    std::cout << "hive kept: " << (hiveBytes(hive) == before ? "yes" : "no") << std::endl;
    std::cout << "value: " << std::get<std::string>(*registry.read(RegistryHive::currentUser, kKey, "ProxyServer"))
              << std::endl;
    // Hidden files are listed too, so a temporary file left behind by the failed save would show
    // up.
    QStringList files = QDir(*folder).entryList(QDir::Files | QDir::Hidden);
    // Sorting by case puts capitals first, which gives the fixed order
    // "HKEY_CURRENT_USER.json,filler" that the parent test looks for.
    files.sort(Qt::CaseSensitive);
    std::cout << "files: " << files.join(QStringLiteral(",")).toStdString() << std::endl;
}

TEST(RegistryOnAFullDisk, AHiveWriteThatFindsNoRoomFailsWithTheReasonAndKeepsTheHive)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The name must match the test above exactly. Its DISABLED_ prefix keeps GoogleTest from
    // running it in an ordinary run, where there is no small disk.
    const vesk::test::SmallDiskRun run = vesk::test::runOnSmallDisk(
        QStringLiteral("RegistryOnAFullDisk.DISABLED_WriteTheHiveOnAFullDisk"), dir.path());
    if (run.skipped) {
        GTEST_SKIP() << run.skipped->toStdString();
    }
    const std::string output = run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << output;
    // The error must carry the system's own code for a full disk, ENOSPC, next to the message, so
    // a failure for another reason does not pass.
    EXPECT_NE(output.find("hive: " + std::to_string(ENOSPC) + " | Cannot write registry file "), std::string::npos)
        << output;
    EXPECT_NE(output.find("HKEY_CURRENT_USER.json: No space left on device"), std::string::npos) << output;
    EXPECT_NE(output.find("hive kept: yes"), std::string::npos) << output;
    EXPECT_NE(output.find("value: 127.0.0.1:17890"), std::string::npos) << output;
    // The line break right after "filler" and the comma right before it leave no room for a
    // further file in the list.
    EXPECT_NE(output.find("files: HKEY_CURRENT_USER.json,filler\n"), std::string::npos) << output;
}

} // namespace
} // namespace vesk::platform
