#include "client/shared/whole_file/whole_file.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> namesIn(const fs::path &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class WholeFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device random;
        folder = fs::temp_directory_path() / ("vesk-whole-file-" + std::to_string(random()));
        fs::create_directories(folder);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    fs::path folder;
};

TEST_F(WholeFileTest, ReplacesTheFileWithTheWholeNewContentAndLeavesNothingBeside)
{
    const fs::path file = folder / "config.yaml";
    writeWholeFile(file, "old content that is longer than the new one", FileAccess::ownerOnly);
    std::string bytes = "new\0with a zero byte"; // the bytes as given, also past a zero
    bytes += std::string("\0tail", 5);
    writeWholeFile(file, bytes, FileAccess::ownerOnly);
    EXPECT_EQ(readAll(file), bytes);
    EXPECT_EQ(namesIn(folder), std::vector<std::string> { "config.yaml" });
    writeWholeFile(file, "", FileAccess::ownerOnly);
    EXPECT_EQ(readAll(file), "");
}

#ifndef _WIN32
TEST_F(WholeFileTest, APrivateFileIsTheUsersAloneAndAStandardOneFollowsTheUmask)
{
    const mode_t before = ::umask(022);
    writeWholeFile(folder / "private", "secret: 1", FileAccess::ownerOnly);
    writeWholeFile(folder / "shared", "text", FileAccess::standard);
    ::umask(before);
    struct stat info { };
    ASSERT_EQ(::stat((folder / "private").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((folder / "shared").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}
#endif

TEST_F(WholeFileTest, AFailedWriteNamesTheFileAndTheSystemsReasonAndKeepsTheOldOne)
{
    // A folder where the file should be: the rename cannot replace it.
    const fs::path taken = folder / "taken";
    fs::create_directories(taken / "inside");
    try {
        writeWholeFile(taken, "new", FileAccess::ownerOnly);
        FAIL() << "a folder was replaced by a file";
    } catch (const WholeFileError &error) {
        EXPECT_EQ(error.path(), taken);
        EXPECT_FALSE(error.reason().empty());
        EXPECT_NE(std::string(error.what()).find(taken.string()), std::string::npos) << error.what();
        EXPECT_FALSE(error.diskFull());
    }
    EXPECT_TRUE(fs::is_directory(taken / "inside"));
    EXPECT_EQ(namesIn(folder), std::vector<std::string> { "taken" });

    // No folder at all.
    try {
        writeWholeFile(folder / "missing" / "file", "new", FileAccess::standard);
        FAIL() << "a write into a missing folder succeeded";
    } catch (const WholeFileError &error) {
        EXPECT_EQ(error.code(), ENOENT) << error.what();
    }
}

#ifdef _WIN32
// The file opened as an indexer or a virus scanner opens it: read, without delete sharing, so that nothing can
// be renamed over it while the handle is open.
HANDLE holdOpen(const fs::path &path)
{
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool temporaryWritten(const fs::path &folder)
{
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator(folder, ignored)) {
        if (entry.path().extension() == ".tmp") {
            return true;
        }
    }
    return false;
}

TEST_F(WholeFileTest, AFileHeldOpenForAMomentIsReplacedOnceItIsLetGo)
{
    const fs::path file = folder / "config.yaml";
    writeWholeFile(file, "old", FileAccess::ownerOnly);
    const HANDLE held = holdOpen(file);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // Let go a moment after the writer's new content appears beside the file: its first replace, right after
    // the content is written, is refused, and one of the retries goes through.
    std::atomic<bool> stop { false };
    std::thread holder([&] {
        while (!stop && !temporaryWritten(folder)) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        CloseHandle(held);
    });
    try {
        writeWholeFile(file, "new content", FileAccess::ownerOnly);
    } catch (const WholeFileError &error) {
        ADD_FAILURE() << error.what();
    }
    stop = true;
    holder.join();
    EXPECT_EQ(readAll(file), "new content");
    EXPECT_EQ(namesIn(folder), std::vector<std::string> { "config.yaml" });
}

TEST_F(WholeFileTest, AFileHeldOpenForGoodFailsSoonWithTheReasonAndKeepsTheOldContent)
{
    const fs::path file = folder / "config.yaml";
    writeWholeFile(file, "old", FileAccess::ownerOnly);
    const HANDLE held = holdOpen(file);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto started = std::chrono::steady_clock::now();
    try {
        writeWholeFile(file, "new content", FileAccess::ownerOnly);
        ADD_FAILURE() << "a file held open was replaced";
    } catch (const WholeFileError &error) {
        EXPECT_EQ(error.path(), file);
        EXPECT_EQ(error.code(), EACCES) << error.what();
        EXPECT_FALSE(error.reason().empty());
        EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
    }
    // The retry is brief: a write never waits long for a file it cannot have (a bound no busy machine misses).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    CloseHandle(held);
    EXPECT_EQ(readAll(file), "old");
    EXPECT_EQ(namesIn(folder), std::vector<std::string> { "config.yaml" });
}
#else
// Runs `body` in a child process with a tmpfs of `kib` KiB of its own mounted on `folder` (a private mount
// namespace: nothing of the real system is touched). The child's exit code: 0 passed, 77 could not mount, any
// other a failed check (its reason on standard error).
int onSmallDisk(const fs::path &folder, int kib, const std::function<int()> &body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string options = "size=" + std::to_string(kib) + "k";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            ::_exit(77);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Fills the disk of `filler`'s folder; yields false when it never filled.
bool fill(const fs::path &filler)
{
    std::FILE *file = std::fopen(filler.c_str(), "wb");
    if (!file) {
        return false;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    const std::string block(4096, 'f');
    bool full = false;
    for (int i = 0; i < 100000 && !full; ++i) {
        full = std::fwrite(block.data(), 1, block.size(), file) < block.size();
    }
    while (full && std::fwrite("f", 1, 1, file) == 1) { }
    std::fclose(file);
    return full;
}

TEST_F(WholeFileTest, OnAFullDiskTheWriteFailsWithTheSystemsReasonAndTheOldFileStaysByteForByte)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small full disk needs root (CI runs the tests as root)";
    }
    // Two cases: no byte fits, and the new content fits only in part (the write fails half way).
    for (const std::uintmax_t room : { std::uintmax_t(0), std::uintmax_t(16384) }) {
        SCOPED_TRACE("room left: " + std::to_string(room));
        const int result = onSmallDisk(folder, 128, [this, room] {
            const fs::path file = folder / "config.yaml";
            const std::string old = "mixed-port: 7890\n" + std::string(3000, 'o');
            writeWholeFile(file, old, FileAccess::ownerOnly);
            const fs::path filler = folder / "filler";
            if (!fill(filler)) {
                std::fprintf(stderr, "the disk never filled\n");
                return 2;
            }
            if (room > 0) {
                fs::resize_file(filler, fs::file_size(filler) - room);
            }
            try {
                writeWholeFile(file, std::string(64 * 1024, 'n'), FileAccess::ownerOnly);
                std::fprintf(stderr, "a write to a full disk was reported as done\n");
                return 3;
            } catch (const WholeFileError &error) {
                if (!error.diskFull() || error.code() != ENOSPC || error.reason() != std::strerror(ENOSPC)
                    || error.path() != file) {
                    std::fprintf(stderr, "wrong error: %s (code %d)\n", error.what(), error.code());
                    return 4;
                }
            }
            if (readAll(file) != old) {
                std::fprintf(stderr, "the old file changed\n");
                return 5;
            }
            if (namesIn(folder) != std::vector<std::string> { "config.yaml", "filler" }) {
                std::fprintf(stderr, "a temporary file was left behind\n");
                return 6;
            }
            // Space back: the same call goes through.
            fs::remove(filler);
            writeWholeFile(file, std::string(64 * 1024, 'n'), FileAccess::ownerOnly);
            return readAll(file) == std::string(64 * 1024, 'n') ? 0 : 7;
        });
        if (result == 77) {
            GTEST_SKIP() << "this system refuses a tmpfs in a private mount namespace";
        }
        EXPECT_EQ(result, 0);
    }
}
#endif

} // namespace
} // namespace vesk
