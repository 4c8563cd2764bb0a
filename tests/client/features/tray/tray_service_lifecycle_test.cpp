// The tray service on its own, with the tray facility answered by the test: the menu exists only between
// init and dispose, and without a tray host init fails.

#include "client/features/tray/floating_window_controller.h"
#include "client/features/tray/tray_service.h"
#include "client/core/errors/app_exception.h"
#include "tests/support/run_task.h"

#include <QAction>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(TrayServiceLifecycleTest, TheMenuIsReadyOnlyBetweenInitAndDispose)
{
    auto floating = std::make_shared<FloatingWindowController>();
    TrayService tray(floating, [] { return true; });
    EXPECT_FALSE(tray.menuReady());
    QStringList clicked;
    tray.setClickHandler([&clicked](const QString &key) { clicked << key; });

    test::runTask(tray.init());
    EXPECT_TRUE(tray.menuReady());
    ASSERT_NE(tray.menu(), nullptr);
    QStringList keys;
    for (QAction *action : tray.menu()->actions()) {
        if (!action->isSeparator()) {
            keys << action->data().toString();
        }
    }
    EXPECT_EQ(keys,
        (QStringList { QStringLiteral("header"), QStringLiteral("current_node"), QStringLiteral("open_nodes"),
            QStringLiteral("open_policy"), QStringLiteral("open_process_rules"), QStringLiteral("system_proxy"),
            QStringLiteral("tunnel_mode"), QStringLiteral("connect"), QStringLiteral("show_window"),
            QStringLiteral("floating_window"), QStringLiteral("quit") }));
    tray.menu()->actions().constLast()->trigger();
    EXPECT_EQ(clicked, QStringList { QStringLiteral("quit") });
    // The floating window's item is the service's own: it switches the controller, not the handler.
    tray.menu()->findChild<QAction *>(QStringLiteral("floating_window"))->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return floating->isEnabled(); }, 5000));
    EXPECT_EQ(clicked, QStringList { QStringLiteral("quit") });

    tray.dispose();
    EXPECT_FALSE(tray.menuReady());
    EXPECT_TRUE(floating->isShutDown());
    // A refresh after dispose brings nothing back.
    test::runTask(tray.refresh());
    EXPECT_FALSE(tray.menuReady());
}

TEST(TrayServiceLifecycleTest, WithoutATrayInitFailsAndTheMenuNeverComesUp)
{
    TrayService tray(std::make_shared<FloatingWindowController>(), [] { return false; });
    EXPECT_THROW(test::runTask(tray.init()), StateError);
    EXPECT_FALSE(tray.menuReady());
    tray.dispose();
}

} // namespace
} // namespace vesk
