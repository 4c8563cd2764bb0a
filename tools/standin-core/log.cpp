/*
 * Formats a message as one line of time, level and quoted text and writes it to standard output or
 * standard error. Both public functions go through the same internal writer, whose single mutex
 * covers the two streams together.
 */
#include "tools/standin-core/log.h"

#include "tools/standin-core/text_util.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace vesk::standin {

namespace {

const char *levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug:
        return "debug";
    case LogLevel::Info:
        return "info";
    case LogLevel::Warning:
        return "warning";
    case LogLevel::Error:
        return "error";
    case LogLevel::Fatal:
        return "fatal";
    }
    // Reached only by a value outside the enumerators; such a line is logged as info.
    return "info";
}

// Escaping line breaks keeps a message on one physical line, and escaping quotes and backslashes
// keeps the end of msg recognisable: a"b becomes "a\"b".
std::string quoted(std::string_view message)
{
    std::string text;
    text.reserve(message.size() + 2);
    text.push_back('"');
    for (const char c : message) {
        switch (c) {
        case '"':
            text += "\\\"";
            break;
        case '\\':
            text += "\\\\";
            break;
        case '\n':
            text += "\\n";
            break;
        case '\r':
            text += "\\r";
            break;
        default:
            text.push_back(c);
        }
    }
    text.push_back('"');
    return text;
}

void write(std::FILE *stream, LogLevel level, std::string_view message)
{
    static std::mutex mutex;
    const std::string line = "time=\"" + rfc3339(std::chrono::system_clock::now()) + "\" level=" + levelName(level)
        + " msg=" + quoted(message) + "\n";
    // The line is complete before the lock is taken, so other threads wait only for the write and
    // the flush.
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

} // namespace

void logLine(LogLevel level, std::string_view message)
{
    write(stdout, level, message);
}

void logLineToStderr(LogLevel level, std::string_view message)
{
    write(stderr, level, message);
}

} // namespace vesk::standin
