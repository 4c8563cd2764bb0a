/*
 * Turns launch at sign-in on and off in up to two places: the current user's registry values,
 * through StartupEntry, and a desktop file when an autostart folder is given. The service's
 * coroutines get a facility from their source, and that does the work synchronously; none of them
 * suspends. The registry step runs first in both directions, so a registry failure leaves the
 * desktop file as it was. Registry and file-writing errors become AppException on the way out.
 */
#include "client/features/settings/state/launch_at_sign_in.h"
#include "client/shared/whole_file_qt.h"

#include "client/core/errors/app_exception.h"
#include "client/features/settings/sign_in/startup_entry.h"
#include "client/platform/system_proxy.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace vesk {

namespace {

settings::StartupEntry entryOf(
    const std::shared_ptr<platform::Registry> &registry, const LaunchAtStartupConfiguration &configuration)
{
    return settings::StartupEntry(registry, configuration.name.toStdString(), configuration.command.toStdString());
}

// Runs a registry step, turning its failure into an error with the system's text.
template<typename Step> auto guarded(Step step) -> decltype(step())
{
    // The return type is that of `step`, so one wrapper serves steps yielding a bool, an optional
    // or nothing. Other exception types pass through unchanged.
    try {
        return step();
    } catch (const platform::RegistryError &error) {
        throw AppException(QString::fromStdString(error.what()));
    }
}

// The executable as one argument of a desktop file's Exec key: quoted, with the characters that quoting
// leaves special escaped, field codes doubled, and the key's own backslash escape on top.
QString execArgument(const QString &path)
{
    // Control characters are refused before any text is built: a line feed, for instance, would
    // end the Exec line and start another key.
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
            throw AppException(QStringLiteral("The executable path cannot be written to a desktop entry"));
        }
    }
    QString quoted = QStringLiteral("\"");
    for (const QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        quoted += c;
    }
    quoted += QLatin1Char('"');
    // `%` starts a field code in Exec, so `50%` is written `50%%`.
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // Runs last so that it also doubles the backslashes added above: `a$b` became `a\$b` in the
    // loop and ends as `a\\$b`, while one backslash in the path ends as four.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return quoted;
}

} // namespace

LaunchAtSignInFacility::LaunchAtSignInFacility(
    std::shared_ptr<platform::Registry> registry, LaunchAtStartupConfiguration configuration, QString autostartFolder)
    : m_registry(std::move(registry))
    , m_configuration(std::move(configuration))
    , m_autostartFolder(std::move(autostartFolder))
{ }

QString LaunchAtSignInFacility::desktopFile() const
{
    if (m_autostartFolder.isEmpty()) {
        return {};
    }
    // The name is lowercased, so `Vesk` gives `vesk.desktop`; the same path serves reading,
    // writing and removing.
    return QDir(m_autostartFolder).filePath(m_configuration.name.toLower() + QStringLiteral(".desktop"));
}

QString LaunchAtSignInFacility::desktopEntryText() const
{
    // The two-argument `arg` fills both places in one pass, so a `%2` inside the name is not taken
    // for a placeholder.
    return QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\nTerminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(m_configuration.name, execArgument(m_configuration.executablePath));
}

bool LaunchAtSignInFacility::desktopEntryEnabled() const
{
    QFile file(desktopFile());
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QString expectedExec = execArgument(m_configuration.executablePath);
    bool inEntry = false;
    bool execMatches = false;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (QString line : lines) {
        line = line.trimmed();
        // Keys count only inside the [Desktop Entry] group; another group's Exec, such as that of
        // a desktop action, must not decide the answer.
        if (line.startsWith(QLatin1Char('['))) {
            inEntry = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        // The first `=` separates key and value, so a path containing `=` stays whole.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!inEntry || equals < 0) {
            continue;
        }
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        // A switch-off ends the search at once, whatever Exec says before or after it.
        if (key == QStringLiteral("Hidden") && value == QStringLiteral("true")) {
            return false;
        }
        if (key == QStringLiteral("X-GNOME-Autostart-enabled") && value == QStringLiteral("false")) {
            return false;
        }
        if (key == QStringLiteral("Exec")) {
            // Assigned, not accumulated: with repeated Exec lines the last one decides. The
            // comparison is against the escaped text, the same form that desktopEntryText writes,
            // so an entry naming another path reads as not enabled.
            execMatches = value == expectedExec;
        }
    }
    return execMatches;
}

