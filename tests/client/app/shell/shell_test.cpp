/*
 * Builds a DesktopShell with a fixed-width sidebar and a label as its page inside a
 * DesktopLocaleScope, then checks the title bar's buttons, their tooltips in two languages, the
 * close signal and the page's geometry.
 */
#include "client/app/shell/desktop_shell.h"
#include "client/ui/components/desktop_locale_scope.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(DesktopShellTest, TitleBarHasItsButtonsTooltipsAndCloseIsLeftToTheBuilder)
{
    DesktopLocaleScope scope(QStringLiteral("en"));
    auto *sidebar = new QWidget;
    sidebar->setFixedWidth(150);
    auto *shell = new DesktopShell(sidebar, new QLabel(QStringLiteral("page")));
    scope.setContent(shell);
    scope.resize(1000, 600);
    scope.show();

    int closes = 0;
    QObject::connect(shell, &DesktopShell::closeRequested, shell, [&closes] { ++closes; });
    auto *minimize = shell->findChild<WindowButton *>(QStringLiteral("title-bar-minimize"));
    auto *close = shell->findChild<WindowButton *>(QStringLiteral("title-bar-close"));
    ASSERT_NE(minimize, nullptr);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(minimize->size(), QSize(46, 32));
    EXPECT_EQ(shell->titleBar()->height(), 32);
    EXPECT_EQ(minimize->toolTip(), QStringLiteral("Minimize"));
    EXPECT_EQ(close->toolTip(), QStringLiteral("Close"));
    // The button pointers found before the switch are read again, so the shell must retranslate
    // its existing buttons in place; rebuilding them would leave these pointers dangling.
    scope.setLanguage(QStringLiteral("zh"));
    EXPECT_EQ(minimize->toolTip(), QStringLiteral("最小化"));
    EXPECT_EQ(close->toolTip(), QStringLiteral("关闭"));

    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_EQ(closes, 1);
    // The page takes the width the sidebar leaves, below the title bar.
    EXPECT_EQ(shell->child()->geometry().left(), 150);
    EXPECT_EQ(shell->child()->geometry().top(), 32);
    // The 1000 pixel window less the 150 pixel sidebar leaves 850 for the page.
    EXPECT_EQ(shell->child()->width(), 1000 - 150);
}

} // namespace
} // namespace vesk
