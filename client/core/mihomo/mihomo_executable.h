#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace vesk {

// The environment variable that points the app at another core executable (tests, local runs).
inline constexpr const char *kMihomoPathVariable = "QUORVEL_MIHOMO_PATH";

// File name of the core program on this system: "mihomo.exe" on Windows, "mihomo" elsewhere.
QString mihomoExecutableName();

// Where the core executable is looked for.
struct MihomoExecutableSearch {
    QString programFolder; // folder of the running program
    QString workingFolder; // current folder
    QString environmentPath; // value of kMihomoPathVariable, empty when unset
    // With administrator rights only the copies beside the installed program count: a core from elsewhere
    // would run elevated and be exempt from the kill switch.
    bool administrator = false;

    // The running process's values.
    static MihomoExecutableSearch current();
};

// The candidates in lookup order: the environment variable (trimmed), the program beside the running one,
// the copy among the app's assets ("data/assets/mihomo" beside the running program), and "assets/mihomo"
// below the current folder. With administrator rights the first and the last are left out.
QStringList mihomoExecutableCandidates(const MihomoExecutableSearch &search);

// The first candidate that exists as a file, or none. Synchronous; any thread.
std::optional<QString> resolveMihomoExecutable(
    const MihomoExecutableSearch &search = MihomoExecutableSearch::current());

} // namespace vesk
