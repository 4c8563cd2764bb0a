#pragma once

// The stand-in's output lines, written like the proxy core's own log lines:
//   time="2024-05-01T12:00:00.000000000+02:00" level=info msg="RESTful API listening at: 127.0.0.1:9090"
// One whole line per call, flushed at once; safe from any thread.

#include <string_view>

namespace vesk::standin {

enum class LogLevel { Debug, Info, Warning, Error, Fatal };

void logLine(LogLevel level, std::string_view message);
// The same form on standard error (command-line mistakes, before anything runs).
void logLineToStderr(LogLevel level, std::string_view message);

} // namespace vesk::standin
