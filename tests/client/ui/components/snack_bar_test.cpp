#include "client/ui/components/snack_bar.h"

#include <QFrame>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// The two widths: a short text gets a bar of its own size or one as wide as the window allows, both within
// 560 px and centred at the bottom; a new bar replaces the one shown.
TEST(SnackBar, ItsWidthFollowsTheFormAndANewBarReplacesTheOld)
{
    struct Case {
        SnackBarWidth width;
        int windowWidth;
        int expected; // -1: narrower than the window allows, at least 200
    };
    for (const Case &c : { Case { SnackBarWidth::FillWindow, 500, 500 - 48 },
             Case { SnackBarWidth::FillWindow, 900, 560 }, Case { SnackBarWidth::FitText, 900, -1 } }) {
        QWidget window;
        window.resize(c.windowWidth, 400);
        window.show();
        showSnackBar(&window, QStringLiteral("first"), c.width);
        showSnackBar(&window, QStringLiteral("Saved"), c.width);
        EXPECT_EQ(currentSnackBarText(&window), QStringLiteral("Saved"));
        QList<QFrame *> bars = window.findChildren<QFrame *>(QStringLiteral("snack-bar"), Qt::FindDirectChildrenOnly);
        ASSERT_EQ(bars.size(), 1);
        const QRect bar = bars.front()->geometry();
        if (c.expected >= 0) {
            EXPECT_EQ(bar.width(), c.expected) << c.windowWidth;
        } else {
            EXPECT_GE(bar.width(), 200);
            EXPECT_LT(bar.width(), 560 - 100);
        }
        EXPECT_NEAR(2 * bar.x() + bar.width(), c.windowWidth, 1) << c.windowWidth;
        EXPECT_EQ(bar.bottom() + 1, 400 - 24);
        hideSnackBar(&window);
        EXPECT_EQ(currentSnackBarText(&window), QString());
    }
}

} // namespace
} // namespace vesk
