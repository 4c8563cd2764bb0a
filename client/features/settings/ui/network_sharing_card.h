#pragma once

#include "client/features/settings/ui/setting_rows.h"

#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;

namespace vesk {

class ProviderContainer;

namespace network_sharing {
class NetworkSharingService;
}

// The "Local network sharing" card of the settings page ("settings-section-sharing"): the sharing switch, the
// service-mode switch, LAN access with its subnet editor, the adapter in use and the status line. Follows
// networkSharingProvider; the subnet editor is filled once, when loading has finished. GUI thread.
class NetworkSharingSettings : public SettingSection {
    Q_OBJECT
public:
    explicit NetworkSharingSettings(ProviderContainer &container, QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;

private:
    void sync();
    // Runs a sharing operation from this card and follows the state again afterwards.
    QCoro::Task<> act(std::function<QCoro::Task<>()> action);

    std::shared_ptr<network_sharing::NetworkSharingService> m_sharing;
    SettingSwitch *m_enabled;
    SettingRow *m_serviceRow;
    SettingSwitch *m_service;
    SettingSwitch *m_lan;
    QLabel *m_lanLabel;
    QLabel *m_lanNote;
    QLineEdit *m_editor;
    QPushButton *m_save;
    QLabel *m_interface;
    QLabel *m_error;
    bool m_seeded = false;
};

} // namespace vesk
