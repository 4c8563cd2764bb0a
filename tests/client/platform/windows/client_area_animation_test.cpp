#include "client/platform/windows/client_area_animation.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace vesk::platform::windows {
namespace {

// Switches the user's setting for this session only (not written to the profile) and puts it back after.
class ClientAreaAnimationTest : public ::testing::Test {
protected:
    ClientAreaAnimationTest() { ::SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &m_before, 0); }
    ~ClientAreaAnimationTest() override { set(m_before != FALSE); }

    static bool set(bool on)
    {
        return ::SystemParametersInfoW(
                   SPI_SETCLIENTAREAANIMATION, 0, reinterpret_cast<PVOID>(static_cast<UINT_PTR>(on ? TRUE : FALSE)), 0)
            != FALSE;
    }

    BOOL m_before = TRUE;
};

TEST_F(ClientAreaAnimationTest, ReadsTheUsersAnimationChoice)
{
    ASSERT_TRUE(set(false));
    EXPECT_EQ(clientAreaAnimationEnabled(), std::optional(false));
    ASSERT_TRUE(set(true));
    EXPECT_EQ(clientAreaAnimationEnabled(), std::optional(true));
}

} // namespace
} // namespace vesk::platform::windows
