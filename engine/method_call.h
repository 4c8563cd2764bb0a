#pragma once

#include "engine/channel_value.h"

#include <string>

namespace vesk {

// One call on a method channel: the method's name (matched exactly) and its single argument value.
struct MethodCall {
    std::string method;
    ChannelValue arguments;

    friend bool operator==(const MethodCall &, const MethodCall &) = default;
};

} // namespace vesk
