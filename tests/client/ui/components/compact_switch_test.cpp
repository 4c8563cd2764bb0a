/*
 * Drives the switch with synthetic clicks and keys and records what it asks of its owner. The
 * switch does not flip itself: it passes the opposite of its value to the callback, and its value
 * changes through setValue. Whether a callback is set also decides whether it is enabled. The last
 * test renders the widget and looks for the thumb in the pixels.
 */
#include "client/ui/components/compact_switch.h"

#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vesk {
namespace {

TEST(CompactSwitch, ClickAsksForTheOppositeValueAndKeepsItsOwn)
{
    for (const bool initial : { false, true }) {
        std::vector<bool> asked;
        CompactSwitch toggle(initial, [&](bool value) { asked.push_back(value); });
        toggle.show();
        EXPECT_EQ(toggle.size(), QSize(42, 26));
        QTest::mouseClick(&toggle, Qt::LeftButton);
        QTest::mouseClick(&toggle, Qt::LeftButton);
        // Both clicks ask for the same value, { true, true } when starting from false, because
        // setValue was not called between them.
        EXPECT_EQ(asked, (std::vector<bool> { !initial, !initial })) << initial;
        EXPECT_EQ(toggle.value(), initial);
        // Now the held value changes, so the next click asks for the initial one.
        toggle.setValue(!initial);
        QTest::mouseClick(&toggle, Qt::LeftButton);
        EXPECT_EQ(asked.back(), initial);
    }
}

TEST(CompactSwitch, SpaceAndEnterFlipItFromTheKeyboard)
{
    std::vector<bool> asked;
    CompactSwitch toggle(false, [&](bool value) { asked.push_back(value); });
    toggle.show();
    EXPECT_TRUE(toggle.focusPolicy() & Qt::TabFocus);
    QTest::keyClick(&toggle, Qt::Key_Space);
    QTest::keyClick(&toggle, Qt::Key_Return);
    // This key must be ignored: three presses leave two requests.
    QTest::keyClick(&toggle, Qt::Key_A);
    EXPECT_EQ(asked, (std::vector<bool> { true, true }));
    toggle.setOnChanged({});
    QTest::keyClick(&toggle, Qt::Key_Space);
    EXPECT_EQ(asked.size(), 2u);
}

TEST(CompactSwitch, WithoutOnChangedItIsInert)
{
    CompactSwitch toggle(true, {});
    toggle.show();
    EXPECT_FALSE(toggle.isEnabled());
    EXPECT_EQ(toggle.cursor().shape(), Qt::ArrowCursor);
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_TRUE(toggle.value());

    int calls = 0;
    // Enabled state and cursor follow the handler when it is set later, not just at construction.
    toggle.setOnChanged([&](bool) { ++calls; });
    EXPECT_TRUE(toggle.isEnabled());
    EXPECT_EQ(toggle.cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_EQ(calls, 1);
    toggle.setOnChanged({});
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_EQ(calls, 1);
}

// The thumb sits at the "on" end when on: the right, or the left in a right-to-left language.
TEST(CompactSwitch, TheThumbMirrorsInARightToLeftLanguage)
{
    for (const Qt::LayoutDirection direction : { Qt::LeftToRight, Qt::RightToLeft }) {
        for (const bool value : { false, true }) {
            // The handler does nothing but must be there, since an empty one would disable the
            // switch.
            CompactSwitch toggle(value, [](bool) {});
            toggle.setLayoutDirection(direction);
            const QImage image = toggle.grab().toImage();
            // The thumb is the lightest part of the middle row.
            const int y = image.height() / 2;
            int lightest = 0;
            qreal sum = 0;
            int count = 0;
            for (int x = 0; x < image.width(); ++x) {
                lightest = std::max(lightest, image.pixelColor(x, y).lightness());
            }
            for (int x = 0; x < image.width(); ++x) {
                // Averaging the columns of all nearly lightest pixels gives the thumb's centre
                // instead of one arbitrary pixel of it.
                if (image.pixelColor(x, y).lightness() >= lightest - 10) {
                    sum += x;
                    ++count;
                }
            }
            ASSERT_GT(count, 0);
            const bool atRight = sum / count > image.width() / 2.0;
            // When on, left-to-right gives true != false, the right end; right-to-left gives true
            // != true, the left end.
            EXPECT_EQ(atRight, value != (direction == Qt::RightToLeft)) << direction << " on: " << value;
        }
    }
}

} // namespace
} // namespace vesk
