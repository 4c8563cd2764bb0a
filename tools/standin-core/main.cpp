// standin-core: our own small stand-in for the outside proxy core, for tests and local runs only; it is never
// shipped as the product's core. It takes the core's command line (-d DIR -f FILE), reads the JSON configuration,
// prints the core's readiness and error lines, serves the REST controller and relays HTTP CONNECT, plain HTTP
// proxy requests and SOCKS5 CONNECT directly to their destination while counting bytes per outbound.
// Behaviours that tests need are chosen by STANDIN_* environment variables: see behaviour.h and README.md.

#include "tools/standin-core/behaviour.h"
#include "tools/standin-core/core.h"
#include "tools/standin-core/log.h"
#include "tools/standin-core/termination.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using vesk::standin::LogLevel;
using vesk::standin::logLineToStderr;

vesk::standin::Options parseOptions(int argc, char **argv)
{
    std::optional<fs::path> home;
    std::optional<fs::path> file;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-d" || argument == "-f") {
            if (i + 1 >= argc || std::string(argv[i + 1]).empty()) {
                throw std::invalid_argument("flag needs an argument: " + argument);
            }
            (argument == "-d" ? home : file) = fs::path(argv[++i]);
        } else if (!argument.empty() && argument.front() == '-') {
            throw std::invalid_argument("flag provided but not defined: " + argument);
        } else {
            throw std::invalid_argument("unexpected argument: " + argument);
        }
    }
    vesk::standin::Options options;
    options.homeDir = fs::absolute(home.value_or(file ? fs::absolute(*file).parent_path() : fs::current_path()));
    options.configFile = fs::absolute(file.value_or(options.homeDir / "config.yaml"));
    fs::create_directories(options.homeDir);
    return options;
}

} // namespace

int main(int argc, char **argv)
{
    vesk::standin::prepareStopRequests();
#ifdef _WIN32
    // Lines end in a bare line feed, as the core's do.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif

    vesk::standin::Options options;
    vesk::standin::Behaviour behaviour;
    try {
        options = parseOptions(argc, argv);
        behaviour = vesk::standin::behaviourFromEnvironment();
    } catch (const std::exception &error) {
        logLineToStderr(LogLevel::Fatal, error.what());
        return 1;
    }
    try {
        int code = 0;
        {
            vesk::standin::Core core(std::move(options), std::move(behaviour));
            code = core.run();
        }
        vesk::standin::stopRequestHandled();
        return code;
    } catch (const std::exception &error) {
        vesk::standin::logLine(LogLevel::Fatal, std::string("stand-in core failed: ") + error.what());
        return 1;
    }
}
