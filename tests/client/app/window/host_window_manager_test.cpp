/*
 * Drives real QWidget windows through HostWindowManager and compares the widget's own state after
 * each call. The manager's operations are tasks, so each is run to its end with runTask before the
 * widget is read. The tests cover closing against destroying, preparing a window without showing
 * it, and switching the taskbar entry.
 */
#include "client/app/window/host_window_manager.h"
#include "client/core/errors/app_exception.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QWidget>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(HostWindowManager, PreventCloseTurnsACloseIntoARequestAndDestroyEndsTheWindow)
{
    // The manager's destroy() deletes this widget, so the test holds it through a QPointer, which
    // turns null on deletion.
    QPointer<QWidget> window = new QWidget;
    HostWindowManager manager(window);
    QSignalSpy requests(&manager, &WindowManager::closeRequested);

    test::runTask(manager.setPreventClose(true));
    test::runTask(manager.show());
    test::runTask(manager.close());
    EXPECT_EQ(requests.count(), 1);
    EXPECT_TRUE(window->isVisible());

    test::runTask(manager.setPreventClose(false));
    test::runTask(manager.close());
    // A real close hides the window without a second request, so the count stays at 1. The widget
    // itself still exists until destroy().
    EXPECT_EQ(requests.count(), 1);
    EXPECT_FALSE(window->isVisible());

    test::runTask(manager.destroy());
    // Deferred deletes run only at the loop's own turn, so they are sent by hand here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    // Once the widget is gone, a call must end in an error and not reach for the deleted object.
    EXPECT_THROW(test::runTask(manager.show()), StateError);
}

TEST(HostWindowManager, ReadyToShowAppliesTheOptionsAndAFixedWindowTakesNewBounds)
{
    QWidget window;
    HostWindowManager manager(&window);
    WindowOptions options;
    options.size = QSizeF(640, 400);
    options.title = QStringLiteral("Vesk");
    options.backgroundColor = QColor(0xFF05070D);
    options.titleBarStyle = TitleBarStyle::hidden;
    test::runTask(manager.waitUntilReadyToShow(options));
    EXPECT_EQ(window.size(), QSize(640, 400));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Vesk"));
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(window.isVisible());

    test::runTask(manager.setResizable(false));
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    // A fixed window has equal minimum and maximum sizes, here 640 by 400. Both limits must move
    // with the bounds, otherwise Qt would clamp the 500 by 300 request back to the old size.
    test::runTask(manager.setBounds(QRectF(10, 20, 500, 300)));
    EXPECT_EQ(window.size(), QSize(500, 300));
    EXPECT_EQ(window.minimumSize(), QSize(500, 300));
    EXPECT_EQ(test::runTask(manager.bounds()).size(), QSizeF(500, 300));
}

TEST(HostWindowManager, OffTheTaskbarIsAToolWindowThatKeepsItsOtherFlags)
{
    QWidget window;
    HostWindowManager manager(&window);
    WindowOptions options;
    options.titleBarStyle = TitleBarStyle::hidden;
    test::runTask(manager.waitUntilReadyToShow(options));
    test::runTask(manager.show());
    EXPECT_EQ(window.windowType(), Qt::Window);

    // Changing window flags in Qt hides the widget, so the switch has to show a visible window
    // again and must leave a hidden one hidden.
    test::runTask(manager.setSkipTaskbar(true));
    EXPECT_EQ(window.windowType(), Qt::Tool);
    EXPECT_TRUE(window.isWindow());
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window.isVisible()) << "a visible window stays visible";

    test::runTask(manager.hide());
    test::runTask(manager.setSkipTaskbar(false));
    EXPECT_EQ(window.windowType(), Qt::Window);
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(window.isVisible()) << "a hidden window stays hidden";
}

} // namespace
} // namespace vesk
