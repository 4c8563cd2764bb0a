/*
 * Checks when the tray menu exists and who answers its items, then the texts of a page still to
 * come. A callback given to the tray service says whether the system has a tray, so both outcomes
 * of init run on any desktop. Item clicks reach the handler as the key stored in the action's
 * data, and dispose takes down the menu together with the floating window controller.
 */
#include "client/app/placeholders/floating_window_controller.h"
#include "client/app/placeholders/placeholder_pages.h"
#include "client/app/placeholders/tray_service.h"
#include "client/app/window/app_assets.h"
#include "client/core/errors/app_exception.h"
#include "tests/support/run_task.h"

#include <QAction>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(TrayServiceTest, TheMenuIsReadyOnlyBetweenInitAndDispose)
{
    // Held here as well, so the controller's state can still be read after the service disposes
    // it.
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
    // The comparison covers order too: the click below takes the last action and relies on it
    // being "quit".
    EXPECT_EQ(keys,
        (QStringList { QStringLiteral("header"), QStringLiteral("current_node"), QStringLiteral("open_nodes"),
            QStringLiteral("open_policy"), QStringLiteral("open_process_rules"), QStringLiteral("system_proxy"),
            QStringLiteral("tunnel_mode"), QStringLiteral("connect"), QStringLiteral("show_window"),
            QStringLiteral("floating_window"), QStringLiteral("quit") }));
    tray.menu()->actions().constLast()->trigger();
    EXPECT_EQ(clicked, QStringList { QStringLiteral("quit") });
    // The floating window's item is the service's own: it switches the controller, not the handler.
    tray.menu()->findChild<QAction *>(QStringLiteral("floating_window"))->trigger();
    // The switch may take effect after trigger() returns, hence the wait of up to 5 s; the
    // handler's list is compared after it, so a late call would show.
    EXPECT_TRUE(QTest::qWaitFor([&] { return floating->isEnabled(); }, 5000));
    EXPECT_EQ(clicked, QStringList { QStringLiteral("quit") });

    tray.dispose();
    EXPECT_FALSE(tray.menuReady());
    EXPECT_TRUE(floating->isShutDown());
    // A refresh after dispose brings nothing back.
    test::runTask(tray.refresh());
    EXPECT_FALSE(tray.menuReady());
}

TEST(TrayServiceTest, WithoutATrayInitFailsAndTheMenuNeverComesUp)
{
    TrayService tray(std::make_shared<FloatingWindowController>(), [] { return false; });
    EXPECT_THROW(test::runTask(tray.init()), StateError);
    EXPECT_FALSE(tray.menuReady());
    // Dispose must also be callable when init threw and no menu was made.
    tray.dispose();
}

TEST(PendingPageTest, EveryPageHasItsToolbarTitle)
{
    // The title comes from the callback, while the note is the page's own text.
    PendingPage page(QStringLiteral("page-later"), [](const QWidget *) { return QStringLiteral("Later"); });
    EXPECT_EQ(page.title(), QStringLiteral("Later"));
    EXPECT_EQ(page.note(), QStringLiteral("Coming soon"));
}

} // namespace
} // namespace vesk
