// The runner's executable on Linux. Loading Qt and running its libraries' start-up code takes tens of milliseconds
// before any code of the runner could act, and a logout or `kill` in that time would end the process by the
// signal's default action. This program needs nothing but the C library: it holds SIGTERM, SIGINT and SIGHUP
// (blocked) from its first instruction and then loads the runner itself, data/runner.so beside it, which handles
// them from there on.
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

void holdTerminationSignals(int, char **, char **)
{
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGHUP);
    sigprocmask(SIG_BLOCK, &held, nullptr);
}

} // namespace

// N.B. The executable's pre-initialisers run right after the C library is set up, before any constructor and
// before main: the earliest moment a program's own code can run.
__attribute__((section(".preinit_array"), used)) void (*const kHoldEarly)(int, char **, char **)
    = holdTerminationSignals;

int main(int argc, char **argv)
{
    holdTerminationSignals(argc, argv, nullptr);

    // Only the C library, so that the loader has nothing else to map before the first line runs.
    static const char kLibrary[] = "data/runner.so";
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - sizeof kLibrary);
    if (length <= 0) {
        fprintf(stderr, "vesk: cannot find its own program: %s\n", strerror(errno));
        return 1;
    }
    path[length] = '\0';
    char *slash = strrchr(path, '/');
    if (!slash) {
        fprintf(stderr, "vesk: cannot find its own folder\n");
        return 1;
    }
    memcpy(slash + 1, kLibrary, sizeof kLibrary);
    void *runner = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!runner) {
        fprintf(stderr, "vesk: %s\n", dlerror());
        return 1;
    }
    using Entry = int (*)(int, char **);
    const auto entry = reinterpret_cast<Entry>(dlsym(runner, "vesk_runner_main"));
    if (!entry) {
        fprintf(stderr, "vesk: %s\n", dlerror());
        return 1;
    }
    return entry(argc, argv);
}
