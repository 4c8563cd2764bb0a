/*
 * Replaces the window system and the screens with objects in memory that a test can read and
 * steer. Each window call first goes through record(), which logs it and then throws, asks for a
 * hang or lets it go on; only after that does the call change or return the window state. A call
 * that fails or hangs therefore appears in `calls` but leaves the state as it was. The display
 * fake answers from a list the test fills, with flags for its failures. A test sets the names and
 * flags before the call they are meant for, since they are read as the call starts.
 */
#pragma once

#include "client/core/errors/app_exception.h"
#include "client/ui/window/window_manager.h"

#include <QSet>
#include <QStringList>

#include <QCoro/QCoroSignal>

#include <vector>

namespace vesk::test {

// A window manager that records every call by name ("show", "setSkipTaskbar(true)", ...) and keeps a small
// window state. Calls named in `failing` throw StateError; calls named in `hanging` never complete.
class FakeWindowManager : public WindowManager {
    Q_OBJECT
public:
    // In call order, with boolean arguments in the name. It grows until the test clears it.
    QStringList calls;
    // An entry is either a full name, "setSkipTaskbar(true)", which matches that argument only, or
    // the bare "setSkipTaskbar", which matches both. The same holds for `hanging`.
    QSet<QString> failing;
    QSet<QString> hanging;
    bool minimized = false;
    bool visible = false;
    bool preventClose = false;
    bool skipTaskbar = false;
    bool resizable = true;
    bool maximizable = true;
    bool destroyed = false;
    int draggingStarted = 0;
    QRectF rect { 0, 0, 1280, 720 };
    // Empty until waitUntilReadyToShow() has got past its failure and hang checks.
    std::optional<WindowOptions> options;

    QCoro::Task<> ensureInitialized() override
    {
        // A QCoro task starts running when it is called, so the name is logged even before the
        // caller awaits. A throw from record() is kept in the task and reaches the caller at its
        // co_await.
        if (record(QStringLiteral("ensureInitialized"))) {
            co_await hang();
        }
    }
    QCoro::Task<> waitUntilReadyToShow(WindowOptions value) override
    {
        if (record(QStringLiteral("waitUntilReadyToShow"))) {
            co_await hang();
        }
        options = value;
        // Places the window at the origin with the requested size, replacing whatever bounds a
        // test set earlier.
        rect = QRectF(QPointF(0, 0), value.size);
    }
    QCoro::Task<> setFullScreen(bool on) override
    {
        if (record(QStringLiteral("setFullScreen(%1)").arg(flag(on)))) {
            co_await hang();
        }
    }
    QCoro::Task<> setMaximizable(bool on) override
    {
        if (record(QStringLiteral("setMaximizable(%1)").arg(flag(on)))) {
            co_await hang();
        }
        maximizable = on;
    }
    QCoro::Task<> setResizable(bool on) override
    {
        if (record(QStringLiteral("setResizable(%1)").arg(flag(on)))) {
            co_await hang();
        }
        resizable = on;
    }
    QCoro::Task<> setPreventClose(bool on) override
    {
        if (record(QStringLiteral("setPreventClose(%1)").arg(flag(on)))) {
            co_await hang();
        }
        preventClose = on;
    }
    QCoro::Task<> setSkipTaskbar(bool on) override
    {
        if (record(QStringLiteral("setSkipTaskbar(%1)").arg(flag(on)))) {
            co_await hang();
        }
        skipTaskbar = on;
    }
    QCoro::Task<bool> isMinimized() override
    {
        if (record(QStringLiteral("isMinimized"))) {
            co_await hang();
        }
        co_return minimized;
    }
    QCoro::Task<bool> isVisible() override
    {
        if (record(QStringLiteral("isVisible"))) {
            co_await hang();
        }
        co_return visible;
    }
    QCoro::Task<> restore() override
    {
        if (record(QStringLiteral("restore"))) {
            co_await hang();
        }
        // Leaves `visible` alone: a window that is both hidden and minimized needs show() as well.
        minimized = false;
    }
    QCoro::Task<> show() override
    {
        if (record(QStringLiteral("show"))) {
            co_await hang();
        }
        visible = true;
    }
    QCoro::Task<> focus() override
    {
        if (record(QStringLiteral("focus"))) {
            co_await hang();
        }
    }
    QCoro::Task<> hide() override
    {
        if (record(QStringLiteral("hide"))) {
            co_await hang();
        }
        visible = false;
    }
    QCoro::Task<> minimize() override
    {
        if (record(QStringLiteral("minimize"))) {
            co_await hang();
        }
        minimized = true;
    }
    QCoro::Task<> close() override
    {
        if (record(QStringLiteral("close"))) {
            co_await hang();
        }
        // With preventClose set, the window stays visible and the listener decides what follows.
        // Directly connected slots run inside this call, before the task completes. Neither branch
        // sets `destroyed`.
        if (preventClose) {
            Q_EMIT closeRequested();
        } else {
            visible = false;
        }
    }
    QCoro::Task<> destroy() override
    {
        if (record(QStringLiteral("destroy"))) {
            co_await hang();
        }
        // Does not look at preventClose and emits no closeRequested, unlike close().
        destroyed = true;
        visible = false;
    }
    QCoro::Task<> startDragging() override
    {
        if (record(QStringLiteral("startDragging"))) {
            co_await hang();
        }
        ++draggingStarted;
    }
    QCoro::Task<QRectF> bounds() override
    {
        if (record(QStringLiteral("bounds"))) {
            co_await hang();
        }
        // Copied to a local for the reason given in primaryDisplay(): co_return should not name a
        // member.
        const QRectF value = rect;
        co_return value;
    }
    QCoro::Task<> setBounds(QRectF value) override
    {
        if (record(QStringLiteral("setBounds"))) {
            co_await hang();
        }
        // Stored exactly as given, with no clamping to a display, so a test can compare the
        // rectangle for equality.
        rect = value;
    }
    QCoro::Task<> nextFrame() override
    {
        if (record(QStringLiteral("nextFrame"))) {
            co_await hang();
        }
    }

