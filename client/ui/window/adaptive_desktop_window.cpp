/*
 * Works out where the main window belongs on its display and puts it there when it no longer fits.
 * The free functions build on each other: work area, preferred size, centred bounds, and a search
 * for the display nearest a point. The timer made by start() calls refresh(), which reads the
 * displays and the window's bounds, runs them through these functions and sets new bounds only on
 * a mismatch. The display and work area are remembered only after setBounds succeeded, so a failed
 * pass is tried again.
 */
#include "client/ui/window/adaptive_desktop_window.h"

#include "client/core/errors/app_exception.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace vesk {

QSizeF preferredWindowSize(QSizeF workArea)
{
    const qreal w = workArea.width();
    const qreal h = workArea.height();
    // The margin changes at the threshold: 1000 gives 936 but 999 gives 983; 1600 gives 1536,
    // capped to 1440. The lower bound keeps the size positive for an area of 16 or less.
    const qreal width = std::clamp(w >= 1000 ? w - 64 : w - 16, 1.0, 1440.0);
    const qreal height = std::clamp(h >= 760 ? h - 64 : h - 16, 1.0, 920.0);
    return { width, height };
}

QRectF displayWorkArea(const Display &display)
{
    // Position and size fall back separately, so a display that reports one of them still has it
    // used.
    const QPointF origin = display.visiblePosition.value_or(QPointF(0, 0));
    const QSizeF size = display.visibleSize.value_or(display.size);
    return { origin, size };
}

QRectF preferredWindowBounds(const Display &display)
{
    const QRectF area = displayWorkArea(display);
    const QSizeF size = preferredWindowSize(area.size());
    return { area.left() + (area.width() - size.width()) / 2, area.top() + (area.height() - size.height()) / 2,
        size.width(), size.height() };
}

Display displayForWindow(const std::vector<Display> &displays, QPointF point)
{
    if (displays.empty()) {
        throw StateError(QStringLiteral("No display to place the window on"));
    }
    std::size_t best = 0;
    qreal bestDistance = std::numeric_limits<qreal>::infinity();
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const QRectF area = displayWorkArea(displays[i]);
        // At most one difference is positive, and between the edges the result is 0. For an area
        // from 0 to 1920, x = 2000 gives 80 and x = -50 gives 50.
        const qreal dx = std::max({ area.left() - point.x(), point.x() - (area.left() + area.width()), 0.0 });
        const qreal dy = std::max({ area.top() - point.y(), point.y() - (area.top() + area.height()), 0.0 });
        const qreal distance = dx * dx + dy * dy;
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return displays[best];
}

AdaptiveDesktopWindow::AdaptiveDesktopWindow(
    std::shared_ptr<WindowManager> manager, std::shared_ptr<DisplayGeometry> displays, DebugPrint debugPrint)
    : m_manager(std::move(manager))
    , m_displays(std::move(displays))
    , m_debugPrint(std::move(debugPrint))
{
    if (!m_debugPrint) {
        m_debugPrint = [](const QString &line) { std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData()); };
    }
}

void AdaptiveDesktopWindow::start()
{
    if (m_timer) {
        return;
    }
    m_timer = new QTimer(this);
    m_timer->setInterval(kPeriod);
    // The returned task is dropped; a QCoro task starts at once and runs on without being awaited.
    connect(m_timer, &QTimer::timeout, this, [this] { refresh(); });
    m_timer->start();
}

QCoro::Task<> AdaptiveDesktopWindow::refresh()
{
    if (m_busy || !m_manager || !m_displays) {
        co_return;
    }
    // Set before the first wait, so a tick that fires while a slow pass is suspended returns at
    // once. This object may be destroyed during any wait, hence `self` is tested before members
    // are used again.
    m_busy = true;
    QPointer<AdaptiveDesktopWindow> self(this);
    const auto manager = m_manager;
    const auto geometry = m_displays;
    try {
        const std::vector<Display> displays = co_await geometry->displays();
        if (self && !displays.empty()) {
            const QRectF bounds = co_await manager->bounds();
            if (self) {
                const Display display = displayForWindow(displays, bounds.center());
                const QRectF area = displayWorkArea(display);
                const QRectF preferred = preferredWindowBounds(display);
                // The position is not compared, so a window moved within the same display stays
                // where it is. On the first pass nothing is remembered yet, so the bounds are
                // always set.
                const bool fits = m_lastDisplayId == display.id && m_lastWorkArea == area
                    && std::abs(bounds.width() - preferred.width()) < 2
                    && std::abs(bounds.height() - preferred.height()) < 2;
                if (!fits) {
                    co_await manager->setBounds(preferred);
                    if (self) {
                        m_lastDisplayId = display.id;
                        m_lastWorkArea = area;
                    }
                }
            }
        }
    } catch (...) {
        if (self) {
            m_debugPrint(QStringLiteral("Desktop window size refresh failed: ") + errorText(std::current_exception()));
        }
    }
    // Also reached after a caught failure; a flag left set would turn every later pass away.
    if (self) {
        m_busy = false;
    }
}

} // namespace vesk
