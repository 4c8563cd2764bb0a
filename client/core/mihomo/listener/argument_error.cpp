/*
 * Formats the message in the base class initialiser, which runs before the members are
 * initialised, so the name and value are still intact there when they are moved afterwards.
 */
#include "client/core/mihomo/listener/argument_error.h"

namespace vesk {

ArgumentError::ArgumentError(QString name, QString invalidValue)
    : AppException(QStringLiteral("Invalid argument (%1): \"%2\"").arg(name, invalidValue))
    , m_name(std::move(name))
    , m_invalidValue(std::move(invalidValue))
{ }

ArgumentError::ArgumentError(QString name, qint64 invalidValue)
    : AppException(QStringLiteral("Invalid argument (%1): %2").arg(name).arg(invalidValue))
    , m_name(std::move(name))
    , m_invalidValue(QString::number(invalidValue))
{ }

} // namespace vesk
