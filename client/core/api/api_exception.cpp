/*
 * Keeps an API failure's code, HTTP status and payload beside the base class's message.
 */
#include "client/core/api/api_exception.h"

namespace vesk {

ApiException::ApiException(int code, QString message, std::optional<int> statusCode, Json data)
    : AppException(std::move(message))
    , m_code(code)
    , m_statusCode(statusCode)
    , m_data(std::move(data))
{ }

QString ApiException::toString() const
{
    // The message is filled in last, so a "%1" inside it stays untouched.
    return QStringLiteral("ApiException(code=%1, message=%2)").arg(m_code).arg(message());
}

} // namespace vesk
