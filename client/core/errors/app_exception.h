#pragma once

#include <QString>

#include <exception>
#include <string>

namespace vesk {

// Root of the app's error family. `message()` is ready to show to the user; `what()` is its UTF-8 form.
class AppException : public std::exception {
public:
    explicit AppException(QString message);
    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.c_str(); }
    // The text a screen shows after "<action>: ".
    virtual QString displayText() const { return m_message; }
    // The error's full text form, its kind named before its message, as the pages' failures show it.
    virtual QString fullText() const { return displayText(); }

private:
    QString m_message;
    std::string m_utf8;
};

// An operation called in a state that does not allow it. Shown as "Bad state: <message>".
class StateError : public AppException {
public:
    using AppException::AppException;
    QString displayText() const override;
};

// Input (a link, a file, a payload, a form) that does not have the expected form.
class FormatError : public AppException {
public:
    using AppException::AppException;
    // "FormatException: <message>"; kinds derived from it with a text form of their own keep theirs.
    QString fullText() const override;
};

// A stored or received value of another type than the one its key declares.
class TypeError : public AppException {
public:
    using AppException::AppException;
};

// An operation that ran out of time.
class TimeoutError : public AppException {
public:
    using AppException::AppException;
};

// The text of any exception as a screen or a log line shows it.
QString errorText(const std::exception_ptr &error);
QString errorText(const std::exception &error);
// The full text form of any exception: "Bad state: …", "FormatException: …", "NodeLinkParseException: …"
// and so on; an error from outside the app's family gives its own text.
QString fullErrorText(const std::exception_ptr &error);
QString fullErrorText(const std::exception &error);

} // namespace vesk
