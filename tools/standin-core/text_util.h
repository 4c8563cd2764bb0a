#pragma once

// Small text, time and randomness helpers of the stand-in core. Plain C++; safe from any thread.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::standin {

// Every JSON document of the stand-in keeps the order in which keys were written or read.
using Json = nlohmann::ordered_json;

std::string trim(std::string_view text);
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
// Splits on every separator; empty parts are kept.
std::vector<std::string> split(std::string_view text, char separator);
bool equalsIgnoringCase(std::string_view left, std::string_view right);

// Decodes %XX escapes ("+" stays "+"); none for a broken escape.
std::optional<std::string> percentDecode(std::string_view text);
// Standard base64 with or without padding; none for other characters.
std::optional<std::string> base64Decode(std::string_view text);
// Whole-text decimal integer, optional leading minus; none otherwise or on overflow.
std::optional<long long> parseInteger(std::string_view text);
// Comparison whose duration does not depend on where the texts differ (secrets, passwords).
bool constantTimeEquals(std::string_view left, std::string_view right);

// Local time in RFC 3339 form with nanoseconds and the zone offset, e.g. 2024-05-01T12:00:00.000000001+02:00.
std::string rfc3339(std::chrono::system_clock::time_point time);
std::string randomHex(std::size_t bytes);
std::string randomUuid();

} // namespace vesk::standin
