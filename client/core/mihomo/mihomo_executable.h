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
    // With administrator rights the core runs with them too: as root the program the variable names is taken
    // only when nobody but root can change it (mihomoProgramRefusal); elevated on Windows the variable is not
    // read. Either way the copy below the current folder is left out.
    bool administrator = false;

    // The running process's values.
    static MihomoExecutableSearch current();
};

// The candidates in lookup order: the environment variable (trimmed; not when elevated on Windows), the program
// beside the running one, the copy among the app's assets ("data/assets/mihomo" beside the running program), and
// "assets/mihomo" below the current folder (not with administrator rights).
QStringList mihomoExecutableCandidates(const MihomoExecutableSearch &search);

// Why a program may not run with administrator rights, in the active language; none when the file and every
// folder above it belong to the administrator (root) and no group or other user may write to them, a folder
// with the sticky bit (as /tmp) excepted. Windows leaves this to the installer's folder rights and answers none.
std::optional<QString> mihomoProgramRefusal(const QString &path);

// The first candidate that exists as a file, or none. With administrator rights an existing program named by
// the variable that mihomoProgramRefusal refuses fails the lookup with MihomoUnavailableException carrying
// that reason (the copy beside the program is not taken instead: the user asked for that program).
// Synchronous; any thread.
std::optional<QString> resolveMihomoExecutable(
    const MihomoExecutableSearch &search = MihomoExecutableSearch::current());

} // namespace vesk