bool LaunchAtSignInFacility::isEnabled() const
{
    const bool registered = guarded([&] { return entryOf(m_registry, m_configuration).isEnabled(); });
    return registered && (m_autostartFolder.isEmpty() || desktopEntryEnabled());
}

bool LaunchAtSignInFacility::enable() const
{
    guarded([&] { entryOf(m_registry, m_configuration).enable(); });
    if (m_autostartFolder.isEmpty()) {
        return true;
    }
    // Built before the folder and file are touched, so a path that execArgument refuses creates
    // neither.
    const QString text = desktopEntryText();
    if (!QDir().mkpath(m_autostartFolder)) {
        throw AppException(QStringLiteral("Cannot create the autostart folder ") + m_autostartFolder);
    }
    try {
        writeWholeFile(desktopFile(), text.toUtf8(), FileAccess::standard);
    } catch (const WholeFileError &error) {
        throw AppException(QStringLiteral("Cannot write the autostart entry: ") + wholeFileReason(error));
    }
    return true;
}

bool LaunchAtSignInFacility::disable() const
{
    guarded([&] { entryOf(m_registry, m_configuration).disable(); });
    // QFile::remove answers false for a missing file, so existence is checked first; an entry
    // already gone is a success.
    if (!m_autostartFolder.isEmpty() && QFile::exists(desktopFile()) && !QFile::remove(desktopFile())) {
        throw AppException(QStringLiteral("Cannot remove the autostart entry ") + desktopFile());
    }
    return true;
}

std::optional<QString> LaunchAtSignInFacility::runValue() const
{
    const auto value = guarded([&] { return entryOf(m_registry, m_configuration).runValue(); });
    return value ? std::optional<QString>(QString::fromStdString(*value)) : std::nullopt;
}

std::optional<platform::RegistryBytes> LaunchAtSignInFacility::approval() const
{
    return guarded([&] { return entryOf(m_registry, m_configuration).approval(); });
}

PluginStartupRegistrationService::PluginStartupRegistrationService(FacilitySource facility)
    : m_facility(std::move(facility))
{ }

QCoro::Task<bool> PluginStartupRegistrationService::isEnabled()
{
    const LaunchAtSignInFacility facility = m_facility();
    // Outside the try block: a failure to read the state reaches the caller, whereas a failed
    // repair below is reported as not enabled.
    if (facility.isEnabled()) {
        co_return true;
    }
    // Only the exact unquoted path of this executable, not switched off by the user, is rewritten; any
    // other value belongs to someone else and is left alone.
    try {
        const std::optional<QString> run = facility.runValue();
        const std::optional<platform::RegistryBytes> approval = facility.approval();
        const std::optional<std::string> runText = run ? std::optional<std::string>(run->toStdString()) : std::nullopt;
        if (!settings::canRepairLegacyStartupEntry(
                runText, facility.configuration().executablePath.toStdString(), approval)) {
            co_return false;
        }
        // Read back after the rewrite, so the answer rests on what is stored and not on the write
        // having returned.
        co_return facility.enable() && facility.isEnabled();
    } catch (const std::exception &) {
        co_return false;
    }
}

QCoro::Task<bool> PluginStartupRegistrationService::enable()
{
    co_return m_facility().enable();
}

QCoro::Task<bool> PluginStartupRegistrationService::disable()
{
    co_return m_facility().disable();
}

QString platformAutostartFolder()
{
#ifdef _WIN32
    return {};
#else
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
#endif
}

LaunchAtSignInFacility platformLaunchAtSignInFacility()
{
    const std::optional<LaunchAtStartupConfiguration> configuration = launchAtStartupConfiguration();
    // An empty path is refused too, since Exec and the comparison with an older entry both depend
    // on it.
    if (!configuration || configuration->executablePath.isEmpty()) {
        throw StateError(QStringLiteral("Launch at sign-in is not set up"));
    }
    return LaunchAtSignInFacility(createPlatformRegistry(), *configuration, platformAutostartFolder());
}

} // namespace vesk
