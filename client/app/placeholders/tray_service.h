#pragma once

#include "client/app/placeholders/floating_window_controller.h"
#include "client/core/async/shared_task.h"
#include "client/features/tray/tray_menu.h"
#include "client/core/state/provider_container.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QSystemTrayIcon;

namespace vesk {


// Owner of the tray icon, its tooltip and context menu. The menu here is the least one: show the window,
// connect and disconnect, the three pages, the system proxy switch and quit; every click goes to the click
// handler with the item's key. Event-loop thread only.
class TrayService : public QObject {
    Q_OBJECT
public:
    using ClickHandler = std::function<void(const QString &key)>;
    // Whether the platform has a tray (tests replace it).
    using Availability = std::function<bool()>;

    explicit TrayService(std::shared_ptr<FloatingWindowController> floating, Availability available = {});
    ~TrayService() override;

    void setClickHandler(ClickHandler handler) { m_clickHandler = std::move(handler); }
    // True once a refresh has set the context menu while the service is initialised; false again after
    // dispose. Closing the main window hides it to the tray only while this holds.
    bool menuReady() const { return m_menuReady; }
    bool isInitialized() const { return m_initialized; }

    // Runs once: sets the icon and the tooltip "Vesk" and builds the menu. Fails when the tray cannot be set
    // up (no tray on this system).
    QCoro::Task<> init();
    // Rebuilds icon, tooltip and menu; a refresh asked for while one runs joins it.
    QCoro::Task<> refresh();
    // Shuts the floating window controller down and removes the tray icon. Idempotent.
    void dispose();

    QSystemTrayIcon *icon() const { return m_icon; }
    QMenu *menu() const { return m_menu; }

private:
    QCoro::Task<> rebuild();
    void dispatch(const QString &key);

    std::shared_ptr<FloatingWindowController> m_floating;
    Availability m_available;
    ClickHandler m_clickHandler;
    QSystemTrayIcon *m_icon = nullptr;
    QMenu *m_menu = nullptr;
    SharedTask<> m_refresh;
    bool m_initialized = false;
    bool m_initStarted = false;
    bool m_disposed = false;
    bool m_menuReady = false;
};

inline const Provider<TrayService> trayServiceProvider { "trayService", [](ProviderContainer &container) {
                                                            return std::make_shared<TrayService>(
                                                                container.read(floatingWindowEnabledProvider));
                                                        } };

// Keeps the tray's menu current: here, a rebuild on every change of the UI language. Event-loop thread only.
class TrayAutoRefresh : public QObject {
    Q_OBJECT
public:
    TrayAutoRefresh(std::shared_ptr<TrayService> tray, QObject *languageSource);

private:
    std::shared_ptr<TrayService> m_tray;
};

extern const Provider<TrayAutoRefresh> trayAutoRefreshProvider;

} // namespace vesk
