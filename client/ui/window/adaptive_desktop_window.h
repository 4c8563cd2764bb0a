#pragma once

#include "client/ui/window/window_manager.h"

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vesk {

// The window size for a work area: its width less 64 (less 16 below 1000), at most 1440; its height less
// 64 (less 16 below 760), at most 920; each at least 1.
QSizeF preferredWindowSize(QSizeF workArea);
// The work area of a display: its visible rectangle, or its full size at the origin when unknown.
QRectF displayWorkArea(const Display &display);
// The preferred size centred in the display's work area (fractions kept).
QRectF preferredWindowBounds(const Display &display);
// The display whose work area is nearest to `point` (distance 0 inside); the earlier one on a tie.
// StateError for an empty list.
Display displayForWindow(const std::vector<Display> &displays, QPointF point);

// Keeps the main window fitted to the work area of the display it is on: every 3 seconds a pass finds the
// display under the window's centre and, when the display, its work area or the window's size no longer
// fit, gives the window the preferred bounds for that display. A failing pass prints one line to the debug
// console (standard error), never to the diagnostic log, and the next tick tries again. Event-loop thread.
class AdaptiveDesktopWindow : public QObject {
    Q_OBJECT
public:
    using DebugPrint = std::function<void(const QString &line)>;

    // Without a manager or displays every pass does nothing.
    AdaptiveDesktopWindow(
        std::shared_ptr<WindowManager> manager, std::shared_ptr<DisplayGeometry> displays, DebugPrint debugPrint = {});

    // Starts the periodic fitting; later calls do nothing. The timer is never stopped.
    void start();
    bool isStarted() const { return m_timer != nullptr; }
    // One fitting pass; a pass asked for while one runs does nothing.
    QCoro::Task<> refresh();

    static constexpr std::chrono::milliseconds kPeriod { 3000 };

private:
    std::shared_ptr<WindowManager> m_manager;
    std::shared_ptr<DisplayGeometry> m_displays;
    DebugPrint m_debugPrint;
    QTimer *m_timer = nullptr;
    bool m_busy = false;
    std::optional<QString> m_lastDisplayId;
    std::optional<QRectF> m_lastWorkArea;
};

} // namespace vesk
