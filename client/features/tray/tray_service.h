#pragma once

#include "client/features/tray/floating_window_controller.h"
#include "client/core/async/shared_task.h"
#include "client/features/tray/tray_menu.h"
#include "client/core/state/provider_container.h"

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QSystemTrayIcon;

namespace vesk {

// A menu of the tray (the menu and each submenu): painted in its own reading direction. A painter takes the
// application's direction, not its widget's, and the app style sheet's menu items place their texts by the
// painter's: an Arabic menu would draw its texts at the left, under checks and arrows mirrored to the right,
// whenever the application itself still runs left to right. On Windows its texts are drawn with outline fonts
// only (see the constructor).
class TrayMenu : public QMenu {
public:
    explicit TrayMenu(QWidget *parent = nullptr);
    explicit TrayMenu(const QString &title, QWidget *parent = nullptr);

protected:
    void initPainter(QPainter *painter) const override;
};

// Owner of the tray icon, its tool tip and context menu. The menu's model is built whole from the providers at
// every rebuild (TrayMenuBuilder); rebuilds asked for in one turn, or while one runs, are coalesced. The
// rendered menu is updated in place (texts, checks, enabled states); its items are made anew only when the
// model's items changed, and never while the menu or a submenu is open (then right after it closes). While the
// connection is up, the tool tip is rewritten every second. "floating_window" is handled here; every other
// click goes to the click handler with the item's key. Event-loop thread only.
class TrayService : public QObject {
    Q_OBJECT
public:
    using ClickHandler = std::function<void(const QString &key)>;
    // Whether the platform has a tray (tests replace it).
    using Availability = std::function<bool()>;

    // `container` gives the menu's inputs; without one the menu shows an empty, disconnected state.
    explicit TrayService(std::shared_ptr<FloatingWindowController> floating, Availability available = {},
        ProviderContainer *container = nullptr);
    ~TrayService() override;

    void setClickHandler(ClickHandler handler) { m_clickHandler = std::move(handler); }
    // True once a refresh has set the context menu while the service is initialised; false again after
    // dispose. Closing the main window hides it to the tray only while this holds.
    bool menuReady() const { return m_menuReady; }
    bool isInitialized() const { return m_initialized; }

    // Runs once: sets the icon and the tooltip "Vesk" and builds the menu. Fails when the tray cannot be set
    // up (no tray on this system).
    QCoro::Task<> init();
    // Rebuilds icon, tooltip and menu. Requests in one event-loop turn share one rebuild; a request while a
    // rebuild runs causes exactly one more, and both complete together.
    QCoro::Task<> refresh();
    // refresh() with a failure logged instead of thrown.
    void scheduleRefresh();
    // Shuts the floating window controller down and removes the tray icon. Idempotent.
    void dispose();
    // What a click on the item with `key` does.
    void dispatch(const QString &key);

    QSystemTrayIcon *icon() const { return m_icon; }
    QMenu *menu() const { return m_menu; }
    // The model the current menu shows.
    const std::vector<TrayMenuItem> &model() const { return m_model; }
    QString toolTip() const { return m_toolTip; }
    // Whether the once-a-second tool-tip timer runs (only while connected).
    bool tooltipTicking() const;
    // How many rebuilds have finished; lets callers see that a refresh was coalesced.
    int rebuildCount() const { return m_rebuilds; }

    // Adds `items` to `menu` as actions keyed by their item keys (objectName and data); a click on an enabled
    // keyed item goes to dispatch().
    void render(QMenu *menu, const std::vector<TrayMenuItem> &items);

private:
    QCoro::Task<> drain();
    QCoro::Task<> rebuild();
    // Brings icon, tool tip and menu up to date from the providers, now.
    void applySnapshot();
    void applyBeforeShow();
    // Windows: pops the menu up from the event loop after a right-click on the icon.
    void popUpMenu();
    bool menuOpen() const;
    // The same items (kinds and keys, submenus alike) in the same order: only texts and states may differ.
    static bool sameShape(const std::vector<TrayMenuItem> &before, const std::vector<TrayMenuItem> &after);
    // Puts the texts and states of `items` on the actions `render` made from a model of the same shape.
    void update(QMenu *menu, const std::vector<TrayMenuItem> &items);
    void updateToolTip();

    std::shared_ptr<FloatingWindowController> m_floating;
    Availability m_available;
    ProviderContainer *m_container = nullptr;
    ClickHandler m_clickHandler;
    QSystemTrayIcon *m_icon = nullptr;
    QMenu *m_menu = nullptr;
    class QTimer *m_ticker = nullptr;
    std::vector<TrayMenuItem> m_model;
    QString m_toolTip;
    SharedTask<> m_refresh;
    bool m_dirty = false;
    bool m_initialized = false;
    bool m_initStarted = false;
    bool m_disposed = false;
    bool m_menuReady = false;
    // The menu holds the items of m_model; the model's items changed while the menu was open.
    bool m_rendered = false;
    bool m_structurePending = false;
    int m_rebuilds = 0;
};

inline const Provider<TrayService> trayServiceProvider { "trayService", [](ProviderContainer &container) {
                                                            return std::make_shared<TrayService>(
                                                                container.read(floatingWindowEnabledProvider), TrayService::Availability {}, &container);
                                                        } };

// Keeps the tray's menu current: a rebuild on every change of the connection, the selections, the lists, the
// floating window's flag and the UI language. Event-loop thread only.
class TrayAutoRefresh : public QObject {
    Q_OBJECT
public:
    TrayAutoRefresh(std::shared_ptr<TrayService> tray, std::vector<QObject *> sources);

private:
    std::shared_ptr<TrayService> m_tray;
};

extern const Provider<TrayAutoRefresh> trayAutoRefreshProvider;

} // namespace vesk
