// The port claims test programs share: a claim holds, and nothing another user put into the folder every user
// shares is followed as a link or opened as a file when it is none.
#include "tests/support/free_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::test {
namespace {

namespace fs = std::filesystem;

class ClaimPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char *before = std::getenv("VESK_TEST_PORT_FOLDER")) {
            m_before = before;
        }
        std::string pattern = (fs::temp_directory_path() / "vesk-claims-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_folder = m_root / "ports";
        ASSERT_TRUE(fs::create_directory(m_folder));
        use(m_folder);
    }
    void TearDown() override
    {
        if (m_before) {
            ::setenv("VESK_TEST_PORT_FOLDER", m_before->c_str(), 1);
        } else {
            ::unsetenv("VESK_TEST_PORT_FOLDER");
        }
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    static void use(const fs::path &folder) { ::setenv("VESK_TEST_PORT_FOLDER", folder.c_str(), 1); }

    std::optional<std::string> m_before;
    fs::path m_root;
    fs::path m_folder;
};

TEST_F(ClaimPortTest, AClaimHoldsAgainstEveryLaterClaim)
{
    EXPECT_TRUE(claimPort(101));
    EXPECT_TRUE(fs::is_regular_file(m_folder / "101"));
    // A later claim opens the file anew, as another program does, and finds it locked.
    EXPECT_FALSE(claimPort(101));
    EXPECT_TRUE(claimPort(102));
}

TEST_F(ClaimPortTest, ALinkUnderThePortsNameIsNotFollowed)
{
    const fs::path target = m_root / "planted";
    fs::create_symlink(target, m_folder / "103");
    EXPECT_FALSE(claimPort(103));
    EXPECT_FALSE(fs::exists(target)) << "a file was made where the link points";
}

TEST_F(ClaimPortTest, AFifoUnderThePortsNameIsNotTaken)
{
    const fs::path fifo = m_folder / "104";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto claim = std::async(std::launch::async, [] { return claimPort(104); });
    const bool answered = claim.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered) {
        // A writer lets the blocked open return, so that the test ends.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            ::close(writer);
        }
    }
    ASSERT_TRUE(answered) << "the claim waited for a writer of the FIFO";
    EXPECT_FALSE(claim.get());
}

TEST_F(ClaimPortTest, AFolderThatIsALinkIsNotUsed)
{
    const fs::path real = m_root / "elsewhere";
    ASSERT_TRUE(fs::create_directory(real));
    const fs::path link = m_root / "link";
    fs::create_symlink(real, link);
    use(link);
    EXPECT_TRUE(claimPort(105)); // no claim: the bind check alone decides, as without a folder
    EXPECT_TRUE(fs::is_empty(real)) << "a file was made in the folder the link points to";
}

} // namespace
} // namespace vesk::test
