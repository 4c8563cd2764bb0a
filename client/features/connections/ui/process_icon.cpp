/*
 * Finds the icon file for a connection's process. normalizeProcessName and executablePathKey turn
 * names and paths into keys, InstalledAppLookup searches by them, and ProcessIconSource asks it
 * when the connection brings no icon of its own. The provider at the end creates the source,
 * starts a first read of the installed applications, and repeats the read whenever their state
 * reports a change.
 */
#include "client/features/connections/ui/process_icon.h"

#include "client/core/state/provider_container.h"
#include "client/features/process_rules/state/process_rules_providers.h"

#include <QPointer>

#include <QCoro/QCoroTask>

#include <memory>

namespace vesk {

QString normalizeProcessName(const QString &name)
{
    QString key = processNameKey(name);
    // A key of ".exe" passes the size test and becomes empty, which the callers treat as no name.
    if (key.size() >= 4 && key.endsWith(QLatin1String(".exe"))) {
        key.chop(4);
    }
    return key;
}

InstalledAppLookup::InstalledAppLookup(const std::vector<InstalledApp> &apps)
{
    for (const InstalledApp &app : apps) {
        // An empty key names no program: ".exe" alone must not match a connection without a process name.
        if (const QString name = normalizeProcessName(app.processName); !name.isEmpty()) {
            m_byName.insert_or_assign(name, app);
        }
        if (const QString path = executablePathKey(app.executablePath); !path.isEmpty()) {
            m_byPath.insert_or_assign(path, app);
        }
    }
}

std::optional<InstalledApp> InstalledAppLookup::find(const Connection &connection) const
{
    if (!connection.processPath.isEmpty()) {
        // Both sides must go through executablePathKey to match; a path that is not found falls
        // through to the name.
        if (const auto found = m_byPath.find(executablePathKey(connection.processPath)); found != m_byPath.end()) {
            return found->second;
        }
    }
    if (const QString name = normalizeProcessName(connection.process); !name.isEmpty()) {
        if (const auto found = m_byName.find(name); found != m_byName.end()) {
            return found->second;
        }
    }
    return std::nullopt;
}

QString ProcessIconSource::iconFileFor(const Connection &connection) const
{
    if (!connection.iconPath.isEmpty()) {
        return connection.iconPath;
    }
    const std::optional<InstalledApp> app = m_lookup.find(connection);
    return app && app->iconPath ? *app->iconPath : QString();
}

void ProcessIconSource::setInstalledApps(const std::vector<InstalledApp> &apps)
{
    // The lookup is replaced before changed() goes out, so a listener that asks again at once gets
    // the new icons.
    m_lookup = InstalledAppLookup(apps);
    Q_EMIT changed();
}

namespace {

// Hands the installed applications to the source once they are read; a failed read leaves the list empty.
QCoro::Task<> loadInstalledApps(QPointer<ProcessIconSource> source, std::shared_ptr<InstalledAppsState> apps)
{
    std::vector<InstalledApp> list;
    try {
        auto reading = apps->apps();
        list = co_await std::move(reading);
    } catch (...) {
        list.clear();
    }
    // The source may have been destroyed while the read was suspended.
    if (source) {
        source->setInstalledApps(list);
    }
}

} // namespace

const Provider<ProcessIconSource> processIconSourceProvider { "processIconSource",
    [](ProviderContainer &container) {
        // deleteLater leaves the deletion to the event loop, so dropping the last reference inside
        // a signal handler does not destroy the object there.
        auto source = std::shared_ptr<ProcessIconSource>(
            new ProcessIconSource, [](ProcessIconSource *gone) { gone->deleteLater(); });
        std::shared_ptr<InstalledAppsState> apps;
        try {
            apps = container.read(installedAppsProvider);
        } catch (...) {
            return source; // no installed applications to look in: the connections' own icons only
        }
        QPointer<ProcessIconSource> target(source.get());
        // The connection stores this lambda inside the sender; a shared pointer here would make
        // the state keep itself alive.
        const std::weak_ptr<InstalledAppsState> weakApps = apps;
        QObject::connect(apps.get(), &Notifier::changed, source.get(), [target, weakApps] {
            if (std::shared_ptr<InstalledAppsState> current = weakApps.lock()) {
                loadInstalledApps(target, current);
            }
        });
        loadInstalledApps(target, apps);
        return source;
    } };

} // namespace vesk
