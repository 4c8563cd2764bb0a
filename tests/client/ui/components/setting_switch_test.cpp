// The optimistic switch in a window of its own, where its failures show in the window's snack bar.

#include "client/core/errors/app_exception.h"
#include "client/ui/components/compact_switch.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/setting_switch.h"
#include "client/ui/components/snack_bar.h"

#include "tests/client/ui/components/shown_host_test.h"
#include "tests/support/wait_until.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#include <memory>

namespace vesk {
namespace {

using SettingSwitchTest = test::ShownHostTest;

TEST_F(SettingSwitchTest, AFailingActionRestoresTheOldValueShowsItsTextAndFreesTheSwitch)
{
    auto release = std::make_shared<QTimer>();
    release->setSingleShot(true);
    int calls = 0;
    auto *control = new SettingSwitch(false, [&calls, release](bool) -> QCoro::Task<> {
        ++calls;
        release->start(300);
        co_await qCoro(release.get()).waitForTimeout();
        throw AppException(QStringLiteral("Disk full"));
    });
    add(control);
    QTest::mouseClick(control->control(), Qt::LeftButton);
    // Shown at once and not toggleable while the action runs.
    EXPECT_TRUE(control->value());
    EXPECT_TRUE(control->isBusy());
    QTest::mouseClick(control->control(), Qt::LeftButton);
    // The owner's value is ignored while busy.
    control->setValue(false);
    EXPECT_TRUE(control->value());

    ASSERT_TRUE(test::waitUntil([control] { return !control->isBusy(); }));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(control->value());
    EXPECT_TRUE(control->control()->hasOnChanged());
    EXPECT_EQ(snackBar(), QStringLiteral("Disk full"));

    control->setValue(true);
    EXPECT_TRUE(control->value());
}

TEST_F(SettingSwitchTest, ASwitchWithoutActionIsDisabledAndOneClosedMidActionShowsNothing)
{
    auto *inert = new SettingSwitch(true, {});
    add(inert);
    EXPECT_FALSE(inert->control()->hasOnChanged());
    QTest::mouseClick(inert->control(), Qt::LeftButton);
    EXPECT_TRUE(inert->value());

    auto release = std::make_shared<QTimer>();
    release->setSingleShot(true);
    auto *doomed = new SettingSwitch(false, [release](bool) -> QCoro::Task<> {
        release->start(200);
        co_await qCoro(release.get()).waitForTimeout();
        throw AppException(QStringLiteral("late failure"));
    });
    add(doomed);
    QTest::mouseClick(doomed->control(), Qt::LeftButton);
    delete doomed;
    QTest::qWait(500);
    EXPECT_EQ(snackBar(), QString());
}

// A keyboard user's Space: the switch keeps the focus while its change runs, so a second Space changes nothing
// else; the next switch's setting stays as it was.
TEST_F(SettingSwitchTest, TheFocusStaysOnASwitchWhileItsChangeRuns)
{
    auto release = std::make_shared<QTimer>();
    release->setSingleShot(true);
    auto *first = new SettingSwitch(false, [release](bool) -> QCoro::Task<> {
        release->start(300);
        co_await qCoro(release.get()).waitForTimeout();
    });
    int nextCalls = 0;
    auto *next = new SettingSwitch(false, [&nextCalls](bool) -> QCoro::Task<> {
        ++nextCalls;
        co_return;
    });
    add(first);
    add(next);
    m_window->activateWindow();
    first->control()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(test::waitUntil([first] { return first->control()->hasFocus(); }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    ASSERT_TRUE(first->isBusy());
    EXPECT_TRUE(first->control()->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    ASSERT_TRUE(test::waitUntil([first] { return !first->isBusy(); }));
    EXPECT_TRUE(first->value());
    EXPECT_TRUE(first->control()->hasFocus());
    EXPECT_EQ(nextCalls, 0);
    EXPECT_FALSE(next->value());
}

// An action that fails with a state error after a moment of its own.
SettingSwitch::Action failingAction()
{
    return [](bool) -> QCoro::Task<> {
        auto wait = std::make_shared<QTimer>();
        wait->setSingleShot(true);
        wait->start(10);
        co_await qCoro(wait.get()).waitForTimeout();
        throw StateError(QStringLiteral("no core"));
    };
}

TEST_F(SettingSwitchTest, AFailureIsReportedAsTheOwnerSaysAndTheAllowedFlagLocksIt)
{
    // By default the error's display text; an owner's report replaces it.
    auto *plain = new SettingSwitch(false, failingAction());
    add(plain);
    QTest::mouseClick(plain->control(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([this] { return !snackBar().isEmpty(); }));
    EXPECT_EQ(snackBar(), QStringLiteral("Bad state: no core"));

    auto *own = new SettingSwitch(false, failingAction());
    QStringList reports;
    own->setFailureReport([&reports](QWidget *, const std::exception_ptr &) { reports << QStringLiteral("reported"); });
    add(own);
    QTest::mouseClick(own->control(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([own] { return !own->isBusy(); }));
    EXPECT_EQ(reports, QStringList { QStringLiteral("reported") });
    EXPECT_FALSE(own->value());

    // Not allowed: neither a click nor a toggle runs it; allowed again, a toggle does.
    own->setAllowed(false);
    EXPECT_FALSE(own->isInteractive());
    QTest::mouseClick(own->control(), Qt::LeftButton);
    own->toggle();
    EXPECT_FALSE(own->isBusy());
    own->setAllowed(true);
    own->toggle();
    EXPECT_TRUE(own->isBusy());
    EXPECT_TRUE(own->value());
    ASSERT_TRUE(test::waitUntil([own] { return !own->isBusy(); }));
    EXPECT_EQ(reports.size(), 2);
    EXPECT_FALSE(own->value());
}

} // namespace
} // namespace vesk
