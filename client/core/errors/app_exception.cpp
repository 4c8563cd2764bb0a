/*
 * Turns exceptions into text by two parallel routes, a short one (errorText) and a full one
 * (fullErrorText). Each tries a cast to AppException and uses its virtual text, else falls back to
 * what(). The exception_ptr forms rethrow to regain the type, then call the reference forms.
 */
#include "client/core/errors/app_exception.h"

#include <typeinfo>

namespace vesk {

// Converts m_message, not the moved-from parameter; this works because m_message is declared, and
// so initialised, first.
AppException::AppException(QString message)
    : m_message(std::move(message))
    , m_utf8(m_message.toStdString())
{
}

QString StateError::displayText() const
{
    return QStringLiteral("Bad state: ") + message();
}

QString FormatError::fullText() const
{
    // An exact type test: a derived kind without its own fullText() gets displayText() instead of
    // this prefix.
    if (typeid(*this) == typeid(FormatError)) {
        return QStringLiteral("FormatException: ") + message();
    }
    return displayText();
}

QString fullErrorText(const std::exception &error)
{
    if (const auto *app = dynamic_cast<const AppException *>(&error)) {
        return app->fullText();
    }
    return QString::fromUtf8(error.what());
}

QString fullErrorText(const std::exception_ptr &error)
{
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return fullErrorText(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

QString errorText(const std::exception &error)
{
    if (const auto *app = dynamic_cast<const AppException *>(&error)) {
        return app->displayText();
    }
    return QString::fromUtf8(error.what());
}

QString errorText(const std::exception_ptr &error)
{
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace vesk
