/*
 * Drives a dropdown field inside a real window with simulated mouse and keyboard input and checks
 * what it shows, where its menu lands, when the menu closes and which values it reports. A Fixture
 * builds the window and field and collects reported values in chosen; the menu and its rows are
 * looked up in the window's widget tree by name and type. The field only reports a choice: its own
 * value changes when the owner sets it. Closing shows at once in isMenuOpen(), while the tests
 * call settle() before they expect the menu widget to be gone.
 */
#include "client/ui/components/desktop_dropdown.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "tests/support/wait_until.h"

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace vesk {
namespace {

using Options = std::vector<DesktopDropdownOption<int>>;

// Covers three kinds of option: the first has a short label for the closed field, the second has
// only its full label, and the third is disabled. Values are 1 to 3 while row indexes are 0 to 2,
// so value 2 is rows()[1].
Options threeOptions()
{
    return {
        { 1, QStringLiteral("Lowest latency"), QStringLiteral("Latency"), true },
        { 2, QStringLiteral("Fallback"), std::nullopt, true },
        { 3, QStringLiteral("Load balance"), std::nullopt, false },
    };
}

// A window with one selector at a chosen place.
struct Fixture {
    // Declared before field, because the field's initializer already needs the window as its
    // parent. The window owns the field.
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    DesktopDropdown<int> *field = new DesktopDropdown<int>(window.get());
    std::vector<int> chosen;

    // The callback captures this, so a Fixture must stay where it was built. With enabled false
    // the field gets an empty callback, which makes it not selectable.
    Fixture(QSize windowSize, QRect fieldGeometry, Options options, std::optional<int> value = 1, bool enabled = true)
    {
        window->resize(windowSize);
        field->setGeometry(fieldGeometry);
        field->rebuild(value, std::move(options),
            enabled ? DesktopDropdown<int>::OnChanged([this](const int &v) { chosen.push_back(v); })
                    : DesktopDropdown<int>::OnChanged());
        window->show();
    }

    // Searches again on every call, since each opening may make a new widget; null when there is
    // no menu.
    QWidget *menu() const { return window->findChild<QWidget *>(QStringLiteral("desktop-dropdown-menu")); }
    // Sorted by index, so rows()[i] is option i whatever order findChildren returns. Call it only
    // while a menu exists, because menu() is used without a null check.
    std::vector<detail::DropdownMenuRow *> rows() const
    {
        auto found = menu()->findChildren<detail::DropdownMenuRow *>();
        std::vector<detail::DropdownMenuRow *> ordered(found.begin(), found.end());
        std::sort(ordered.begin(), ordered.end(), [](auto *a, auto *b) { return a->index() < b->index(); });
        return ordered;
    }
    void clickField() { QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(10, field->height() / 2)); }
};

TEST(DesktopDropdown, ChoosingCallsOnChangedAfterClosing)
{
    Fixture f({ 400, 600 }, { 20, 40, 200, 36 }, threeOptions());
    EXPECT_EQ(f.field->fieldText(), QStringLiteral("Latency"));
    // A short label differing from the label always shows the full label as tooltip.
    EXPECT_EQ(f.field->fieldLabel()->toolTip(), QStringLiteral("Lowest latency"));

    f.clickField();
    ASSERT_TRUE(f.field->isMenuOpen());
    ASSERT_NE(f.menu(), nullptr);
    // The field ends at 40 + 36 = 76 and the menu starts 4 below it, at 80. Its height is three
    // rows of 36 plus 8, so 116.
    EXPECT_EQ(f.menu()->geometry(), QRect(20, 80, 200, 3 * 36 + 8));
    ASSERT_NE(f.menu()->findChild<QScrollArea *>(QStringLiteral("desktop-dropdown-list")), nullptr);
    const auto rows = f.rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0]->isChosen());
    EXPECT_EQ(rows[0]->label(), QStringLiteral("Lowest latency"));

    // The menu closes before the owner hears of the choice.
    bool openDuringCallback = true;
    // Records the menu's state from inside the callback; the flag starts as true, so the check
    // below also fails if the callback never runs.
    f.field->setOnChanged([&](const int &v) {
        openDuringCallback = f.field->isMenuOpen();
        f.chosen.push_back(v);
    });
    f.clickField();
    QTest::mouseClick(f.rows()[1], Qt::LeftButton);
    EXPECT_EQ(f.chosen, std::vector<int> { 2 });
    EXPECT_FALSE(openDuringCallback);
    EXPECT_FALSE(f.field->isMenuOpen());
    // The field does not change its own value.
    EXPECT_EQ(f.field->value(), 1);
    EXPECT_EQ(f.field->fieldText(), QStringLiteral("Latency"));

    // Choosing the chosen option reports it again.
    f.clickField();
    QTest::mouseClick(f.rows()[0], Qt::LeftButton);
    EXPECT_EQ(f.chosen, (std::vector<int> { 2, 1 }));
}

