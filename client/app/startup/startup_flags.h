#pragma once

#include <QStringList>

namespace vesk {

// The command-line flags the app reads; each is looked up by exact match anywhere in the arguments.
struct StartupFlags {
    bool updated = false;
    bool resumeLegacyConnection = false;
    bool connectAfterElevation = false;

    static StartupFlags fromArguments(const QStringList &arguments)
    {
        StartupFlags flags;
        flags.updated = arguments.contains(QStringLiteral("--updated"));
        flags.resumeLegacyConnection = arguments.contains(QStringLiteral("--resume-legacy-connection"));
        flags.connectAfterElevation = arguments.contains(QStringLiteral("--connect-after-elevation"));
        return flags;
    }
};

} // namespace vesk
