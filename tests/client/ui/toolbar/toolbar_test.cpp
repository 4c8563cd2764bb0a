/*
 * Checks the colours and clicks of a toolbar button, and how a toolbar shares its width between
 * the title and the actions. The layout tests show a toolbar at a fixed width and run the event
 * loop before they read any geometry, because Qt delivers layout requests as posted events. One
 * toolbar is also resized while shown, to see its buttons go compact and come back. The last test
 * counts layout requests through an event filter.
 */
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/toolbar/desktop_toolbar.h"
#include "client/ui/toolbar/toolbar_button.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(ToolbarButtonTest, ColoursFollowTheFlagsAndADisabledButtonIsGreyAndInert)
{
    // `actionable` is not a flag of the button: it decides whether the button gets a callback or
    // an empty std::function.
    struct Case {
        bool actionable;
        bool danger;
        bool primary;
        QColor content;
        QColor fill;
    };
    const QColor subtle = AppPalette::color(AppPalette::fillSubtle);
    const QColor dangerFill = AppPalette::withOpacity(AppPalette::error, 0.08);
    const QColor tint = AppPalette::color(AppPalette::accentTint);
    // Danger wins over primary for both text and fill. A missing action changes only the text, to
    // muted: { false, true, true } still expects the danger fill.
    const Case cases[] = {
        { true, false, false, AppPalette::color(AppPalette::textSecondary), subtle },
        { true, false, true, AppPalette::color(AppPalette::accentLight), tint },
        { true, true, false, AppPalette::color(AppPalette::error), dangerFill },
        { true, true, true, AppPalette::color(AppPalette::error), dangerFill },
        { false, true, true, AppPalette::color(AppPalette::textMuted), dangerFill },
        { false, false, true, AppPalette::color(AppPalette::textMuted), tint },
        { false, false, false, AppPalette::color(AppPalette::textMuted), subtle },
    };
    for (const Case &c : cases) {
        // Declared before the button, so the counter the callback holds by reference outlives it,
        // and fresh for each case.
        int pressed = 0;
        std::function<void()> action;
        if (c.actionable) {
            action = [&pressed] { ++pressed; };
        }
        ToolbarButton button(QStringLiteral("Save policy"), action, AppGlyph::add, c.danger, c.primary);
        button.show();
        EXPECT_EQ(button.contentColor(), c.content);
        EXPECT_EQ(button.fillColor(), c.fill);
        // The click is sent to inert buttons too; for them the count has to stay 0.
        QTest::mouseClick(&button, Qt::LeftButton);
        EXPECT_EQ(pressed, c.actionable ? 1 : 0);
    }
}

TEST(DesktopToolbarTest, ALongTitleIsCutAndNeverPushesTheActionsOutOfView)
{
    auto *action = new ToolbarButton(
        QStringLiteral("Close all"), [] {}, AppGlyph::close, true);
    // Two hundred wide letters cannot fit in 600 pixels, so the title has to give way.
    DesktopToolbar toolbar(QString(200, QLatin1Char('W')), nullptr, { action });
    toolbar.resize(600, DesktopToolbar::kHeight);
    toolbar.show();
    QCoreApplication::processEvents();
    auto *title = toolbar.findChild<OverflowTooltipText *>(QStringLiteral("desktop-toolbar-title"));
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->isCut());
    // QRect::right() is left + width - 1, the last column inside the rectangle.
    EXPECT_LE(action->geometry().right(), toolbar.width());
    EXPECT_GE(action->geometry().left(), title->geometry().right());
    // The toolbar was resized to kHeight, so the literal pins the value of that constant.
    EXPECT_EQ(toolbar.height(), 50);

    DesktopToolbar bare(QStringLiteral("Nodes"));
    bare.resize(600, DesktopToolbar::kHeight);
    bare.show();
    EXPECT_EQ(bare.helpButton(), nullptr);
    EXPECT_TRUE(bare.actions().isEmpty());
    EXPECT_EQ(bare.title(), QStringLiteral("Nodes"));
}

// Long words (a German title and labels in a narrow window) first turn the icon buttons to icons, so the title
// stays whole; with room enough the labels come back.
TEST(DesktopToolbarTest, IconButtonsDropTheirLabelsBeforeTheTitleIsCut)
{
    auto *save = new ToolbarButton(
        QStringLiteral("Richtlinie speichern"), [] {}, AppGlyph::add);
    auto *other = new ToolbarButton(
        QStringLiteral("Importieren aus Datei"), [] {}, AppGlyph::add);
    DesktopToolbar toolbar(QStringLiteral("Routing-Richtlinie"), nullptr, { save, other });
    toolbar.resize(300, DesktopToolbar::kHeight);
    toolbar.show();
    QCoreApplication::processEvents();
    auto *title = toolbar.findChild<OverflowTooltipText *>(QStringLiteral("desktop-toolbar-title"));
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(toolbar.actionsCompact());
    EXPECT_FALSE(title->isCut());
    EXPECT_TRUE(save->isCompact());
    // The compact form hides the label but does not lose it: text() still returns it, and the tool
    // tip shows it in place of the painted words.
    EXPECT_EQ(save->toolTip(), QStringLiteral("Richtlinie speichern"));
    EXPECT_EQ(save->text(), QStringLiteral("Richtlinie speichern"));
    EXPECT_LT(save->width(), 40);

    // The same toolbar grows again, so this checks that the compact state is undone and the tool
    // tip removed with it.
    toolbar.resize(1000, DesktopToolbar::kHeight);
    QCoreApplication::processEvents();
    EXPECT_FALSE(toolbar.actionsCompact());
    EXPECT_FALSE(save->isCompact());
    EXPECT_TRUE(save->toolTip().isEmpty());
    EXPECT_EQ(save->width(), save->labelledWidth());
}

// Counts the layout requests the toolbar is sent: each one fits its actions again.
class LayoutRequests : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Counts on delivery, not on posting. Qt may merge several pending layout requests for one
        // widget into one.
        count += event->type() == QEvent::LayoutRequest ? 1 : 0;
        // Returning false lets the toolbar handle the event as usual; true would stop the layout
        // under test.
        return false;
    }
};

TEST(DesktopToolbarTest, OnlyALabelThatChangesFitsTheActionsAgain)
{
    // A page sets its labels on every step of what they show (a test's progress takes many in a turn).
    auto *test = new ToolbarButton(
        QStringLiteral("Test all"), [] {}, AppGlyph::add);
    DesktopToolbar toolbar(QStringLiteral("Nodes"), nullptr, { test });
    toolbar.resize(600, DesktopToolbar::kHeight);
    toolbar.show();
    // Delivers the requests of the first layout before the filter is installed, so the count
    // starts from a settled toolbar.
    QCoreApplication::processEvents();
    LayoutRequests requests;
    toolbar.installEventFilter(&requests);

    test->setLabel(QStringLiteral("Test all"));
    QCoreApplication::processEvents();
    EXPECT_EQ(requests.count, 0);

    test->setLabel(QStringLiteral("Testing"));
    QCoreApplication::processEvents();
    // A lower bound, because one new label may lead to more than one request.
    EXPECT_GE(requests.count, 1);
    EXPECT_EQ(test->text(), QStringLiteral("Testing"));
    toolbar.removeEventFilter(&requests);
}

} // namespace
} // namespace vesk
