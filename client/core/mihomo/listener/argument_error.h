#pragma once

#include "client/core/errors/app_exception.h"

#include <QString>

namespace vesk {

// An argument outside what a function accepts (a port outside 1..65535, an address that is not a
// LAN address). Carries the argument's name and the offending value; its message shows both:
// "Invalid argument (port): 0".
class ArgumentError : public AppException {
public:
    ArgumentError(QString name, QString invalidValue);
    ArgumentError(QString name, qint64 invalidValue);

    const QString &name() const { return m_name; }
    // The value as text; a text value is quoted in the message, a number is not.
    const QString &invalidValue() const { return m_invalidValue; }

private:
    QString m_name;
    QString m_invalidValue;
};

} // namespace vesk
