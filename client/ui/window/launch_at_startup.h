#pragma once

#include <QString>

#include <optional>

namespace vesk {

// The command that launch at sign-in runs: the executable path wrapped in double quotes.
QString startupExecutablePath(const QString &executablePath);

// What the launch-at-sign-in facility is prepared with: the value name and the command. Preparing it
// registers nothing; the settings switch it on and off.
struct LaunchAtStartupConfiguration {
    QString name;
    QString command;
    // The executable itself, unquoted (the form earlier versions wrote, which the settings repair).
    QString executablePath {};

    bool operator==(const LaunchAtStartupConfiguration &) const = default;
};

// Prepares the facility (the window set-up does this once per set-up). Event-loop thread only.
void configureLaunchAtStartup(LaunchAtStartupConfiguration configuration);
// The configuration prepared last, none before.
std::optional<LaunchAtStartupConfiguration> launchAtStartupConfiguration();

} // namespace vesk
