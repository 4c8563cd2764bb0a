/*
 * Supplies time from the system, or from a manual clock whose sleepers recheck their deadlines
 * after each setNow.
 */
#include "client/core/async/clock.h"

#include <QTimer>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

namespace vesk {

namespace {

class SystemClock final : public Clock {
public:
    QDateTime nowUtc() const override { return QDateTime::currentDateTimeUtc(); }
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override
    {
        co_await QCoro::sleepFor(duration);
    }
};

} // namespace

Clock &systemClock()
{
    static SystemClock clock;
    return clock;
}

ManualClock::ManualClock(QDateTime start)
    : m_now(std::move(start))
{
}

void ManualClock::setNow(const QDateTime &now)
{
    // Stored before the signal, since woken sleepers compare it with their deadline.
    m_now = now;
    Q_EMIT moved();
}

QCoro::Task<> ManualClock::sleep(std::chrono::milliseconds duration)
{
    const QDateTime deadline = m_now.addMSecs(duration.count());
    // One move may fall short: a 100 ms sleep advanced by 60 waits again; zero never suspends.
    while (m_now < deadline) {
        co_await qCoro(this, &ManualClock::moved);
    }
}

} // namespace vesk
