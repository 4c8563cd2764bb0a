/*
 * Forks and executes a program with its three standard streams on pipes, then returns what it
 * wrote and how it ended. One thread feeds the input, a second drains standard error and the
 * caller drains standard output, so neither side stalls on a full pipe. The child is reaped only
 * after both outputs reach their end.
 */
#pragma once

// Runs a program with arguments, extra environment and standard input, and collects its output (Linux tests).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace vesk::sharing::testing {

struct ProgramRun {
    std::string out;
    std::string err;
    // Stays -1 when a pipe or the fork setup never got as far as an exit status, and also when a
    // signal ended the program.
    int exitCode = -1;
};

// `asUser`: run as that user id (for access tests); -1 keeps the current user.
inline ProgramRun runProgram(const std::string &program, const std::vector<std::string> &arguments,
    const std::string &input = {}, int asUser = -1)
{
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // An inherited in[1] would keep the program's own input open, so it would never read end
        // of file.
        for (int fd : { in[0], in[1], out[0], out[1], err[0], err[1] }) {
            ::close(fd);
        }
        // The group goes first: after setuid to an ordinary user the process may no longer change
        // its group. Status 126 marks a failed switch, 127 a failed execv.
        if (asUser >= 0 && (::setgid(static_cast<gid_t>(asUser)) != 0 || ::setuid(static_cast<uid_t>(asUser)) != 0)) {
            ::_exit(126);
        }
        std::vector<char *> argv { const_cast<char *>(program.c_str()) };
        for (const auto &argument : arguments) {
            argv.push_back(const_cast<char *>(argument.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    std::thread writer([fd = in[1], input] {
        std::size_t done = 0;
        while (done < input.size()) {
            const auto count = ::write(fd, input.data() + done, input.size() - done);
            if (count <= 0) {
                break;
            }
            done += static_cast<std::size_t>(count);
        }
        ::close(fd);
    });
    auto drain = [](int fd, std::string &target) {
        char buffer[4096];
        ssize_t count;
        while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
            target.append(buffer, static_cast<std::size_t>(count));
        }
        ::close(fd);
    };
    ProgramRun run;
    std::thread errors([&] { drain(err[0], run.err); });
    drain(out[0], run.out);
    errors.join();
    writer.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace vesk::sharing::testing
