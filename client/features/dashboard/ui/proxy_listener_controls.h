#pragma once

#include "client/core/mihomo/listener/lan_proxy_address.h"
#include "client/core/mihomo/listener/proxy_listener_settings.h"
#include "client/features/dashboard/ui/dashboard_format.h"
#include "client/ui/components/desktop_dropdown.h"

#include <QWidget>

#include <QCoro/QCoroTask>

#include <vector>

class QLabel;

namespace vesk {
class OverflowTooltipText;
class ProviderContainer;
class SettingSwitch;
}

namespace vesk::dashboard {

class GlyphView;
class IconTextButton;

// The LAN drop-down's options for the shown address, the port and the listed addresses: "Disabled", the
// shown address as an unselectable "Unavailable" entry when it is set but not listed, then every listed
// address with its interface name.
std::vector<DesktopDropdownOption<QString>> lanProxyOptions(const QString &shownAddress, qint64 port,
    const std::vector<LanProxyAddress> &addresses, const QString &language);

// Where local applications reach the proxy and how traffic enters it: the local mixed address with a
// copy button, the LAN listener's drop-down with refresh and copy, the TUN and system-proxy switches, and
// the help line (plus a warning while the LAN listener is on). Reads the settings store and the listener,
// core and controller providers; every change goes through them. Picks one row, two columns or a stacked
// form from measured text widths. GUI thread only.
class ProxyListenerControls : public QWidget {
    Q_OBJECT
public:
    explicit ProxyListenerControls(ProviderContainer &container, QWidget *parent = nullptr);

    ListenerArrangement arrangement() const { return m_choice.arrangement; }
    bool modesInline() const { return m_choice.modesInline; }
    DesktopDropdown<QString> *lanDropdown() const { return m_dropdown; }
    SettingSwitch *tunSwitch() const { return m_tun; }
    SettingSwitch *systemProxySwitch() const { return m_systemProxy; }
    IconTextButton *refreshButton() const { return m_refresh; }
    IconTextButton *lanCopyButton() const { return m_lanCopy; }
    IconTextButton *localCopyButton() const { return m_localCopy; }
    bool isBusy() const { return m_busy; }

    // Picks the drop-down value as the user does.
    QCoro::Task<> chooseLan(QString value);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void rebuild();
    ListenerWidths measure() const;
    int fieldHeight() const;
    // Places every element for `width`; returns the height used (places nothing when `apply` is false).
    int arrange(int width, bool apply);
    void copy(const QString &text);
    ProxyListenerSettings currentSettings() const;

    ProviderContainer *m_container;
    ListenerLayoutChoice m_choice;
    bool m_busy = false;
    std::vector<LanProxyAddress> m_addresses;
    QString m_shownAddress;
    qint64 m_port = 7890;

    GlyphView *m_localIcon;
    QLabel *m_localTitle;
    QLabel *m_localAddress;
    IconTextButton *m_localCopy;
    QLabel *m_lanTitle;
    DesktopDropdown<QString> *m_dropdown;
    IconTextButton *m_refresh;
    IconTextButton *m_lanCopy;
    QWidget *m_modes;
    QLabel *m_tunLabel;
    SettingSwitch *m_tun;
    OverflowTooltipText *m_tunHint;
    QWidget *m_systemRow;
    QLabel *m_systemLabel;
    SettingSwitch *m_systemProxy;
    QLabel *m_help;
    QLabel *m_lanWarning;
};

} // namespace vesk::dashboard
