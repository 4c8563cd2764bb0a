#pragma once

#include "engine/channel_value.h"

#include <string>
#include <variant>

namespace vesk {

// The error reply of a call: a fixed code, a message ready to show, and optional details.
struct MethodError {
    std::string code;
    std::string message;
    ChannelValue details;

    friend bool operator==(const MethodError &, const MethodError &) = default;
};

// The answer to one call: success with a value, an error, or "not implemented" (the channel has no handler,
// or the handler does not know the method).
class MethodResult {
public:
    // A default result is a success with a null value.
    MethodResult() = default;

    static MethodResult success(ChannelValue value = {});
    static MethodResult error(std::string code, std::string message, ChannelValue details = {});
    static MethodResult notImplemented();

    bool isSuccess() const { return std::holds_alternative<ChannelValue>(m_result); }
    bool isError() const { return std::holds_alternative<MethodError>(m_result); }
    bool isNotImplemented() const { return std::holds_alternative<NotImplemented>(m_result); }

    // The success value; throws std::bad_variant_access on another kind of result.
    const ChannelValue &value() const { return std::get<ChannelValue>(m_result); }
    // The error; throws std::bad_variant_access on another kind of result.
    const MethodError &error() const { return std::get<MethodError>(m_result); }

    friend bool operator==(const MethodResult &, const MethodResult &) = default;

private:
    struct NotImplemented {
        friend bool operator==(const NotImplemented &, const NotImplemented &) = default;
    };

    std::variant<ChannelValue, MethodError, NotImplemented> m_result;
};

} // namespace vesk
