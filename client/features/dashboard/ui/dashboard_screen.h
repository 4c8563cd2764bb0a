#pragma once

#include "client/ui/components/desktop_dropdown.h"

#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>

namespace vesk {

class OutletWorldMap;
class DesktopToolbar;
class ProviderContainer;
}

namespace vesk::dashboard {

class CurrentNodeCard;
class HeroCard;
class ProxyListenerControls;
class SpeedTestCard;
class Stats2x2;
class TrafficChart24h;

// The toolbar's language drop-down ("dashboard-language-switcher"): "System default" and the sixteen
// languages; a choice stores the interface language, which the app's root view follows.
class LanguageQuickSwitcher : public QWidget {
    Q_OBJECT
public:
    explicit LanguageQuickSwitcher(ProviderContainer &container, QWidget *parent = nullptr);
    DesktopDropdown<QString> *dropdown() const { return m_dropdown; }
    // The options for a page speaking `language`.
    static std::vector<DesktopDropdownOption<QString>> options(const QString &language);

protected:
    void changeEvent(QEvent *event) override;

private:
    void rebuild();

    ProviderContainer *m_container;
    DesktopDropdown<QString> *m_dropdown;
};

// The home page ("page-home"): the toolbar with the language switcher, and a centred content box with the
// map area (statistics strip, live chart and speed card laid over it), the current outlet card with the
// connect card, and the listener controls. It owns the connect actions and the pickers; every failure of
// an action ends in one snack bar, and nothing is reported once the page is gone. GUI thread only.
class DashboardScreen : public QWidget {
    Q_OBJECT
public:
    explicit DashboardScreen(ProviderContainer &container, QWidget *parent = nullptr);

    // The regions, for the screenshots and the tests.
    QWidget *mapArea() const { return m_mapArea; }
    OutletWorldMap *worldMap() const { return m_worldMap; }
    Stats2x2 *stats() const { return m_stats; }
    TrafficChart24h *chart() const { return m_chart; }
    SpeedTestCard *speedCard() const { return m_speed; }
    CurrentNodeCard *outletCard() const { return m_card; }
    HeroCard *heroCard() const { return m_hero; }
    ProxyListenerControls *listenerControls() const { return m_listener; }
    LanguageQuickSwitcher *languageSwitcher() const { return m_language; }
    QRect contentRect() const { return m_content; }

    // The pickers behind the outlet card's buttons.
    void showNodePicker();
    void showSubscriptionPicker();
    void showGroupPicker();
    void showFrontProxyPicker();
    void showPolicyPicker();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Awaits the operation; a failure while the page is still shown becomes a snack bar with its description.
    void runAction(QCoro::Task<> operation);
    void showMessage(const QString &text);
    void relayout();
    void applyHistory();
    bool isStillShown() const;

    ProviderContainer *m_container;
    DesktopToolbar *m_toolbar;
    LanguageQuickSwitcher *m_language;
    QWidget *m_body;
    QWidget *m_mapArea;
    OutletWorldMap *m_worldMap;
    Stats2x2 *m_stats;
    TrafficChart24h *m_chart;
    SpeedTestCard *m_speed;
    HeroCard *m_hero;
    CurrentNodeCard *m_card;
    ProxyListenerControls *m_listener;
    QRect m_content;
};

} // namespace vesk::dashboard
