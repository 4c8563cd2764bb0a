#pragma once

// What the tests ask of the stand-in through STANDIN_* environment variables (see README.md):
//   STANDIN_DELAYS                 "name=ms,other=0": delay-test result per outbound; 0 means the outbound does not
//                                  answer (delay tests time out and relays through it fail)
//   STANDIN_DELAYS_FILE            a file in the same form (commas or line breaks), read again at every use, so a
//                                  test can change delays while the stand-in runs; its entries win
//   STANDIN_DEFAULT_DELAY          delay of every outbound not listed; unset, a delay test of such an outbound
//                                  measures a TCP connection to its server and port (DIRECT: to the test URL's
//                                  host and port)
//   STANDIN_DELAY_PROBE            "tcp" (the default) measures as above; "off" gives unlisted outbounds 50 ms
//                                  (for fixtures whose servers do not exist)
//   STANDIN_READY_DELAY_MS         wait this long before opening listeners and printing the readiness lines
//   STANDIN_BIND_ERROR             "mixed", "controller" or a listener name: that listener fails as if its port
//                                  were taken (error line naming the port, exit 1)
//   STANDIN_TUN_ERROR              text: a configuration that enables TUN prints
//                                  "Start TUN listening error: <text>" and the running TUN reads as off
//   STANDIN_STREAM_LIMIT_LINES     print this many "too many open streams" lines once ready
//   STANDIN_STREAM_LIMIT_REPEAT_MS print that batch again every this many ms (0 or unset: once)
//   STANDIN_EXIT_AFTER_MS          after this many ms print a fatal line and exit (0: before any listener opens)
//   STANDIN_EXIT_MESSAGE           text of that fatal line
//   STANDIN_EXIT_CODE              exit code of that exit (default 1)
//   STANDIN_REFUSE_PROXIES         comma list of proxy names or servers that make a configuration invalid
//   STANDIN_VERSION                version text of GET /version
// A malformed value is a fatal error at start, so a test never runs against behaviour it did not ask for.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vesk::standin {

struct Behaviour {
    std::map<std::string, int> delays;
    std::string delaysFile;
    std::optional<int> defaultDelay; // none: measured
    std::chrono::milliseconds readyDelay { 0 };
    // How long a selection (PUT /proxies/{group}) takes to answer; a stop meanwhile ends it unanswered.
    std::chrono::milliseconds selectDelay { 0 };
    std::string bindError;
    std::optional<std::string> tunError;
    int streamLimitLines = 0;
    std::chrono::milliseconds streamLimitRepeat { 0 };
    std::optional<std::chrono::milliseconds> exitAfter;
    std::string exitMessage = "stand-in core stopped on request (STANDIN_EXIT_AFTER_MS)";
    int exitCode = 1;
    std::set<std::string> refusedProxies;
    std::string version = "1.0.0-standin";

    // The delay a test asked for one outbound in milliseconds, 0 when it does not answer; none when the delay of
    // that outbound is to be measured. Reads the delays file afresh.
    std::optional<int> configuredDelay(const std::string &name) const;
};

// Reads the STANDIN_* variables; throws std::invalid_argument naming the variable on a malformed value.
Behaviour behaviourFromEnvironment();
// "name=ms" entries separated by commas or line breaks; blank entries are skipped. Throws std::invalid_argument.
std::map<std::string, int> parseDelayList(std::string_view text);

} // namespace vesk::standin
