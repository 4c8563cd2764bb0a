#pragma once

#include <QDateTime>
#include <QObject>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>

namespace vesk {

// Source of the current time and of waits, injected so that tests of long periods run at once.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime nowUtc() const = 0;
    // Completes after `duration` of this clock's time.
    virtual QCoro::Task<> sleep(std::chrono::milliseconds duration) = 0;
};

// The wall clock and real timers of the event loop.
Clock &systemClock();

// A clock that stands still until a test advances it; sleeps end when their deadline is passed.
class ManualClock : public QObject, public Clock {
    Q_OBJECT
public:
    explicit ManualClock(QDateTime start = QDateTime::fromMSecsSinceEpoch(1'767'225'600'000, Qt::UTC));
    QDateTime nowUtc() const override { return m_now; }
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override;
    void setNow(const QDateTime &now);
    void advance(std::chrono::milliseconds by) { setNow(m_now.addMSecs(by.count())); }

Q_SIGNALS:
    void moved();

private:
    QDateTime m_now;
};

} // namespace vesk
