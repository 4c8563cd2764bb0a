#pragma once

#include "runner/native/power_request.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

namespace vesk::runner {

// The power request on Linux: while needed, a logind "sleep:idle" block inhibitor with the runner's reason, when a
// system bus answers; otherwise only recorded. The inhibitor is asked for without waiting (the channel replies at
// once), so setNeeded reports success and a refusal by logind is printed; a release drops the lock at once, also
// one that arrives after the request was withdrawn.
class LogindPowerRequest : public QObject, public native::PowerRequest {
    Q_OBJECT

public:
    explicit LogindPowerRequest(QDBusConnection bus, QObject *parent = nullptr);
    ~LogindPowerRequest() override;

    native::NativeError setNeeded(bool needed) override;
    bool held() const override { return m_record.held(); }

    // The inhibitor's lock is held (logind answered).
    bool inhibitorHeld() const { return m_lock.isValid(); }
    const native::RecordedPowerRequest &record() const { return m_record; }

private:
    void requestInhibitor();

    QDBusConnection m_bus;
    native::RecordedPowerRequest m_record;
    bool m_pending = false;
    QDBusUnixFileDescriptor m_lock;
};

} // namespace vesk::runner
