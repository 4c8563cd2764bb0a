/*
 * Runs the service when the first argument is "run-service"; otherwise executes one command and
 * turns its result into output and an exit code.
 */
#include "sharing-service/commands.h"
#include "sharing-service/platform.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cstdio>
#include <iostream>

int main(int argc, char **argv)
{
#ifdef _WIN32
    // The output protocol ends each value with a bare line feed.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    // Skips the program name; with argc 0 the range stays empty.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!arguments.empty() && arguments.front() == "run-service") {
        return vesk::sharing::runService();
    }
    const auto output = vesk::sharing::runCommand(arguments, std::cin);
    if (output.text) {
        // Written by length, so zero bytes inside the text survive.
        std::fwrite(output.text->data(), 1, output.text->size(), stdout);
        std::fflush(stdout);
    }
    return output.exitCode;
}
