#pragma once

#include "client/app/placeholders/floating_window_controller.h"
#include "client/core/async/shared_task.h"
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

// The keys of the tray menu's items and the selection keys that carry an id.
namespace TrayMenuKey {
inline const QString kShowWindow = QStringLiteral("show_window");
inline const QString kOpenNodes = QStringLiteral("open_nodes");
inline const QString kOpenPolicy = QStringLiteral("open_policy");
inline const QString kOpenProcessRules = QStringLiteral("open_process_rules");
inline const QString kConnect = QStringLiteral("connect");
inline const QString kDisconnect = QStringLiteral("disconnect");
inline const QString kSystemProxy = QStringLiteral("system_proxy");
inline const QString kQuit = QStringLiteral("quit");

// The id after "select_node:", "select_node_group:" or "select_policy:" as a decimal integer; none for another
// key or when the rest is not a number.
std::optional<qint64> selectedNodeId(const QString &key);
std::optional<qint64> selectedNodeGroupId(const QString &key);
std::optional<qint64> selectedPolicyId(const QString &key);
} // namespace TrayMenuKey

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