TEST(DesktopDropdown, DisabledOptionAndOutsideClickChooseNothing)
{
    Fixture f({ 400, 600 }, { 20, 40, 200, 36 }, threeOptions());
    f.clickField();
    QTest::mouseClick(f.rows()[2], Qt::LeftButton);
    EXPECT_TRUE(f.chosen.empty());
    EXPECT_TRUE(f.field->isMenuOpen());

    // The menu's parent takes the clicks that miss the menu. The point (380, 580) is well outside
    // it, as the menu ends at x 220 and y 196.
    QWidget *layer = f.menu()->parentWidget();
    QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(380, 580));
    EXPECT_TRUE(f.chosen.empty());
    EXPECT_FALSE(f.field->isMenuOpen());
    test::settle();
    EXPECT_EQ(f.menu(), nullptr);

    // A click on the field itself while open closes it too.
    f.clickField();
    ASSERT_TRUE(f.field->isMenuOpen());
    // The point (30, 58) lies within the field's rectangle, but the click goes to the layer, not
    // to the field.
    QTest::mouseClick(f.menu()->parentWidget(), Qt::LeftButton, {}, QPoint(30, 58));
    EXPECT_FALSE(f.field->isMenuOpen());
    EXPECT_TRUE(f.chosen.empty());
}

TEST(DesktopDropdown, TheKeyboardOpensMovesChoosesAndEscapes)
{
    Options options = threeOptions();
    // An enabled option after the disabled third one gives Down somewhere to go: from index 1 it
    // must land on 3.
    options.push_back({ 4, QStringLiteral("Round robin"), std::nullopt, true });
    Fixture f({ 400, 600 }, { 20, 40, 200, 36 }, options);
    f.window->activateWindow();
    // Key presses follow the focus, which needs an active window first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(f.window.get()));
    f.field->setFocus(Qt::TabFocusReason);
    // With no widget named, QTest sends the key to whatever has the focus, so the test also proves
    // that focus is in the right place at each step.
    auto press = [](Qt::Key key) { QTest::keyClick(static_cast<QWidget *>(nullptr), key); };

    // Space opens the menu on the chosen option; Down skips the disabled one; Enter chooses.
    press(Qt::Key_Space);
    ASSERT_TRUE(f.field->isMenuOpen());
    EXPECT_EQ(f.field->currentMenuIndex(), 0);
    press(Qt::Key_Down);
    EXPECT_EQ(f.field->currentMenuIndex(), 1);
    EXPECT_TRUE(f.rows()[1]->isCurrent());
    press(Qt::Key_Down);
    EXPECT_EQ(f.field->currentMenuIndex(), 3);
    // Index 3 is the last row, and Down stays there instead of wrapping to the top.
    press(Qt::Key_Down);
    EXPECT_EQ(f.field->currentMenuIndex(), 3);
    press(Qt::Key_Return);
    EXPECT_EQ(f.chosen, std::vector<int> { 4 });
    EXPECT_FALSE(f.field->isMenuOpen());
    // The focus is back on the field, so the keyboard goes on from there.
    EXPECT_EQ(QApplication::focusWidget(), f.field);

    // Home and End reach the ends; Escape closes without a choice.
    press(Qt::Key_Down);
    ASSERT_TRUE(f.field->isMenuOpen());
    press(Qt::Key_End);
    EXPECT_EQ(f.field->currentMenuIndex(), 3);
    press(Qt::Key_Home);
    EXPECT_EQ(f.field->currentMenuIndex(), 0);
    press(Qt::Key_Escape);
    EXPECT_FALSE(f.field->isMenuOpen());
    EXPECT_EQ(f.chosen, std::vector<int> { 4 });
    EXPECT_EQ(QApplication::focusWidget(), f.field);
}

