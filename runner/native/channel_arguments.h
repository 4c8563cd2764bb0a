#pragma once

#include "engine/channel_value.h"

#include <string>
#include <string_view>

namespace vesk::runner::native {

// Readers of a call's argument shared by the runner's channel handlers. Wrong kinds never raise: they read as
// the defaults below and fail the handler's validation instead.

// The value of `key` when `arguments` is a map that holds it; nullptr otherwise.
const ChannelValue *argumentValue(const ChannelValue &arguments, std::string_view key);
// The value of `key` when it is a bool; false otherwise.
bool readFlag(const ChannelValue &arguments, std::string_view key);
// The value of `key` when it is a non-empty, well-formed UTF-8 text, as UTF-16; empty otherwise.
std::u16string readStrictText(const ChannelValue &arguments, std::string_view key);
// The value of `key` when it is a text, as UTF-16 with ill-formed sequences replaced by U+FFFD; empty otherwise.
std::u16string readLenientText(const ChannelValue &arguments, std::string_view key);
// The value of `key` when it is a double (an integer does not count); `fallback` otherwise.
double readDouble(const ChannelValue &arguments, std::string_view key, double fallback);

} // namespace vesk::runner::native
