#pragma once

// The requests to stop the stand-in from outside. POSIX: SIGTERM, SIGINT and SIGHUP, blocked in every thread and
// taken only by the main loop's wait. Windows: the console's control events only (Ctrl+C, Ctrl+Break, closing the
// console, signing out, shutting down). Like the real core, a console program without a message loop, it never
// sees WM_CLOSE or WM_QUIT (what Qt's QProcess::terminate posts): a parent that stops it that way waits in vain.

#include <chrono>
#include <optional>
#include <string>

namespace vesk::standin {

// Called first in main, on the main thread, before any other thread starts.
void prepareStopRequests();
// Waits on the main thread for a stop request until the deadline (none: for ever); the request's name (as a
// signal reads, e.g. "Terminated") or none at the deadline.
std::optional<std::string> waitForStopRequest(std::optional<std::chrono::steady_clock::time_point> deadline);
// Everything is shut down: a console close event that waits for it may let the process end.
void stopRequestHandled();

} // namespace vesk::standin
