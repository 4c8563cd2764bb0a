#include "client/ui/window/adaptive_desktop_window.h"
#include "tests/client/ui/window/fake_window_manager.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <memory>

namespace vesk {
namespace {

using test::display;

TEST(AdaptiveWindow, PreferredBoundsFollowTheWorkArea)
{
    struct Case {
        QSizeF workArea;
        QRectF bounds;
    };
    const Case cases[] = {
        { { 1920, 1040 }, { 240, 60, 1440, 920 } },
        { { 1366, 728 }, { 32, 8, 1302, 712 } },
        { { 1280, 680 }, { 32, 8, 1216, 664 } },
        { { 800, 600 }, { 8, 8, 784, 584 } },
        { { 1000, 760 }, { 32, 32, 936, 696 } },
        { { 999, 759 }, { 8, 8, 983, 743 } },
        { { 10, 10 }, { 4.5, 4.5, 1, 1 } },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(preferredWindowBounds(display(QStringLiteral("d"), QRectF(QPointF(0, 0), c.workArea))), c.bounds)
            << c.workArea.width() << "x" << c.workArea.height();
    }
    // The work area's position shifts the bounds; without one the full size at the origin counts.
    EXPECT_EQ(preferredWindowBounds(display(QStringLiteral("d"), { 100, 40, 1366, 728 })), QRectF(132, 48, 1302, 712));
    Display bare;
    bare.size = QSizeF(800, 600);
    EXPECT_EQ(displayWorkArea(bare), QRectF(0, 0, 800, 600));
}

TEST(AdaptiveWindow, DisplayForAPointIsTheNearestWorkAreaAndTheEarlierOnATie)
{
    const std::vector<Display> displays {
        display(QStringLiteral("left"), { 0, 0, 1000, 800 }),
        display(QStringLiteral("right"), { 1200, 0, 1000, 800 }),
    };
    EXPECT_EQ(displayForWindow(displays, { 500, 400 }).id, QStringLiteral("left"));
    EXPECT_EQ(displayForWindow(displays, { 1500, 400 }).id, QStringLiteral("right"));
    // In the gap, nearer to the right one.
    EXPECT_EQ(displayForWindow(displays, { 1150, 400 }).id, QStringLiteral("right"));
    // Exactly between the two: the earlier wins.
    EXPECT_EQ(displayForWindow(displays, { 1100, 400 }).id, QStringLiteral("left"));
    // Far below both.
    EXPECT_EQ(displayForWindow(displays, { 1700, 5000 }).id, QStringLiteral("right"));
    EXPECT_THROW(displayForWindow({}, { 0, 0 }), StateError);
}

class AdaptiveWindowPass : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_displays->list = { display(QStringLiteral("a"), { 0, 0, 1920, 1040 }),
            display(QStringLiteral("b"), { 1920, 0, 1366, 728 }) };
    }

    std::shared_ptr<test::FakeWindowManager> m_manager = std::make_shared<test::FakeWindowManager>();
    std::shared_ptr<test::FakeDisplayGeometry> m_displays = std::make_shared<test::FakeDisplayGeometry>();
    QStringList m_printed;
    AdaptiveDesktopWindow m_adaptive { m_manager, m_displays, [this](const QString &line) { m_printed << line; } };
};

TEST_F(AdaptiveWindowPass, FitsOnceAndThenKeepsAWindowTheUserMovedOnTheSameDisplay)
{
    m_manager->rect = QRectF(100, 100, 1280, 720);
    test::runTask(m_adaptive.refresh());
    EXPECT_EQ(m_manager->rect, QRectF(240, 60, 1440, 920));

    // Moved by the user within the same display, size within 2 of the preferred one: left as it is.
    m_manager->rect = QRectF(300, 90, 1441, 919);
    m_manager->calls.clear();
    test::runTask(m_adaptive.refresh());
    EXPECT_EQ(m_manager->rect, QRectF(300, 90, 1441, 919));
    EXPECT_FALSE(m_manager->calls.contains(QStringLiteral("setBounds")));

    // Its centre now on the second display: fitted and centred there.
    m_manager->rect = QRectF(2000, 50, 1440, 920);
    test::runTask(m_adaptive.refresh());
    EXPECT_EQ(m_manager->rect, QRectF(1952, 8, 1302, 712));

    // The taskbar moved: the work area changed, so the window is fitted again.
    m_displays->list[1] = display(QStringLiteral("b"), { 1920, 40, 1366, 688 });
    test::runTask(m_adaptive.refresh());
    EXPECT_EQ(m_manager->rect, QRectF(1952, 48, 1302, 672));
    EXPECT_TRUE(m_printed.isEmpty());
}

TEST_F(AdaptiveWindowPass, AFailingPassPrintsOneLineAndTheNextOneWorks)
{
    m_displays->failList = true;
    test::runTask(m_adaptive.refresh());
    ASSERT_EQ(m_printed.size(), 1);
    EXPECT_EQ(m_printed.front().toStdString(), "Desktop window size refresh failed: Bad state: displays unavailable");

    m_displays->failList = false;
    m_manager->failing << QStringLiteral("setBounds");
    test::runTask(m_adaptive.refresh());
    EXPECT_EQ(m_printed.size(), 2);

    m_manager->failing.clear();
    test::runTask(m_adaptive.refresh());
    EXPECT_EQ(m_manager->rect, QRectF(240, 60, 1440, 920));
}

TEST_F(AdaptiveWindowPass, APassAskedForWhileOneRunsDoesNothing)
{
    m_manager->hanging << QStringLiteral("bounds");
    auto first = m_adaptive.refresh();
    test::runTask(m_adaptive.refresh());
    // The second pass returned at once without asking for the bounds again.
    EXPECT_EQ(m_manager->calls.count(QStringLiteral("bounds")), 1);
    m_adaptive.start();
    EXPECT_TRUE(m_adaptive.isStarted());
}

} // namespace
} // namespace vesk
