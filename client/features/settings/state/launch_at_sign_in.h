#pragma once

#include "client/core/state/provider_container.h"
#include "client/platform/registry.h"
#include "client/ui/window/launch_at_startup.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace vesk {

// Starting the app when the user signs in. Event-loop thread; each operation reads or writes the system's
// entry afresh and keeps no state. Failures arrive as AppException with the system's error text.
class StartupRegistrationService {
public:
    virtual ~StartupRegistrationService() = default;
    virtual QCoro::Task<bool> isEnabled() = 0;
    virtual QCoro::Task<bool> enable() = 0;
    virtual QCoro::Task<bool> disable() = 0;
};

// The launch-at-sign-in facility: the Run and StartupApproved values of the current user in the registry (the
// registry emulation on systems without one) and, where the desktop follows the XDG autostart rules, the
// "<name>.desktop" file of `autostartFolder` too, so that the desktop really starts the app. There the entry
// counts as registered only while both agree; a desktop file that the user switched off ("Hidden=true" or
// "X-GNOME-Autostart-enabled=false") counts like an entry switched off in the system's startup settings.
class LaunchAtSignInFacility {
public:
    // `autostartFolder` empty: no desktop file (Windows).
    LaunchAtSignInFacility(std::shared_ptr<platform::Registry> registry, LaunchAtStartupConfiguration configuration,
        QString autostartFolder);

    bool isEnabled() const;
    bool enable() const;
    bool disable() const;

    std::optional<QString> runValue() const;
    std::optional<platform::RegistryBytes> approval() const;
    const LaunchAtStartupConfiguration &configuration() const { return m_configuration; }
    // The desktop file's path, empty without an autostart folder.
    QString desktopFile() const;
    // The desktop file's text for this configuration.
    QString desktopEntryText() const;

private:
    bool desktopEntryEnabled() const;

    std::shared_ptr<platform::Registry> m_registry;
    LaunchAtStartupConfiguration m_configuration;
    QString m_autostartFolder;
};

// The one implementation: the facility's enable and disable, and an isEnabled that also repairs the unquoted
// entry earlier versions wrote. The facility is made for each call from what `facility` yields (the window
// set-up configures it once the app runs); a failure to make it fails the call.
class PluginStartupRegistrationService final : public StartupRegistrationService {
public:
    using FacilitySource = std::function<LaunchAtSignInFacility()>;
    explicit PluginStartupRegistrationService(FacilitySource facility);

    QCoro::Task<bool> isEnabled() override;
    QCoro::Task<bool> enable() override;
    QCoro::Task<bool> disable() override;

private:
    FacilitySource m_facility;
};

// The facility over the platform's registry and the configuration of the window set-up; StateError while the
// window set-up has not configured it.
LaunchAtSignInFacility platformLaunchAtSignInFacility();
// "autostart" in the user's configuration folder on systems with XDG autostart, else empty.
QString platformAutostartFolder();

inline const Provider<StartupRegistrationService> startupRegistrationServiceProvider { "startupRegistrationService",
    [](ProviderContainer &) -> std::shared_ptr<StartupRegistrationService> {
        return std::make_shared<PluginStartupRegistrationService>(platformLaunchAtSignInFacility);
    } };

} // namespace vesk
