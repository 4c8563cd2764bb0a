#pragma once

#include "engine/channel_value.h"

#include <stdexcept>
#include <string>

namespace vesk {

// Code of the ChannelError raised when the other end has no handler for a call or does not know its method.
inline constexpr const char *kNotImplementedCode = "not_implemented";

// A failed method-channel call as an exception: the reply's code, its message (also `what()`) and details.
class ChannelError : public std::runtime_error {
public:
    ChannelError(std::string code, std::string message, ChannelValue details = {});

    const std::string &code() const noexcept { return m_code; }
    const std::string &message() const noexcept { return m_message; }
    const ChannelValue &details() const noexcept { return m_details; }

private:
    std::string m_code;
    std::string m_message;
    ChannelValue m_details;
};

} // namespace vesk