    // The calls made so far, without the queries (isMinimized, isVisible, bounds).
    QStringList actions() const
    {
        QStringList result;
        for (const QString &call : calls) {
            // Queries are logged without arguments, so comparing whole names is enough. nextFrame
            // is not filtered out.
            if (call != QLatin1String("isMinimized") && call != QLatin1String("isVisible")
                && call != QLatin1String("bounds")) {
                result << call;
            }
        }
        return result;
    }

Q_SIGNALS:
    // Nothing in this class emits it; hang() waits on it. Taking a name out of `hanging` later
    // does not release a call that already waits.
    void never();

private:
    static QString flag(bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); }

    // Records a call; throws when it is to fail, and tells whether it is to hang. A plain call, so that the
    // names built in its argument list are never temporaries of a co_await expression (GCC 12).
    bool record(const QString &name)
    {
        // Logged before the checks, so a call that throws still shows up in `calls`.
        calls << name;
        // "setResizable(false)" gives "setResizable"; a name without a parenthesis comes back
        // whole.
        const QString bare = name.section(QLatin1Char('('), 0, 0);
        // Checked before `hanging`, so a call named in both sets throws.
        if (failing.contains(name) || failing.contains(bare)) {
            throw StateError(QStringLiteral("%1 failed").arg(name));
        }
        return hanging.contains(name) || hanging.contains(bare);
    }

    QCoro::Task<> hang() { co_await qCoro(this, &FakeWindowManager::never); }
};

// Displays for tests: a fixed list, the first being the primary one. The primary lookup may fail or hang.
class FakeDisplayGeometry : public QObject, public DisplayGeometry {
    Q_OBJECT
public:
    // Order matters: the front entry is the primary display. Both lookups read the list when
    // called, so a test can change it between two passes.
    std::vector<Display> list;
    bool failPrimary = false;
    bool hangPrimary = false;
    bool failList = false;

    QCoro::Task<Display> primaryDisplay() override
    {
        // Hanging comes before failing when both flags are set. An empty list also throws, as it
        // has no front entry to return.
        if (hangPrimary) {
            co_await qCoro(this, &FakeDisplayGeometry::never);
        }
        if (failPrimary || list.empty()) {
            throw StateError(QStringLiteral("no primary display"));
        }
        // A copy first: GCC 12 moves from a member named in co_return.
        Display primary = list.front();
        co_return primary;
    }
    QCoro::Task<std::vector<Display>> displays() override
    {
        if (failList) {
            throw StateError(QStringLiteral("displays unavailable"));
        }
        // An empty list is returned as an empty vector, without the error primaryDisplay() raises
        // for it.
        std::vector<Display> copy = list;
        co_return copy;
    }

Q_SIGNALS:
    void never();
};

// Without `full` the display is as large as its work area, because a default QSizeF counts as
// empty. A work area of { 1920, 40, 1366, 688 } gives size 1366x688 and visiblePosition (1920,
// 40).
inline Display display(const QString &id, QRectF workArea, QSizeF full = {})
{
    Display d;
    d.id = id;
    d.size = full.isEmpty() ? workArea.size() : full;
    d.visiblePosition = workArea.topLeft();
    d.visibleSize = workArea.size();
    return d;
}

} // namespace vesk::test
