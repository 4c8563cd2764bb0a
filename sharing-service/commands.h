#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

// The command line of vesk-sharing-service. Success with a result: the result as one compact JSON value and a line
// feed, exit code 0; success without a result: no output, exit code 0; failure: {"error": text} and a line feed,
// exit code 1. Nothing goes to standard error.
//
//   install                 elevate and install for the current user (or start it when installed for this user)
//   remove                  elevate and stop and delete this installation's service
//   status                  the service's snapshot; the empty snapshot when no service exists
//   configure               a settings value on standard input, validated and sent to the service; its snapshot
//   run-service             run as the service (started by the service manager)
//   admin-install <owner>   install for that owner (administrator)
//   admin-remove | admin-start | admin-stop [-owned variants]   control the service (administrator)
namespace vesk::sharing {

struct CommandOutput {
    std::optional<std::string> text; // what goes to standard output, line feed included
    int exitCode = 0;
};

// Runs one command; `arguments` are the program's arguments after its own name. run-service is not handled here.
CommandOutput runCommand(const std::vector<std::string> &arguments, std::istream &input);

} // namespace vesk::sharing
