/*
 * Keeps the launch-at-sign-in configuration as one process-wide value, replaced whole by each
 * configure call.
 */
#include "client/ui/window/launch_at_startup.h"

namespace vesk {

namespace {

std::optional<LaunchAtStartupConfiguration> &stored()
{
    static std::optional<LaunchAtStartupConfiguration> configuration;
    return configuration;
}

} // namespace

QString startupExecutablePath(const QString &executablePath)
{
    // The quotes keep a path with spaces together as one word of the command.
    return QLatin1Char('"') + executablePath + QLatin1Char('"');
}

void configureLaunchAtStartup(LaunchAtStartupConfiguration configuration)
{
    stored() = std::move(configuration);
}

std::optional<LaunchAtStartupConfiguration> launchAtStartupConfiguration()
{
    return stored();
}

} // namespace vesk
