#pragma once

#include "sharing-service/result.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A tunnel core child: started with its input on standard input (closed after it), output thrown away, no window,
// and an environment without proxy variables. Any thread.
namespace vesk::sharing {

class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    virtual std::uint32_t pid() const = 0;
    // Kills the process unless it has already been reaped; later calls do nothing harmful.
    virtual void kill() = 0;
    // Waits up to `timeout` for the exit; true once it has exited and been reaped.
    virtual bool waitFor(std::chrono::milliseconds timeout) = 0;
    virtual bool exited() = 0;

    static Result<std::unique_ptr<ChildProcess>> start(
        const std::string &program, const std::vector<std::string> &arguments, std::string input);
};

// The environment entries ("NAME=VALUE") whose name (the part before "=") does not contain "proxy" in any case.
std::vector<std::string> withoutProxyVariables(const std::vector<std::string> &environment);

} // namespace vesk::sharing
