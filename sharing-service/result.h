#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vesk::sharing {

// A failure with its fixed text (or the operating system's own text). Texts are what the command line prints.
struct Error {
    std::string message;
    friend bool operator==(const Error &, const Error &) = default;
};

// None on success.
using Status = std::optional<Error>;

inline Status fail(std::string message)
{
    return Error { std::move(message) };
}

// The failure of a system call, in the system's words for its errno value.
inline Error systemError(int error)
{
    return Error { std::strerror(error) };
}

// A value or an error.
template<typename T> class Result {
public:
    Result(T value)
        : m_value(std::move(value))
    { }
    Result(Error error)
        : m_value(std::move(error))
    { }
    bool ok() const { return std::holds_alternative<T>(m_value); }
    explicit operator bool() const { return ok(); }
    T &value() { return std::get<T>(m_value); }
    const T &value() const { return std::get<T>(m_value); }
    T &operator*() { return value(); }
    const T &operator*() const { return value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    const Error &error() const { return std::get<Error>(m_value); }

private:
    std::variant<T, Error> m_value;
};

} // namespace vesk::sharing
