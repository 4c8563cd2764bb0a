/*
 * Checks the bubble's arithmetic and state without any window: size and position for a DPI,
 * clamping to a work area, the fill boundary, reading a model from a channel map, and telling a
 * click from a drag. The inputs are plain values, so the expected numbers can be worked out by
 * hand.
 */
#include "runner/native/floating_bubble.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vesk::runner::native {
namespace {

TEST(FloatingBubbleGeometry, SizeAndFirstPositionFollowTheDpi)
{
    const BubbleRect workArea { 0, 0, 1920, 1040 };
    EXPECT_EQ(bubbleSize(96), 111);
    // The margin is 12, so x is 1920 - 12 - 111 = 1797. The height gives 929 / 2 = 464.5, cut to
    // 464.
    EXPECT_EQ(initialBubblePosition(workArea, 96), (BubblePoint { 1797, 464 }));
    EXPECT_EQ(bubbleSize(144), 167);
    // The margin grows with the DPI as well: 12 * 144 / 96 = 18. The size is 166.5, rounded to
    // 167.
    EXPECT_EQ(initialBubblePosition(workArea, 144).x, 1920 - 18 - 167);
    EXPECT_EQ(bubbleSize(192), 222);
    EXPECT_EQ(bubbleSize(120), 139); // 138.75 rounds up
}

TEST(FloatingBubbleGeometry, ClampKeepsTheBubbleInsideTheWorkArea)
{
    const BubbleRect workArea { 0, 0, 1920, 1040 }; // a taskbar below 1040
    struct Case {
        BubblePoint position;
        BubblePoint expected;
    };
    // The largest allowed position is 1920 - 111 = 1809 and 1040 - 111 = 929. The last case lies
    // exactly on that limit and must not move.
    const Case cases[] = {
        { { 500, 500 }, { 500, 500 } },
        { { -40, -10 }, { 0, 0 } },
        { { 1900, 1030 }, { 1809, 929 } },
        { { 1809, 929 }, { 1809, 929 } },
    };
    for (const Case &testCase : cases) {
        EXPECT_EQ(clampBubblePosition(testCase.position, 111, workArea), testCase.expected);
    }
    // A second monitor left of the first, and an area smaller than the bubble.
    EXPECT_EQ(clampBubblePosition({ -3000, 20 }, 111, { -1280, 0, 0, 984 }), (BubblePoint { -1280, 20 }));
    // The bubble cannot fit, as 100 - 111 is negative, so the left and top edges win over the
    // right and bottom ones.
    EXPECT_EQ(clampBubblePosition({ 40, 40 }, 111, { 0, 0, 100, 100 }), (BubblePoint { 0, 0 }));
}

TEST(FloatingBubbleGeometry, FillBoundaryIsClampedAndNanIsHalf)
{
    // The boundary runs from 8 to 116, which is 8 + 108 * fill, so a half gives 62.
    EXPECT_DOUBLE_EQ(splitBoundaryY(1.0), 116.0);
    EXPECT_DOUBLE_EQ(splitBoundaryY(0.0), 8.0);
    EXPECT_DOUBLE_EQ(splitBoundaryY(2.5), 116.0);
    EXPECT_DOUBLE_EQ(splitBoundaryY(-1.0), 8.0);
    EXPECT_DOUBLE_EQ(splitBoundaryY(std::numeric_limits<double>::quiet_NaN()), 62.0);
    // Infinity is not clamped to the end as 2.5 is, but treated like NaN.
    EXPECT_DOUBLE_EQ(splitBoundaryY(std::numeric_limits<double>::infinity()), 62.0);
}

TEST(FloatingBubbleModelTest, SplitNeedsConnectionAndTraffic)
{
    FloatingBubbleModel model;
    model.hasTraffic = true;
    EXPECT_FALSE(showsTrafficSplit(model));
    model.connected = true;
    EXPECT_TRUE(showsTrafficSplit(model));
    model.hasTraffic = false;
    EXPECT_FALSE(showsTrafficSplit(model));
}

TEST(FloatingBubbleModelTest, DefaultsBeforeTheFirstUpdateAndForMissingKeys)
{
    const FloatingBubbleModel initial;
    EXPECT_EQ(initial.upload, u"\u2191 0 B/s");
    EXPECT_EQ(initial.download, u"\u2193 0 B/s");
    EXPECT_EQ(initial.closeLabel, u"Close floating window");

    // A map without a text key gives an empty text, not the default that a fresh model carries.
    const FloatingBubbleModel onlyEnabled = readBubbleModel(ChannelMap { { "enabled", true } });
    EXPECT_TRUE(onlyEnabled.enabled);
    EXPECT_EQ(onlyEnabled.upload, u"");
    EXPECT_EQ(onlyEnabled.closeLabel, u"");
    EXPECT_DOUBLE_EQ(onlyEnabled.fillBoundary, 0.5);

    // Values of another kind count as absent and are not converted, so neither the text "true" nor
    // the number 1 switches anything on.
    const FloatingBubbleModel wrongKinds = readBubbleModel(
        ChannelMap { { "enabled", "true" }, { "connected", 1 }, { "upload", 5 }, { "fillBoundary", "0.2" } });
    EXPECT_FALSE(wrongKinds.enabled);
    EXPECT_FALSE(wrongKinds.connected);
    EXPECT_EQ(wrongKinds.upload, u"");
    EXPECT_DOUBLE_EQ(wrongKinds.fillBoundary, 0.5);
}

TEST(BubbleDrag, AShortPressIsAClickAndAnyDragIsNot)
{
    BubbleDragTracker tracker;
    tracker.press({ 100, 100 }, { 1797, 464 });
    // Offsets of 3 and 2 both stay below the threshold of 4, so the bubble does not move yet.
    EXPECT_FALSE(tracker.move({ 103, 102 }, 4, 4).has_value());
    EXPECT_EQ(tracker.release(), BubbleDragTracker::Release::Click);
    // The first release used up the press, so a second one reports nothing.
    EXPECT_EQ(tracker.release(), BubbleDragTracker::Release::None);

    tracker.press({ 100, 100 }, { 1797, 464 });
    // Reaching the threshold on one axis is enough, and the full offset applies: 464 + 4 = 468.
    EXPECT_EQ(tracker.move({ 100, 104 }, 4, 4), (BubblePoint { 1797, 468 }));
    // Once dragging, even small moves follow the pointer, back to the start included.
    EXPECT_EQ(tracker.move({ 100, 100 }, 4, 4), (BubblePoint { 1797, 464 }));
    EXPECT_EQ(tracker.release(), BubbleDragTracker::Release::Drag);

    tracker.press({ 0, 0 }, { 10, 10 });
    tracker.move({ -50, 0 }, 4, 4);
    // Cancelling discards the press and the drag already begun, so the release below is neither a
    // click nor a drag.
    tracker.cancel();
    EXPECT_FALSE(tracker.pressed());
    EXPECT_EQ(tracker.release(), BubbleDragTracker::Release::None);
    EXPECT_FALSE(tracker.move({ 0, 0 }, 4, 4).has_value());
}

} // namespace
} // namespace vesk::runner::native
