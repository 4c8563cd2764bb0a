#pragma once

#include "engine/channel_value.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::runner::native {

// What the floating traffic bubble shows; replaced as a whole by every "update" on "vesk/floating_traffic".
// The member defaults are the values before the first update.
struct FloatingBubbleModel {
    bool enabled = false;
    bool connected = false;
    std::u16string upload = u"\u2191 0 B/s";
    std::u16string download = u"\u2193 0 B/s";
    std::u16string closeLabel = u"Close floating window";
    bool hasTraffic = false;
    double fillBoundary = 0.5;

    friend bool operator==(const FloatingBubbleModel &, const FloatingBubbleModel &) = default;
};

// Reads the "update" argument: a key missing or of another kind takes false, the empty text or 0.5 (not the
// previous value). An argument that is not a map gives a model of those values too; the handler rejects it first.
FloatingBubbleModel readBubbleModel(const ChannelValue &arguments);

// The bubble's geometry. It is drawn on a canvas of kBubbleCanvas x kBubbleCanvas units that maps onto a square
// of kBubbleDip device-independent pixels.
inline constexpr int kBubbleDip = 111;
inline constexpr double kBubbleCanvas = 124.0;
inline constexpr int kBubbleEdgeMarginDip = 12;

struct BubblePoint {
    int x = 0;
    int y = 0;
    friend bool operator==(const BubblePoint &, const BubblePoint &) = default;
};

// A work area: left and top inclusive, right and bottom exclusive.
struct BubbleRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    friend bool operator==(const BubbleRect &, const BubbleRect &) = default;
};

// Side of the bubble in pixels at `dpi` (96 is 100%): ceiling(111 x dpi / 96).
int bubbleSize(int dpi);
// First position: at the right edge of the work area (12 DIP in), vertically centred.
BubblePoint initialBubblePosition(const BubbleRect &workArea, int dpi);
// Keeps a bubble of `size` pixels inside the work area (the taskbar is never covered).
BubblePoint clampBubblePosition(BubblePoint position, int size, const BubbleRect &workArea);
// The fill boundary clamped to 0..1; 0.5 when it is not a finite number.
double effectiveFillBoundary(double fillBoundary);
// Canvas y of the split between the upload (above) and download (below) colours.
double splitBoundaryY(double fillBoundary);
// The two-coloured split shows only while connected and with traffic.
bool showsTrafficSplit(const FloatingBubbleModel &model);

// Colours that carry meaning, as ARGB.
inline constexpr std::uint32_t kUploadGradientStart = 0xB9F12B53;
inline constexpr std::uint32_t kUploadGradientEnd = 0xAF730523;
inline constexpr std::uint32_t kDownloadGradientStart = 0xB92995FF;
inline constexpr std::uint32_t kDownloadGradientEnd = 0xAF053191;
inline constexpr std::uint32_t kRingConnected = 0xA090C7FF;
inline constexpr std::uint32_t kRingIdle = 0x64677995;
inline constexpr std::uint32_t kTextShadow = 0xB4000614;
inline constexpr std::uint32_t kTextConnected = 0xFFF5F9FF;
inline constexpr std::uint32_t kTextIdle = 0xEBA5B1BF;

// Press, drag and click of the bubble. A press followed by a release that moved the pointer less than the
// system's drag distance is a click; once the pointer moved that far it is a drag and no click follows.
class BubbleDragTracker {
public:
    enum class Release { None, Click, Drag };

    void press(BubblePoint cursor, BubblePoint position);
    // The new position while dragging (press position plus the pointer's travel); nullopt before the drag
    // starts or without a press.
    std::optional<BubblePoint> move(BubblePoint cursor, int dragWidth, int dragHeight);
    // Ends the press: Click, Drag, or None when there was no press.
    Release release();
    // Ends the press without any event (the pointer capture was taken away).
    void cancel();

    bool pressed() const { return m_pressed; }
    bool dragging() const { return m_dragging; }

private:
    bool m_pressed = false;
    bool m_dragging = false;
    BubblePoint m_pressCursor;
    BubblePoint m_pressPosition;
};

} // namespace vesk::runner::native
