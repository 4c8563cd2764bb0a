/*
 * Holds the bubble's logic apart from any window: reading its model from a channel argument, its
 * geometry, and the state between press and release. Positions are top-left corners in the pixel
 * coordinates of the work area. BubbleDragTracker takes a press, then moves, then a release or
 * cancel; the positions it returns are not clamped, since clampBubblePosition is a separate step.
 */
#include "runner/native/floating_bubble.h"

#include "runner/native/channel_arguments.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vesk::runner::native {

FloatingBubbleModel readBubbleModel(const ChannelValue &arguments)
{
    FloatingBubbleModel model;
    model.enabled = readFlag(arguments, "enabled");
    model.connected = readFlag(arguments, "connected");
    model.upload = readLenientText(arguments, "upload");
    model.download = readLenientText(arguments, "download");
    model.closeLabel = readLenientText(arguments, "closeLabel");
    model.hasTraffic = readFlag(arguments, "hasTraffic");
    model.fillBoundary = readDouble(arguments, "fillBoundary", 0.5);
    return model;
}

int bubbleSize(int dpi)
{
    // Integer ceiling of 111 x dpi / 96.
    const long long product = static_cast<long long>(kBubbleDip) * std::max(dpi, 1);
    // At 120 dpi the product is 13320, and (13320 + 95) / 96 gives 139, the ceiling of 138.75.
    return static_cast<int>((product + 95) / 96);
}

BubblePoint initialBubblePosition(const BubbleRect &workArea, int dpi)
{
    const int size = bubbleSize(dpi);
    const int margin = static_cast<int>(static_cast<long long>(kBubbleEdgeMarginDip) * dpi / 96);
    // For a work area from 0,0 to 1920,1040 at 96 dpi this gives x = 1920 - 12 - 111 = 1797 and y
    // = 929 / 2 = 464.
    return { workArea.right - margin - size, workArea.top + (workArea.bottom - workArea.top - size) / 2 };
}

BubblePoint clampBubblePosition(BubblePoint position, int size, const BubbleRect &workArea)
{
    // The inner max matters when the bubble is larger than the work area: the left and top edges
    // then win.
    const int x = std::max(workArea.left, std::min(position.x, std::max(workArea.left, workArea.right - size)));
    const int y = std::max(workArea.top, std::min(position.y, std::max(workArea.top, workArea.bottom - size)));
    return { x, y };
}

double effectiveFillBoundary(double fillBoundary)
{
    // NaN would pass through std::clamp unchanged.
    if (!std::isfinite(fillBoundary)) {
        return 0.5;
    }
    return std::clamp(fillBoundary, 0.0, 1.0);
}

double splitBoundaryY(double fillBoundary)
{
    // Boundaries 0, 0.5 and 1 give 8, 62 and 116, which leaves 8 canvas units at either end.
    return 8.0 + 108.0 * effectiveFillBoundary(fillBoundary);
}

bool showsTrafficSplit(const FloatingBubbleModel &model)
{
    return model.connected && model.hasTraffic;
}

void BubbleDragTracker::press(BubblePoint cursor, BubblePoint position)
{
    m_pressed = true;
    m_dragging = false;
    m_pressCursor = cursor;
    m_pressPosition = position;
}

std::optional<BubblePoint> BubbleDragTracker::move(BubblePoint cursor, int dragWidth, int dragHeight)
{
    if (!m_pressed) {
        return std::nullopt;
    }
    const int dx = cursor.x - m_pressCursor.x;
    const int dy = cursor.y - m_pressCursor.y;
    // One axis reaching its threshold is enough. The flag then stays set, so moving back to the
    // press point does not turn the drag into a click.
    if (!m_dragging && (std::abs(dx) >= dragWidth || std::abs(dy) >= dragHeight)) {
        m_dragging = true;
    }
    if (!m_dragging) {
        return std::nullopt;
    }
    return BubblePoint { m_pressPosition.x + dx, m_pressPosition.y + dy };
}

BubbleDragTracker::Release BubbleDragTracker::release()
{
    if (!m_pressed) {
        return Release::None;
    }
    const bool dragged = m_dragging;
    m_pressed = false;
    m_dragging = false;
    return dragged ? Release::Drag : Release::Click;
}

void BubbleDragTracker::cancel()
{
    m_pressed = false;
    m_dragging = false;
}

} // namespace vesk::runner::native
