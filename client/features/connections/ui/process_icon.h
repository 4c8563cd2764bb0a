#pragma once

#include "client/core/state/notifier.h"
#include "client/core/state/provider.h"
#include "client/features/connections/connection.h"
#include "client/features/process_rules/scanner/process_scanner.h"

#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace vesk {

// A process name as the installed-application lookup keys it: trimmed and lower-cased, then a trailing ".exe"
// dropped (a name shorter than four characters stays as it is).
QString normalizeProcessName(const QString &name);

// The installed applications by executable-path key and by process-name key; where two give the same key
// the later one wins.
class InstalledAppLookup {
public:
    InstalledAppLookup() = default;
    explicit InstalledAppLookup(const std::vector<InstalledApp> &apps);
    // The application of the connection's executable path when the path is known and installed, else the one
    // of its process name, else none.
    std::optional<InstalledApp> find(const Connection &connection) const;

private:
    std::map<QString, InstalledApp> m_byPath;
    std::map<QString, InstalledApp> m_byName;
};

// Where the connections table finds the icon file of a connection's process: the icon the connections
// service filled in, else the icon of the installed application found for the connection, else none (the
// neutral application glyph). The provider's source follows the installed applications (empty while they
// load or when they cannot be read) and emits changed() when they arrive. GUI thread only.
class ProcessIconSource : public Notifier {
    Q_OBJECT
public:
    using Notifier::Notifier;
    virtual QString iconFileFor(const Connection &connection) const;
    void setInstalledApps(const std::vector<InstalledApp> &apps);

private:
    InstalledAppLookup m_lookup;
};

extern const Provider<ProcessIconSource> processIconSourceProvider;

} // namespace vesk
