/*
 * Turns the STANDIN_* variables into one Behaviour value and answers delay lookups from it.
 * behaviourFromEnvironment reads them through two small helpers, so blank text counts as unset and
 * a number out of range throws. parseDelayList serves both the variable and the file: at start its
 * error is passed on to the caller, while during a lookup in configuredDelay it costs no more than
 * a warning.
 */
#include "tools/standin-core/behaviour.h"

#include "tools/standin-core/log.h"
#include "tools/standin-core/text_util.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vesk::standin {

namespace {

// A variable holding just blanks counts as unset. Other text comes back untrimmed, so callers trim
// it themselves before they compare or store it.
std::optional<std::string> environment(const char *name)
{
    const char *value = std::getenv(name);
    if (value == nullptr || trim(value).empty()) {
        return std::nullopt;
    }
    return std::string(value);
}

// The fallback is returned for an unset or blank variable and is not itself checked against the
// range.
long long integerVariable(const char *name, long long minimum, long long maximum, long long fallback)
{
    const auto text = environment(name);
    if (!text) {
        return fallback;
    }
    const auto value = parseInteger(trim(*text));
    if (!value || *value < minimum || *value > maximum) {
        throw std::invalid_argument(std::string(name) + ": expected a whole number from " + std::to_string(minimum)
            + " to " + std::to_string(maximum) + ", got \"" + *text + "\"");
    }
    return *value;
}

} // namespace

std::map<std::string, int> parseDelayList(std::string_view text)
{
    std::string normalised(text);
    for (char &c : normalised) {
        if (c == '\n') {
            c = ',';
        }
    }
    std::map<std::string, int> delays;
    for (const std::string &entry : split(normalised, ',')) {
        if (trim(entry).empty()) {
            continue;
        }
        // Splitting at the last "=" lets a name contain one: "a=b=20" gives the name "a=b" and 20
        // ms.
        const std::size_t equals = entry.rfind('=');
        if (equals == std::string::npos) {
            throw std::invalid_argument("delay entry \"" + trim(entry) + "\" has no \"=\"");
        }
        const std::string name = trim(entry.substr(0, equals));
        const auto value = parseInteger(trim(entry.substr(equals + 1)));
        // The upper bound is one hour in milliseconds, which also keeps the cast to int below free
        // of overflow.
        if (name.empty() || !value || *value < 0 || *value > 3600000) {
            throw std::invalid_argument("delay entry \"" + trim(entry) + "\" is not name=milliseconds");
        }
        // Assignment makes the last duplicate win: "x=10,x=20" leaves x at 20.
        delays[name] = static_cast<int>(*value);
    }
    return delays;
}

std::optional<int> Behaviour::configuredDelay(const std::string &name) const
{
    if (!delaysFile.empty()) {
        std::ifstream file(delaysFile);
        // A file that cannot be opened is passed over without a warning, and the lookup goes on to
        // the delays read at start.
        if (file) {
            std::stringstream content;
            content << file.rdbuf();
            // One bad entry discards the whole file for this lookup, because parseDelayList throws
            // before it returns anything. The name is then looked up as if there were no file.
            try {
                const auto fromFile = parseDelayList(content.str());
                if (const auto found = fromFile.find(name); found != fromFile.end()) {
                    return found->second;
                }
            } catch (const std::invalid_argument &error) {
                logLine(LogLevel::Warning, std::string("STANDIN_DELAYS_FILE ignored: ") + error.what());
            }
        }
    }
    if (const auto found = delays.find(name); found != delays.end()) {
        return found->second;
    }
    return defaultDelay;
}

Behaviour behaviourFromEnvironment()
{
    Behaviour behaviour;
    if (const auto text = environment("STANDIN_DELAYS")) {
        try {
            behaviour.delays = parseDelayList(*text);
        } catch (const std::invalid_argument &error) {
            // Rethrown because parseDelayList does not know where its text came from, and the
            // error has to name the variable.
            throw std::invalid_argument(std::string("STANDIN_DELAYS: ") + error.what());
        }
    }
    if (const auto file = environment("STANDIN_DELAYS_FILE")) {
        behaviour.delaysFile = trim(*file);
    }
    // Checked for presence first, since a fallback of 0 would mean "does not answer" instead of
    // "measure it". When this variable is set, STANDIN_DELAY_PROBE is not looked at, not even for
    // validity.
    if (environment("STANDIN_DEFAULT_DELAY")) {
        behaviour.defaultDelay = static_cast<int>(integerVariable("STANDIN_DEFAULT_DELAY", 0, 3600000, 0));
    } else if (const auto probe = environment("STANDIN_DELAY_PROBE")) {
        if (trim(*probe) == "off") {
            behaviour.defaultDelay = 50;
        } else if (trim(*probe) != "tcp") {
            throw std::invalid_argument("STANDIN_DELAY_PROBE: expected \"tcp\" or \"off\", got \"" + *probe + "\"");
        }
    }
    behaviour.readyDelay = std::chrono::milliseconds(integerVariable("STANDIN_READY_DELAY_MS", 0, 3600000, 0));
    behaviour.selectDelay = std::chrono::milliseconds(integerVariable("STANDIN_SELECT_DELAY_MS", 0, 600000, 0));
    if (const auto bind = environment("STANDIN_BIND_ERROR")) {
        behaviour.bindError = trim(*bind);
    }
    if (const auto tun = environment("STANDIN_TUN_ERROR")) {
        behaviour.tunError = trim(*tun);
    }
    behaviour.streamLimitLines = static_cast<int>(integerVariable("STANDIN_STREAM_LIMIT_LINES", 0, 10000, 0));
    behaviour.streamLimitRepeat
        = std::chrono::milliseconds(integerVariable("STANDIN_STREAM_LIMIT_REPEAT_MS", 0, 3600000, 0));
    // exitAfter stays empty when the variable is unset, because 0 is a real request of its own.
    if (environment("STANDIN_EXIT_AFTER_MS")) {
        behaviour.exitAfter = std::chrono::milliseconds(integerVariable("STANDIN_EXIT_AFTER_MS", 0, 86400000, 0));
    }
    if (const auto message = environment("STANDIN_EXIT_MESSAGE")) {
        behaviour.exitMessage = trim(*message);
    }
    // The range starts at 1, so a requested exit cannot report success.
    behaviour.exitCode = static_cast<int>(integerVariable("STANDIN_EXIT_CODE", 1, 255, 1));
    if (const auto refused = environment("STANDIN_REFUSE_PROXIES")) {
        for (const std::string &name : split(*refused, ',')) {
            if (!trim(name).empty()) {
                behaviour.refusedProxies.insert(trim(name));
            }
        }
    }
    if (const auto version = environment("STANDIN_VERSION")) {
        behaviour.version = trim(*version);
    }
    return behaviour;
}

} // namespace vesk::standin
