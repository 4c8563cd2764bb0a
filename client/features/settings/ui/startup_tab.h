#pragma once

#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace vesk {

class AppStorage;
class SettingRow;
class SettingSwitch;
class ProviderContainer;
class StartupRegistrationService;

// "Launch at startup" (row "settings-launch-at-startup-row", switch "settings-launch-at-startup") and
// "Startup behavior" ("settings-auto-connect", "settings-start-minimized"). Reads the system's entry when it is
// first shown (which also repairs an entry of earlier versions); until a read succeeds the launch switch shows
// the stored preference and cannot be used, and after a failed read the row offers a retry. GUI thread only.
class StartupTab : public QWidget {
    Q_OBJECT
public:
    explicit StartupTab(ProviderContainer &container, QWidget *parent = nullptr);

    std::optional<bool> registration() const { return m_registration; }
    bool readFailed() const { return m_readFailed; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    QCoro::Task<> readRegistration();
    QCoro::Task<> setRegistration(bool wanted);
    void refreshLaunchRow();

    std::shared_ptr<AppStorage> m_storage;
    std::shared_ptr<StartupRegistrationService> m_service;
    std::optional<bool> m_registration;
    bool m_readFailed = false;
    bool m_readStarted = false;
    SettingRow *m_launchRow;
    SettingSwitch *m_launchSwitch;
};

} // namespace vesk
