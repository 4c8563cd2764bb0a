#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;

namespace vesk {

// The ways a session ends the app from outside, turned into one signal on the event loop: SIGTERM, SIGINT
// and SIGHUP on Linux (a logout, `kill`, a closed terminal), the end of the session on Windows. Without it
// such an ending kills the process at once and leaves the system proxy pointing at a core that is gone.
// One listener per process at a time (the handlers are process-wide); destroying it puts the previous
// handlers back. The signals may have been blocked until someone handles them (the runner does so from its first
// line): a listener unblocks them in its thread once its handlers are in place. Event-loop thread only.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    // Whether the handlers are in place (false when another listener holds them or the OS refused).
    bool isListening() const { return m_listening; }
    // Emits `requested` now for signals that arrived but have not reached the event loop yet.
    void takePending() { readSignals(); }

Q_SIGNALS:
    // `reason` names what ended the session: "SIGTERM", "SIGINT", "SIGHUP" or "session end".
    void requested(const QString &reason);

private:
    void readSignals();

    bool m_listening = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace vesk
