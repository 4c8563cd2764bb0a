#pragma once

#include <QString>
#include <QStringList>

namespace vesk {

// The command-line flags the app reads; each is looked up by exact match anywhere in the arguments.
struct StartupFlags {
    bool updated = false;
    bool resumeLegacyConnection = false;
    bool connectAfterElevation = false;
    // "--update-failed": the installer could not install an update and started this version again. The
    // argument after it, unless it is another flag, is the installer's log.
    bool updateFailed = false;
    QString updateLog;

    static StartupFlags fromArguments(const QStringList &arguments)
    {
        StartupFlags flags;
        flags.updated = arguments.contains(QStringLiteral("--updated"));
        flags.resumeLegacyConnection = arguments.contains(QStringLiteral("--resume-legacy-connection"));
        flags.connectAfterElevation = arguments.contains(QStringLiteral("--connect-after-elevation"));
        const qsizetype failed = arguments.indexOf(QStringLiteral("--update-failed"));
        flags.updateFailed = failed >= 0;
        if (flags.updateFailed && failed + 1 < arguments.size()
            && !arguments[failed + 1].startsWith(QStringLiteral("--"))) {
            flags.updateLog = arguments[failed + 1];
        }
        return flags;
    }
};

} // namespace vesk
