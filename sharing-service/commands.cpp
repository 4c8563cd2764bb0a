/*
 * Turns a command line into the text and exit code to hand back. install and remove go through
 * elevate(), status and configure reach the running service through exchange(), and the admin
 * commands act on the service directly. Nothing is printed here: the outcome travels back as a
 * CommandOutput built by failure(), result() or done().
 */
#include "sharing-service/commands.h"

#include "sharing-service/pipe_protocol.h"
#include "sharing-service/platform.h"
#include "sharing-service/records.h"

#include <iterator>

namespace vesk::sharing {

namespace {

CommandOutput failure(const std::string &message)
{
    return { compactJson(Json { { "error", message } }) + "\n", 1 };
}

CommandOutput result(const Json &value)
{
    return { compactJson(value) + "\n", 0 };
}

// A Status holding a value is an error, so an empty one means success and gives no text with exit
// code 0.
CommandOutput done(const Status &status)
{
    return status ? failure(status->message) : CommandOutput {};
}

CommandOutput status()
{
    auto installed = serviceInstalled();
    if (!installed) {
        return failure(installed.error().message);
    }
    // Without an installed service there is nothing to dial, so a default Snapshot is the answer
    // and not an error.
    if (!*installed) {
        return result(Snapshot {}.toJson());
    }
    auto snapshot = exchange(dialService, "status", std::nullopt);
    return snapshot ? result(snapshot->toJson()) : failure(snapshot.error().message);
}

CommandOutput configure(std::istream &input)
{
    std::string text;
    char buffer[4096];
    while (text.size() < kMaxRequestBytes) {
        // The smaller of the two sizes keeps text from growing past kMaxRequestBytes. At the end
        // of input read() fails, yet gcount() still reports the last partial block; the next round
        // then counts 0 and leaves the loop.
        input.read(buffer, static_cast<std::streamsize>(std::min(sizeof buffer, kMaxRequestBytes - text.size())));
        const auto count = static_cast<std::size_t>(input.gcount());
        if (count == 0) {
            break;
        }
        text.append(buffer, count);
    }
    Json value;
    if (parseFirstValue(text, value) != ParseState::Complete) {
        return failure("invalid sharing settings");
    }
    auto settings = settingsFromJson(value, KeyPolicy::Strict);
    if (!settings) {
        return failure("invalid sharing settings");
    }
    if (auto invalid = settings->validate()) {
        return failure(invalid->message);
    }
    auto snapshot = exchange(dialService, "configure", *settings);
    return snapshot ? result(snapshot->toJson()) : failure(snapshot.error().message);
}

} // namespace

CommandOutput runCommand(const std::vector<std::string> &arguments, std::istream &input)
{
    if (arguments.empty()) {
        return failure("command required");
    }
    const std::string &command = arguments.front();
    if (command == "install" || command == "remove") {
        const auto outcome = elevate(command);
        // Success prints {"ok":true} here, while the admin commands stay silent on success.
        return outcome ? failure(outcome->message) : result(Json { { "ok", true } });
    }
    if (command == "status") {
        return status();
    }
    if (command == "configure") {
        return configure(input);
    }
    if (command == "admin-install") {
        if (arguments.size() != 2) {
            return failure("owner required");
        }
        return done(installService(arguments[1]));
    }
    static const char *const kControls[][2] = { { "admin-remove", "remove" }, { "admin-start", "start" },
        { "admin-stop", "stop" }, { "admin-start-owned", "start-owned" }, { "admin-stop-owned", "stop-owned" },
        { "admin-remove-owned", "remove-owned" } };
    for (const auto &control : kControls) {
        if (command == control[0]) {
            return done(controlService(control[1]));
        }
    }
    return failure("unknown command");
}

} // namespace vesk::sharing
