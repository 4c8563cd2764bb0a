#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::runner::native {

// An argument is read up to its terminating zero, but never beyond this many UTF-16 units.
inline constexpr std::size_t kMaxArgumentUnits = 32767;
// Makes a second start wait for the running instance to end instead of activating it.
inline constexpr std::string_view kWaitForRestartFlag = "--wait-for-restart";

// The arguments after the program name as UTF-8, in order. An argument that is not valid UTF-16 becomes an
// empty string that keeps its place.
std::vector<std::string> argumentsFromUtf16(const std::vector<std::u16string_view> &arguments);
// The same for arguments that arrive as bytes (the Linux argv): one that is not valid UTF-8 becomes empty.
std::vector<std::string> argumentsFromUtf8(const std::vector<std::string_view> &arguments);

// True when any argument is exactly "--wait-for-restart" (whole argument, case-sensitive, any position).
bool hasWaitForRestart(const std::vector<std::string> &arguments);

// The process's own arguments after the program name: on Windows the command line split with the shell's rules
// (empty when it cannot be split); elsewhere `fallback` read through argumentsFromUtf8.
std::vector<std::string> processArguments(const std::vector<std::string_view> &fallback);

} // namespace vesk::runner::native
