#pragma once

#include "client/core/async/clock.h"
#include "client/core/async/generation.h"
#include "client/core/async/serial_queue.h"
#include "client/shared/json.h"

#include <QDateTime>
#include <QObject>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

namespace vesk {

// Spreads the device-activity reports out: a random delay of up to a minute after start, four to eight hours
// after a success, and a capped, jittered back-off after failures (15, 30, 60, 120, 240 minutes, then six
// hours, each times 0.8 to 1.2, never above six hours). The schedule {"next_at_ms", "failures"} is saved after
// every change, saves running one after another; a restored due time more than eight hours ahead or in the
// past is replaced by a start delay. Knows nothing of the app: loading, saving and sending are given.
// Event-loop thread only.
class DeviceReportScheduler : public QObject {
    Q_OBJECT
public:
    // The stored schedule, or none. May throw: the restore then keeps what it read so far.
    using Load = std::function<std::optional<Json>()>;
    // Stores a schedule map; a failing save is ignored.
    using Save = std::function<QCoro::Task<>(Json schedule)>;
    // Sends one report: completes on success, fails otherwise.
    using Send = std::function<QCoro::Task<>()>;
    // Uniform reals from 0 up to 1.
    using Random = std::function<double()>;

    static constexpr int kMaxFailures = 6;
    static constexpr std::chrono::milliseconds kSendLimit { 45000 };

    DeviceReportScheduler(Load load, Save save, Send send, Clock &clock = systemClock(), Random random = {},
        std::chrono::milliseconds sendLimit = kSendLimit, QObject *parent = nullptr);

    // Restores the schedule and arms the timer; later calls do nothing.
    void start();
    // Stops all further reports; a report being sent finishes, but nothing is rescheduled or saved after it.
    void dispose();

    bool isStarted() const { return m_started; }
    bool isSending() const { return m_sending; }
    std::optional<QDateTime> dueTime() const { return m_due; }
    int failures() const { return m_failures; }
    // Completes when every save made so far has finished.
    QCoro::Task<> savesDone() const { return m_saves.drained(); }

    // The delays in milliseconds for a random real `r` in [0, 1).
    static qint64 startDelayMs(double r);
    static qint64 successDelayMs(double r);
    // After the `failures`-th failure in a row (1 to 6).
    static qint64 failureDelayMs(int failures, double r);

private:
    void setDue(const QDateTime &due);
    void arm();
    QCoro::Task<> waitThenSend(Generation::Token token, std::chrono::milliseconds delay);
    QCoro::Task<> send();

    Load m_load;
    Save m_save;
    Send m_send;
    Clock &m_clock;
    Random m_random;
    std::chrono::milliseconds m_sendLimit;
    int m_failures = 0;
    std::optional<QDateTime> m_due;
    bool m_started = false;
    bool m_sending = false;
    Generation m_timer;
    SerialQueue m_saves;
};

} // namespace vesk