TEST(DesktopDropdown, WithoutOnChangedItNeverOpens)
{
    Fixture f({ 400, 600 }, { 20, 40, 200, 36 }, threeOptions(), 1, false);
    EXPECT_FALSE(f.field->isSelectable());
    EXPECT_EQ(f.field->cursor().shape(), Qt::ArrowCursor);
    f.clickField();
    EXPECT_FALSE(f.field->isMenuOpen());
    EXPECT_EQ(f.field->fieldText(), QStringLiteral("Latency"));

    // A callback is set here, but with no options there is nothing to open.
    Fixture empty({ 400, 600 }, { 20, 40, 200, 36 }, {});
    empty.clickField();
    EXPECT_FALSE(empty.field->isMenuOpen());
}

TEST(DesktopDropdown, ChosenOptionRules)
{
    // No option matches: the hint shows and no row is chosen.
    Fixture none({ 400, 600 }, { 20, 40, 200, 36 }, threeOptions(), 9);
    none.field->setDecoration({ QStringLiteral("Pick a strategy"), std::nullopt, { 12, 10, 12, 10 } });
    EXPECT_EQ(none.field->fieldText(), QStringLiteral("Pick a strategy"));
    EXPECT_FALSE(none.field->chosenLabel());
    none.clickField();
    for (auto *row : none.rows()) {
        EXPECT_FALSE(row->isChosen());
    }

    // Equal values: the first is shown, both rows count as chosen.
    Options twins
        = { { 5, QStringLiteral("First"), std::nullopt, true }, { 5, QStringLiteral("Second"), std::nullopt, true } };
    Fixture dup({ 400, 600 }, { 20, 40, 200, 36 }, twins, 5);
    EXPECT_EQ(dup.field->fieldText(), QStringLiteral("First"));
    dup.clickField();
    EXPECT_TRUE(dup.rows()[0]->isChosen());
    EXPECT_TRUE(dup.rows()[1]->isChosen());

    // A chosen disabled option still shows in the field.
    Fixture disabled({ 400, 600 }, { 20, 40, 200, 36 }, threeOptions(), 3);
    EXPECT_EQ(disabled.field->fieldText(), QStringLiteral("Load balance"));
    EXPECT_EQ(disabled.field->chosenLabel(), QStringLiteral("Load balance"));
}

TEST(DesktopDropdown, Placement)
{
    Options many;
    for (int i = 0; i < 20; ++i) {
        many.push_back({ i, QStringLiteral("Option %1").arg(i), std::nullopt, true });
    }
    struct Case {
        const char *name;
        QSize window;
        QRect field;
        Options options;
        QRect menu;
    };
    // The menu goes 4 below the field, or 4 above it when there is too little room: in the second
    // case only 20 would be left under 580, so it starts at 540 - 4 - 116 = 420. Twenty rows would
    // need 20 * 36 + 8 = 728 and are capped at 288. In the window 150 high, the space above is 60
    // - 4 - 8 = 48, while the same margin of 8 below would leave 150 - 100 - 8 = 42, so the menu
    // goes up. The last field runs past the right edge, leaving 400 - 300 = 100 of width.
    const Case cases[] = {
        { "downward", { 400, 600 }, { 20, 40, 200, 36 }, threeOptions(), { 20, 80, 200, 116 } },
        { "upward near the bottom", { 400, 600 }, { 20, 540, 200, 36 }, threeOptions(), { 20, 420, 200, 116 } },
        { "capped at the max height", { 400, 600 }, { 20, 40, 200, 36 }, many, { 20, 80, 200, 288 } },
        { "short window takes the larger side", { 400, 150 }, { 20, 60, 200, 36 }, many, { 20, 8, 200, 48 } },
        { "cut to the window's width", { 400, 600 }, { 300, 40, 200, 36 }, threeOptions(), { 300, 80, 100, 116 } },
    };
    for (const Case &c : cases) {
        // Value 0 matches the first of the twenty options and none of the three, so placement is
        // checked with and without a chosen row.
        Fixture f(c.window, c.field, c.options, 0);
        f.clickField();
        ASSERT_NE(f.menu(), nullptr) << c.name;
        EXPECT_EQ(f.menu()->geometry(), c.menu) << c.name;
    }
    Fixture tight({ 400, 150 }, { 20, 60, 200, 36 }, many, 0);
    tight.clickField();
    // A menu 48 high cannot show twenty rows of 36, so its list must have something to scroll.
    EXPECT_GT(
        tight.menu()->findChild<QScrollArea *>(QStringLiteral("desktop-dropdown-list"))->verticalScrollBar()->maximum(),
        0);
}

