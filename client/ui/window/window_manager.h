#pragma once

#include <QColor>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

namespace vesk {

// The look of the window's frame: the system's title bar, or none (the app draws its own).
enum class TitleBarStyle { normal, hidden };

// What a window is given when it is made ready to be shown. Sizes are logical pixels.
struct WindowOptions {
    QSizeF size;
    bool center = true;
    QSizeF minimumSize { 1, 1 };
    QColor backgroundColor;
    bool skipTaskbar = false;
    QString title;
    TitleBarStyle titleBarStyle = TitleBarStyle::normal;
};

// Main-window management as the app drives it: show, hide, size, position, title bar and prevent-close.
// Every operation is a task so that a slow or failing window system shows as a late or failed step; an
// operation fails with an AppException (StateError once the window is gone). Event-loop thread only.
class WindowManager : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual QCoro::Task<> ensureInitialized() = 0;
    // Applies `options` (leaving full-screen, maximised and minimised states first) once the window can be
    // shown; does not show it.
    virtual QCoro::Task<> waitUntilReadyToShow(WindowOptions options) = 0;
    virtual QCoro::Task<> setFullScreen(bool on) = 0;
    virtual QCoro::Task<> setMaximizable(bool on) = 0;
    virtual QCoro::Task<> setResizable(bool on) = 0;
    // While on, a close request (the title bar's close, the system's close) does not close the window but
    // emits closeRequested().
    virtual QCoro::Task<> setPreventClose(bool on) = 0;
    virtual QCoro::Task<> setSkipTaskbar(bool on) = 0;
    virtual QCoro::Task<bool> isMinimized() = 0;
    virtual QCoro::Task<bool> isVisible() = 0;
    virtual QCoro::Task<> restore() = 0;
    virtual QCoro::Task<> show() = 0;
    virtual QCoro::Task<> focus() = 0;
    virtual QCoro::Task<> hide() = 0;
    virtual QCoro::Task<> minimize() = 0;
    // Asks the window to close, as the system's close does (see setPreventClose).
    virtual QCoro::Task<> close() = 0;
    // Destroys the window for good; the runner's event loop ends with it.
    virtual QCoro::Task<> destroy() = 0;
    // Starts a user drag that moves the window (called on a pointer press).
    virtual QCoro::Task<> startDragging() = 0;
    // The window's outer rectangle.
    virtual QCoro::Task<QRectF> bounds() = 0;
    virtual QCoro::Task<> setBounds(QRectF bounds) = 0;
    // Completes once the UI has drawn (or skipped, when hidden) its next frame.
    virtual QCoro::Task<> nextFrame() = 0;

Q_SIGNALS:
    // A close was asked for while prevent-close is on.
    void closeRequested();
};

// One display: an id, its full size, and its work area (the part without the taskbar) when known.
struct Display {
    QString id;
    QSizeF size;
    std::optional<QPointF> visiblePosition;
    std::optional<QSizeF> visibleSize;

    bool operator==(const Display &) const = default;
};

// Display geometry from the platform. Fails with an AppException when it cannot be read.
class DisplayGeometry {
public:
    virtual ~DisplayGeometry() = default;
    virtual QCoro::Task<Display> primaryDisplay() = 0;
    virtual QCoro::Task<std::vector<Display>> displays() = 0;
};

} // namespace vesk
