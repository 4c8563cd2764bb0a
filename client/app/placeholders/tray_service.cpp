/*
 * Runs a system tray icon with a context menu and reports clicks by key to a single handler.
 * Starting up creates the icon and the menu and sends the first build through the same refresh
 * that a language change triggers later. Disposal is final: after it, starting, refreshing and
 * clicking do nothing. The flags record how far the service has come, and the menu counts as ready
 * only once it is attached to the icon.
 */
#include "client/app/placeholders/tray_service.h"

#include "client/app/window/app_assets.h"
#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/i18n/desktop_i18n.h"
#include "client/core/language/app_language.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace vesk {


TrayService::TrayService(std::shared_ptr<FloatingWindowController> floating, Availability available)
    : m_floating(std::move(floating))
    , m_available(std::move(available))
{
    // An empty function means no replacement was given, so Qt is asked about the real tray.
    if (!m_available) {
        m_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    }
}

TrayService::~TrayService()
{
    // The icon goes first because it refers to the menu. After dispose() both pointers are null
    // and the deletes do nothing.
    delete m_icon;
    delete m_menu;
}

QCoro::Task<> TrayService::init()
{
    if (m_initStarted || m_disposed) {
        co_return;
    }
    // Checked before m_initStarted is set, so init() can be called again after this failure.
    if (!m_available()) {
        throw StateError(QStringLiteral("The system tray is not available"));
    }
    m_initStarted = true;
    m_icon = new QSystemTrayIcon;
    m_menu = new QMenu;
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Other reasons, such as Context for opening the menu, must not bring up the window.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            dispatch(TrayMenuKey::kShowWindow);
        }
    });
    // Must be set before the refresh, because rebuild() returns early without it and the menu
    // would stay empty.
    m_initialized = true;
    co_await refresh();
    // dispose() may have run during the await, which leaves the icon null.
    if (m_icon) {
        m_icon->show();
    }
}

QCoro::Task<> TrayService::refresh()
{
    if (m_disposed) {
        co_return;
    }
    std::function<QCoro::Task<>()> start = [this] { return rebuild(); };
    co_await m_refresh.run(start);
}

QCoro::Task<> TrayService::rebuild()
{
    if (!m_initialized || m_disposed || !m_icon || !m_menu) {
        co_return;
    }
    m_icon->setIcon(QIcon(appIconPixmap(32)));
    m_icon->setToolTip(QStringLiteral("Vesk"));

    // The menu owns its actions, so clearing deletes the old ones along with their connections;
    // otherwise each refresh would add a second set of items.
    m_menu->clear();
    const QString language = AppI18n::activeLanguage();
    auto add = [this](const QString &text, const QString &key) {
        QAction *action = m_menu->addAction(text);
        action->setData(key);
        // The key is captured by value because the lambda outlives this call.
        connect(action, &QAction::triggered, this, [this, key] { dispatch(key); });
    };
    add(AppI18n::pickCurrent(QStringLiteral("Show window"), QStringLiteral("显示窗口")), TrayMenuKey::kShowWindow);
    m_menu->addSeparator();
    add(AppI18n::pickCurrent(QStringLiteral("Connect"), QStringLiteral("连接")), TrayMenuKey::kConnect);
    add(AppI18n::pickCurrent(QStringLiteral("Disconnect"), QStringLiteral("断开连接")), TrayMenuKey::kDisconnect);
    add(AppI18n::pickCurrent(QStringLiteral("System proxy"), QStringLiteral("系统代理")), TrayMenuKey::kSystemProxy);
    m_menu->addSeparator();
    add(AppI18n::t(QStringLiteral("nav.nodes"), language), TrayMenuKey::kOpenNodes);
    add(AppI18n::t(QStringLiteral("nav.policy"), language), TrayMenuKey::kOpenPolicy);
    add(DesktopI18n::key(QStringLiteral("nav.processRules"), language), TrayMenuKey::kOpenProcessRules);
    m_menu->addSeparator();
    add(AppI18n::pickCurrent(QStringLiteral("Quit"), QStringLiteral("退出")), TrayMenuKey::kQuit);

    m_icon->setContextMenu(m_menu);
    m_menuReady = true;
    co_return;
}

void TrayService::dispatch(const QString &key)
{
    if (m_clickHandler && !m_disposed) {
        // A copy: the handler may replace itself.
        const ClickHandler handler = m_clickHandler;
        handler(key);
    }
}

void TrayService::dispose()
{
    if (m_disposed) {
        return;
    }
    m_disposed = true;
    m_menuReady = false;
    if (m_floating) {
        m_floating->shutdown();
    }
    if (m_icon) {
        m_icon->hide();
        // Deletion is deferred because a click handler may call dispose() while the icon or the
        // menu is still delivering its signal. Nulling the pointer at once lets a suspended init()
        // notice.
        m_icon->deleteLater();
        m_icon = nullptr;
    }
    if (m_menu) {
        m_menu->deleteLater();
        m_menu = nullptr;
    }
    m_initialized = false;
}

TrayAutoRefresh::TrayAutoRefresh(std::shared_ptr<TrayService> tray, QObject *languageSource)
    : m_tray(std::move(tray))
{
    // A null source or one of another type fails the cast, and the tray is then not refreshed
    // automatically.
    if (auto *language = qobject_cast<AppLanguageNotifier *>(languageSource)) {
        connect(language, &AppLanguageNotifier::changed, this, [this] { m_tray->refresh(); });
    }
}

const Provider<TrayAutoRefresh> trayAutoRefreshProvider { "trayAutoRefresh", [](ProviderContainer &container) {
                                                             auto tray = container.read(trayServiceProvider);
                                                             auto language = container.read(appLanguageProvider);
                                                             return std::make_shared<TrayAutoRefresh>(
                                                                 tray, language.get());
                                                         } };

} // namespace vesk