TEST(DesktopDropdown, ClosesAfterTheNextFrameOnChange)
{
    Fixture f({ 400, 600 }, { 20, 40, 200, 36 }, threeOptions());

    // A rebuild with equal values keeps the menu.
    f.clickField();
    // The options and the callback are new objects here. Only a difference in content closes the
    // menu, not a fresh copy.
    f.field->rebuild(1, threeOptions(), [&](const int &v) { f.chosen.push_back(v); });
    test::settle();
    EXPECT_TRUE(f.field->isMenuOpen());

    // A different value closes it, but only after the current frame.
    f.field->setValue(2);
    EXPECT_TRUE(f.field->isMenuOpen());
    test::settle();
    EXPECT_FALSE(f.field->isMenuOpen());

    // A changed option label closes it as well.
    f.clickField();
    Options renamed = threeOptions();
    renamed[1].label = QStringLiteral("Failover");
    f.field->setOptions(renamed);
    test::settle();
    EXPECT_FALSE(f.field->isMenuOpen());

    // So does resizing the window.
    f.clickField();
    ASSERT_TRUE(f.field->isMenuOpen());
    // The menu's place was worked out for the old window size, and the field itself is not touched
    // here.
    f.window->resize(420, 620);
    test::settle();
    EXPECT_FALSE(f.field->isMenuOpen());
    // None of these closings may count as a choice.
    EXPECT_TRUE(f.chosen.empty());
}

TEST(DesktopDropdown, RemovingTheFieldRemovesItsMenu)
{
    Fixture f({ 400, 600 }, { 20, 40, 200, 36 }, threeOptions());
    f.clickField();
    ASSERT_NE(f.menu(), nullptr);
    // Deleting a child takes it off its parent's list, so the window will not delete it a second
    // time. The pointer f.field is dead from here on; only menu() may be used.
    delete f.field;
    test::settle();
    EXPECT_EQ(f.menu(), nullptr);
}

TEST(DesktopDropdown, AnnouncesItselfAsAButton)
{
    Fixture f({ 400, 600 }, { 20, 40, 200, 36 }, threeOptions());
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(f.field);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    // The accessible value is the full label, although the field itself shows the short "Latency".
    EXPECT_EQ(accessible->text(QAccessible::Value), QStringLiteral("Lowest latency"));
    EXPECT_FALSE(accessible->state().expanded);
    f.clickField();
    // The interface fetched before the click is asked again, so it must read the state live rather
    // than keep a copy.
    EXPECT_TRUE(accessible->state().expanded);
    EXPECT_FALSE(accessible->state().disabled);
}

// The arrow sits at the end the text runs towards, so in a right-to-left language it never covers the text.
TEST(DesktopDropdown, TheArrowMirrorsWithTheLayoutDirection)
{
    for (const Qt::LayoutDirection direction : { Qt::LeftToRight, Qt::RightToLeft }) {
        Fixture f({ 400, 200 }, { 20, 40, 200, 36 }, threeOptions());
        f.field->setLayoutDirection(direction);
        // Lets the change of direction reach the layout before the picture is taken and the
        // label's rectangle is read.
        QCoreApplication::processEvents();
        const QImage image = f.field->grab().toImage();
        // Only the arrow is drawn inside the frame apart from the text: find it in the middle row's bright pixels
        // outside the text's own rectangle.
        const QRect text = f.field->fieldLabel()->geometry();
        // Row 3 in the text's middle column is inside the frame and above the letters, so it gives
        // the plain background colour.
        const QColor background = image.pixelColor(text.center().x(), 3);
        int arrowX = -1;
        // Scans columns from the left, leaving out 3 pixels at each side so that the frame is not
        // taken for the arrow. The rows scanned leave out 8 at the top and bottom for the same
        // reason.
        for (int x = 3; x < image.width() - 3; ++x) {
            if (text.contains(x, image.height() / 2)) {
                continue;
            }
            for (int y = 8; y < image.height() - 8; ++y) {
                const QColor c = image.pixelColor(x, y);
                // Lightness runs from 0 to 255. The absolute difference finds an arrow lighter or
                // darker than the background, and the limit of 40 ignores faint shades.
                if (std::abs(c.lightness() - background.lightness()) > 40) {
                    arrowX = x;
                    break;
                }
            }
            if (arrowX >= 0) {
                break;
            }
        }
        // A missing arrow leaves -1, which would pass the right-to-left comparison below, so it
        // has to be ruled out first.
        ASSERT_GE(arrowX, 0) << direction;
        if (direction == Qt::LeftToRight) {
            EXPECT_GT(arrowX, text.right()) << "the arrow follows the text on the right";
        } else {
            EXPECT_LT(arrowX, text.left()) << "the arrow follows the text on the left";
        }
    }
}

} // namespace
} // namespace vesk
