/*
 * Keeps the system awake through a logind inhibitor that lasts as long as its file descriptor is
 * open. setNeeded() records the wish and starts at most one D-Bus call at a time; the reply
 * arrives later on the event loop and is kept only if still wanted.
 */
#include "runner/logind_power_request.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

#include <cstdio>

namespace vesk::runner {

LogindPowerRequest::LogindPowerRequest(QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{ }

LogindPowerRequest::~LogindPowerRequest() = default;

native::NativeError LogindPowerRequest::setNeeded(bool needed)
{
    m_record.setNeeded(needed);
    if (!needed) {
        m_lock = QDBusUnixFileDescriptor(); // closing the descriptor ends the inhibitor
        return native::kSuccess;
    }
    // A wish that goes on, off and on again during one call sends no second request; the first
    // reply serves it.
    if (!m_lock.isValid() && !m_pending && m_bus.isConnected()) {
        requestInhibitor();
    }
    return native::kSuccess;
}

void LogindPowerRequest::requestInhibitor()
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:idle") << QStringLiteral("Vesk")
         << QString::fromUtf16(
                native::kPowerRequestReason.data(), static_cast<qsizetype>(native::kPowerRequestReason.size()))
         << QStringLiteral("block");
    m_pending = true;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        // Cleared before the error check, so that after a refusal the next setNeeded(true) asks
        // again.
        m_pending = false;
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
        if (reply.isError()) {
            std::fprintf(stderr, "vesk: logind refused the sleep inhibitor: %s\n",
                reply.error().message().toLocal8Bit().constData());
            return;
        }
        if (m_record.held()) {
            m_lock = reply.value();
        } // withdrawn meanwhile: the descriptor closes here
    });
}

} // namespace vesk::runner
