/*
 * Runs an endless cycle of waiting, sending and choosing the next due time, until disposed. Each
 * new due time is saved and then armed; arming takes a fresh token, which makes earlier waits end
 * without sending when they wake. The sending flag keeps reports from overlapping and blocks
 * arming until the current one has ended. Coroutines may outlive the scheduler, so after each
 * suspension they check that it still exists before touching its members.
 */
#include "client/packages/device_reporting/device_report_scheduler.h"

#include "client/core/async/with_timeout.h"

#include <QPointer>

#include <algorithm>
#include <cmath>
#include <random>

namespace vesk {

namespace {

constexpr qint64 kStartWindowMs = 60'000;
constexpr qint64 kSixHoursMs = 21'600'000;
constexpr qint64 kEightHoursMs = 28'800'000;
constexpr qint64 kFirstBackoffSeconds = 900;

DeviceReportScheduler::Random defaultRandom()
{
    // The engine is shared because a std::function can be copied; copies then draw from one
    // sequence instead of repeating each other's numbers.
    auto engine = std::make_shared<std::mt19937_64>(std::random_device {}());
    return [engine]() { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

} // namespace

DeviceReportScheduler::DeviceReportScheduler(
    Load load, Save save, Send send, Clock &clock, Random random, std::chrono::milliseconds sendLimit, QObject *parent)
    : QObject(parent)
    , m_load(std::move(load))
    , m_save(std::move(save))
    , m_send(std::move(send))
    , m_clock(clock)
    , m_random(random ? std::move(random) : defaultRandom())
    , m_sendLimit(sendLimit)
{ }

qint64 DeviceReportScheduler::startDelayMs(double r)
{
    return std::llround(r * kStartWindowMs);
}

qint64 DeviceReportScheduler::successDelayMs(double r)
{
    // The factor runs from 2/3 to 4/3: r = 0 gives four hours, 0.5 gives six, and values near 1
    // approach eight.
    return std::llround((r * 2.0 / 3.0 + 2.0 / 3.0) * kSixHoursMs);
}

qint64 DeviceReportScheduler::failureDelayMs(int failures, double r)
{
    // The clamp keeps the shift between 0 and 5. The third failure gives 900 << 2 = 3600 seconds,
    // so 48 to 72 minutes after jitter. The sixth gives 28800, cut to 21600; the outer cap then
    // holds any r above 0.5 at exactly six hours.
    const int count = std::clamp(failures, 1, kMaxFailures);
    const qint64 baseSeconds = std::min<qint64>(kFirstBackoffSeconds << (count - 1), kSixHoursMs / 1000);
    return std::min<qint64>(std::llround(baseSeconds * 1000.0 * (r * 0.4 + 0.8)), kSixHoursMs);
}

void DeviceReportScheduler::start()
{
    if (m_started) {
        return;
    }
    m_started = true;

    // The two fields are read independently, so an unusable due time does not lose the failure
    // count.
    try {
        const std::optional<Json> stored = m_load ? m_load() : std::nullopt;
        if (stored && stored->is_object()) {
            const auto next = stored->find("next_at_ms");
            if (next != stored->end() && next->is_number_integer()) {
                const QDateTime due = QDateTime::fromMSecsSinceEpoch(next->get<qint64>(), Qt::UTC);
                if (due.isValid()) {
                    m_due = due;
                }
            }
            const auto failures = stored->find("failures");
            if (failures != stored->end() && failures->is_number_integer()) {
                m_failures = int(std::clamp<qint64>(failures->get<qint64>(), 0, kMaxFailures));
            }
        }
    } catch (...) {
        // A schedule that cannot be read is taken as far as it was read.
    }

    const QDateTime now = m_clock.nowUtc();
    // Eight hours is the longest delay handed out here, so a later time cannot be a normal
    // schedule, for instance after the clock was set back. A time that is kept needs no save, as
    // it came from the store.
    if (m_due && *m_due > now && *m_due <= now.addMSecs(kEightHoursMs)) {
        arm();
        return;
    }
    setDue(now.addMSecs(startDelayMs(m_random())));
}

void DeviceReportScheduler::dispose()
{
    m_started = false;
    // A new token leaves a sleeping wait to wake and end by itself.
    m_timer.next();
}

void DeviceReportScheduler::setDue(const QDateTime &due)
{
    m_due = due;
    if (m_save) {
        Json schedule = Json::object();
        schedule["next_at_ms"] = due.toMSecsSinceEpoch();
        schedule["failures"] = m_failures;
        // The queued job holds copies and so does not reach back into this object.
        const Save save = m_save;
        // Saves run in the order made, so an older schedule never overwrites a newer one; failures are dropped.
        m_saves.enqueue<void>([save, schedule]() { return save(schedule); });
    }
    arm();
}

void DeviceReportScheduler::arm()
{
    // The token is renewed before the checks, so a call that arms nothing still cancels the
    // previous wait.
    const Generation::Token token = m_timer.next();
    if (!m_started || !m_due || m_sending) {
        return;
    }
    // A due time already passed gives zero, not a negative delay.
    const qint64 delay = std::max<qint64>(0, m_clock.nowUtc().msecsTo(*m_due));
    waitThenSend(token, std::chrono::milliseconds(delay));
}

QCoro::Task<> DeviceReportScheduler::waitThenSend(Generation::Token token, std::chrono::milliseconds delay)
{
    QPointer<DeviceReportScheduler> self(this);
    co_await m_clock.sleep(delay);
    // The order matters: the timer is a member and may be read only once the object is known to
    // exist.
    if (!self || !m_timer.isCurrent(token)) {
        co_return;
    }
    co_await send();
}

QCoro::Task<> DeviceReportScheduler::send()
{
    if (!m_started || m_sending) {
        co_return;
    }
    QPointer<DeviceReportScheduler> self(this);
    m_sending = true;
    // Retires any wait still pending, so it cannot start another report later.
    m_timer.next();

    bool succeeded = false;
    try {
        // A missing sender takes the same path as a failed report and backs off likewise.
        if (!m_send) {
            throw StateError(QStringLiteral("No report sender"));
        }
        QCoro::Task<> report = m_send();
        co_await withTimeout(std::move(report), m_sendLimit);
        succeeded = true;
    } catch (...) {
        // Every failure only counts as a failed attempt; nothing is shown or logged.
    }
    if (!self) {
        co_return;
    }
    // Has to be cleared before the new due time is set, since arming does nothing while a report
    // is being sent. This also serves a dispose and restart during the send: that start could not
    // arm, and the schedule resumes from here.
    m_sending = false;
    if (!m_started) {
        co_return;
    }

    qint64 delay = 0;
    if (succeeded) {
        m_failures = 0;
        delay = successDelayMs(m_random());
    } else {
        // The count rises before the delay is worked out, so a first failure uses the 15-minute
        // base.
        m_failures = std::min(m_failures + 1, kMaxFailures);
        delay = failureDelayMs(m_failures, m_random());
    }
    setDue(m_clock.nowUtc().addMSecs(delay));
}

} // namespace vesk
