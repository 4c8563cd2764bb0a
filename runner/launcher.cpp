// The runner's executable on Linux. Loading Qt and running its libraries' start-up code takes tens of milliseconds
// before any code of the runner could act, and a logout or `kill` in that time would end the process by the
// signal's default action. This program needs nothing but the C library: it holds SIGTERM, SIGINT and SIGHUP
// (blocked) from its first instruction and then loads the runner itself, data/runner.so beside it, which handles
// them from there on.
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGHUP);
    sigprocmask(SIG_BLOCK, &held, nullptr);

    char executable[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0) {
        std::fprintf(stderr, "vesk: cannot find its own program: %s\n", std::strerror(errno));
        return 1;
    }
    executable[length] = '\0';
    std::string folder(executable);
    folder.resize(folder.rfind('/') + 1);
    const std::string library = folder + "data/runner.so";
    void *runner = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!runner) {
        std::fprintf(stderr, "vesk: %s\n", dlerror());
        return 1;
    }
    using Entry = int (*)(int, char **);
    const auto entry = reinterpret_cast<Entry>(dlsym(runner, "vesk_runner_main"));
    if (!entry) {
        std::fprintf(stderr, "vesk: %s\n", dlerror());
        return 1;
    }
    return entry(argc, argv);
}
