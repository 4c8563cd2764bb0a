#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QSocketNotifier;

namespace vesk {

// The ways a session ends the app from outside, turned into one signal on the event loop: SIGTERM, SIGINT
// and SIGHUP on Linux (a logout, `kill`, a closed terminal); on Windows the end of the session (log-off,
// shutdown) and the control events of the console the app attached to (Ctrl+C, Ctrl+Break, the terminal
// closed). Without it such an ending kills the process at once and leaves the system proxy pointing at a core
// that is gone. One listener per process at a time (the handlers are process-wide); destroying it puts the
// previous handlers back. The signals may have been blocked until someone handles them (the runner does so from
// its first line): a listener unblocks them in its thread once its handlers are in place.
// Windows ends the process soon after the session's end and a closed console, whatever the app does: the
// listener holds both (the session with the main window's reason "Vesk is stopping its proxy and restoring the
// system proxy settings") until release() or, at most, kHoldLimit. Event-loop thread only.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    // Whether the handlers are in place (false when another listener holds them or the OS refused).
    bool isListening() const { return m_listening; }
    // Emits `requested` now for signals that arrived but have not reached the event loop yet.
    void takePending() { readSignals(); }
    // The ordered shutdown has stopped the core and restored the system proxy: what holds the end of the session
    // or a closing console lets it go (Windows; nothing elsewhere).
    void release();

    // How long the end of the session and a closing console are held at most: the core's stop and the system
    // proxy's restore, each within the shutdown's step limit.
    static constexpr std::chrono::milliseconds kHoldLimit { 15000 };

Q_SIGNALS:
    // `reason` names what ended the session: "SIGTERM", "SIGINT", "SIGHUP", "session end", "CTRL_C_EVENT",
    // "CTRL_BREAK_EVENT" or "CTRL_CLOSE_EVENT".
    void requested(const QString &reason);

private:
    void readSignals();

    bool m_listening = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
#ifdef Q_OS_WIN
    class WindowsSession;
    std::unique_ptr<WindowsSession> m_windows;
#endif
};

} // namespace vesk
