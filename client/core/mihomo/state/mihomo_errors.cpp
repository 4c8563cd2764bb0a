/*
 * Carries the failure details of core operations and health checks in exception objects. The
 * constructors pass the message down to AppException and keep their own extra value beside it.
 */
#include "client/core/mihomo/state/mihomo_errors.h"

namespace vesk {

MihomoException::MihomoException(QString message, std::optional<QString> cause)
    : AppException(std::move(message))
    , m_cause(std::move(cause))
{ }

QString MihomoException::displayText() const
{
    // The prefix is a fixed literal, so a subclass without its own override prints it too: message
    // "a" with cause "b" gives "MihomoException: a (cause=b)".
    QString text = QStringLiteral("MihomoException: ") + message();
    if (m_cause) {
        text += QStringLiteral(" (cause=") + *m_cause + QLatin1Char(')');
    }
    return text;
}

// The status code is kept apart from the text, so displayText does not show it.
MihomoApiException::MihomoApiException(QString message, std::optional<int> statusCode, std::optional<QString> cause)
    : MihomoException(std::move(message), std::move(cause))
    , m_statusCode(statusCode)
{ }

ConnectionHealthException::ConnectionHealthException(QString message, bool recoverable)
    : AppException(std::move(message))
    , m_recoverable(recoverable)
{ }

ConnectionEgressException::ConnectionEgressException(QString message)
    : ConnectionHealthException(std::move(message), true)
{ }

CoreExitedException::CoreExitedException(QString message)
    : ConnectionHealthException(std::move(message), true)
{ }

} // namespace vesk
