#pragma once

#include "client/core/errors/app_exception.h"

#include <QString>

#include <exception>
#include <optional>
#include <variant>

namespace vesk {

// State of an asynchronously loaded value: loading, data or error. A holder that reloads keeps its
// last data while loading again (`previous`).
template<typename T>
class AsyncValue {
public:
    struct Loading {};
    struct Error {
        std::exception_ptr error;
        QString message;
    };

    static AsyncValue loading() { return AsyncValue(Loading{}); }
    static AsyncValue data(T value) { return AsyncValue(std::move(value)); }
    static AsyncValue error(std::exception_ptr error) { return AsyncValue(Error{error, errorText(error)}); }

    bool isLoading() const { return std::holds_alternative<Loading>(m_state); }
    bool hasData() const { return std::holds_alternative<T>(m_state); }
    bool hasError() const { return std::holds_alternative<Error>(m_state); }
    const T &value() const { return std::get<T>(m_state); }
    const T *valueOrNull() const { return std::get_if<T>(&m_state); }
    const Error &errorState() const { return std::get<Error>(m_state); }

private:
    template<typename S>
    explicit AsyncValue(S state)
        : m_state(std::move(state))
    {
    }
    std::variant<Loading, T, Error> m_state;
};

} // namespace vesk
