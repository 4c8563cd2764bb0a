#include "client/features/tray/tray_service.h"

#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/i18n/desktop_i18n.h"
#include "client/core/language/app_language.h"
#include "client/ui/window/app_assets.h"

#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/features/dashboard/state/dashboard_providers.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/policy/store/policy_list_notifier.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "client/features/tray/tray_snapshot.h"

#include <QCoro/QCoroTimer>

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>

namespace vesk {


namespace {

void logTrayFailure(const QString &error)
{
    ConnectionLog::instance().record(QStringLiteral("WARNING"), QStringLiteral("tray"),
        QStringLiteral("Tray refresh failed: ") + error + QLatin1Char('\n'));
}

// A label as a menu entry's text: "&" would mark the next letter as the entry's mnemonic ("A & B" would show
// as "A _B"), so it is doubled to stand for itself.
QString menuText(QString label)
{
    return label.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

TrayService::TrayService(std::shared_ptr<FloatingWindowController> floating, Availability available,
    ProviderContainer *container)
    : m_floating(std::move(floating))
    , m_available(std::move(available))
    , m_container(container)
{
    if (!m_available) {
        m_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    }
    m_ticker = new QTimer(this);
    m_ticker->setInterval(1000);
    connect(m_ticker, &QTimer::timeout, this, [this] { updateToolTip(); });
}

TrayService::~TrayService()
{
    delete m_icon;
    delete m_menu;
}

bool TrayService::tooltipTicking() const
{
    return m_ticker->isActive();
}

QCoro::Task<> TrayService::init()
{
    if (m_initStarted || m_disposed) {
        co_return;
    }
    if (!m_available()) {
        throw StateError(QStringLiteral("The system tray is not available"));
    }
    m_initStarted = true;
    m_icon = new QSystemTrayIcon;
    m_menu = new TrayMenu;
    m_menu->setObjectName(QStringLiteral("tray_menu"));
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            dispatch(TrayMenuKey::kShowWindow);
        }
#ifdef Q_OS_WIN
        if (reason == QSystemTrayIcon::Context) {
            // Windows reports the right-click in a message the shell sends to the icon's window, and Qt would lay
            // the menu out and show it right there, inside that call. An exception raised there never reaches the
            // app: the dispatcher of such calls drops it with every frame below (wine's does, as 64-bit Windows
            // may), the menu stays hidden, and Qt's record of the signal it was delivering to the menu still
            // points into the dropped stack; destroying the menu at the quit then writes through that record into
            // whatever the memory holds by then, the heap's own bookkeeping among it. Popped up from the event
            // loop, a fault there is an ordinary crash at its place.
            QMetaObject::invokeMethod(
                this, [this] { popUpMenu(); }, Qt::QueuedConnection);
        }
#endif
    });
    // The menu is brought up to date just before it pops up, while it is not yet shown (a refill after it is
    // shown would leave the menu's window at the size it popped up with). Windows: popped up by popUpMenu;
    // elsewhere the platform pops it up itself.
    connect(m_menu, &QMenu::aboutToShow, this, [this] { applyBeforeShow(); });
    // Items that came or went while the menu was open are put in once it has closed.
    connect(m_menu, &QMenu::aboutToHide, this, [this] {
        if (m_structurePending) {
            scheduleRefresh();
        }
    });
    m_icon->setIcon(QIcon(appIconPixmap(32)));
    m_toolTip = QStringLiteral("Vesk");
    m_icon->setToolTip(m_toolTip);
    m_initialized = true;
    co_await refresh();
    if (m_icon) {
        m_icon->show();
    }
}

QCoro::Task<> TrayService::refresh()
{
    if (m_disposed) {
        co_return;
    }
    m_dirty = true;
    std::function<QCoro::Task<>()> start = [this] { return drain(); };
    co_await m_refresh.run(start);
}

QCoro::Task<> TrayService::drain()
{
    // One pass per turn: requests made before the next turn join this batch.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    try {
        while (m_dirty && !m_disposed) {
            m_dirty = false;
            co_await rebuild();
        }
    } catch (...) {
        m_dirty = false;
        throw;
    }
    m_dirty = false;
}

void TrayService::scheduleRefresh()
{
    if (m_disposed) {
        return;
    }
    [](TrayService *self) -> QCoro::Task<> {
        QPointer<TrayService> guard = self;
        try {
            auto task = self->refresh();
            co_await std::move(task);
        } catch (...) {
            if (guard) {
                logTrayFailure(errorText(std::current_exception()));
            }
        }
    }(this);
}

void TrayService::updateToolTip()
{
    if (!m_initialized || !m_icon) {
        return;
    }
    m_toolTip = m_container ? trayTooltip(*m_container, QDateTime::currentDateTime())
                            : QStringLiteral("Vesk — ") + TrayMenuBuilder::statusText(MihomoStatus::disconnected);
    m_icon->setToolTip(m_toolTip);
}

QCoro::Task<> TrayService::rebuild()
{
    applySnapshot();
    co_return;
}

void TrayService::applyBeforeShow()
{
    try {
        applySnapshot();
    } catch (...) {
        logTrayFailure(errorText(std::current_exception()));
    }
}

void TrayService::applySnapshot()
{
    if (!m_initialized || m_disposed || !m_icon || !m_menu) {
        return;
    }
    TrayMenuInput input;
    if (m_container && !m_container->isDisposed()) {
        input = traySnapshot(*m_container, QDateTime::currentDateTime());
    }
    input.floatingWindowEnabled = m_floating && m_floating->isEnabled();
    m_icon->setIcon(QIcon(appIconPixmap(32)));
    if (input.status == MihomoStatus::connected) {
        if (!m_ticker->isActive()) {
            m_ticker->start();
        }
    } else {
        m_ticker->stop();
    }
    updateToolTip();

    std::vector<TrayMenuItem> model = TrayMenuBuilder::build(input);
    if (m_rendered && sameShape(m_model, model)) {
        // Texts, checks and enabled states only: an open menu or submenu stays open under the pointer.
        update(m_menu, model);
        m_model = std::move(model);
        m_structurePending = false;
    } else if (m_rendered && menuOpen()) {
        // Deleting an open submenu would close it under the user's pointer; the new items wait for the close.
        m_structurePending = true;
        return;
    } else {
        // clear() drops the actions only: the submenus of the last build, children of the menu, would pile up.
        qDeleteAll(m_menu->findChildren<QMenu *>(QString(), Qt::FindDirectChildrenOnly));
        m_menu->clear();
        m_model = std::move(model);
        render(m_menu, m_model);
#ifndef Q_OS_WIN
        m_icon->setContextMenu(m_menu);
#endif
        m_rendered = true;
        m_structurePending = false;
    }
    ++m_rebuilds;
    m_menuReady = m_initialized;
}

void TrayService::popUpMenu()
{
    if (!m_initialized || m_disposed || !m_icon || !m_menu) {
        return;
    }
    // At the pointer, where the right-click was; a menu asked for from the keyboard opens at the icon.
    const QPoint pointer = QCursor::pos();
    const QRect icon = m_icon->geometry();
    m_menu->popup(icon.isEmpty() || icon.contains(pointer) ? pointer : icon.center());
}

bool TrayService::menuOpen() const
{
    if (m_menu->isVisible()) {
        return true;
    }
    const QList<QMenu *> submenus = m_menu->findChildren<QMenu *>();
    return std::any_of(submenus.begin(), submenus.end(), [](const QMenu *menu) { return menu->isVisible(); });
}

bool TrayService::sameShape(const std::vector<TrayMenuItem> &before, const std::vector<TrayMenuItem> &after)
{
    return std::equal(before.begin(), before.end(), after.begin(), after.end(),
        [](const TrayMenuItem &left, const TrayMenuItem &right) {
            return left.kind == right.kind && left.key == right.key && sameShape(left.items, right.items);
        });
}

void TrayService::update(QMenu *menu, const std::vector<TrayMenuItem> &items)
{
    menu->setLayoutDirection(AppI18n::localeFor(AppI18n::activeLanguage()).textDirection());
    const QList<QAction *> actions = menu->actions();
    for (std::size_t at = 0; at < items.size() && at < static_cast<std::size_t>(actions.size()); ++at) {
        const TrayMenuItem &item = items[at];
        QAction *action = actions.at(static_cast<qsizetype>(at));
        const QString text = menuText(item.label);
        switch (item.kind) {
        case TrayMenuItem::Kind::separator:
            break;
        case TrayMenuItem::Kind::submenu:
            if (QMenu *sub = action->menu()) {
                if (sub->title() != text) {
                    sub->setTitle(text);
                }
                if (sub->isEnabled() == item.disabled) {
                    sub->setEnabled(!item.disabled);
                }
                update(sub, item.items);
            }
            break;
        case TrayMenuItem::Kind::plain:
        case TrayMenuItem::Kind::check:
            if (action->text() != text) {
                action->setText(text);
            }
            if (action->isEnabled() == item.disabled) {
                action->setEnabled(!item.disabled);
            }
            if (item.kind == TrayMenuItem::Kind::check && action->isChecked() != item.checked) {
                action->setChecked(item.checked);
            }
            break;
        }
    }
}

namespace {

// Windows: a character that a menu's font lacks (the direction marks around a name, an emoji in a node's or a
// policy's name) makes Qt try the installed fonts one after the other for it, and Qt 6.4's font engine there
// reads the outline metrics of each font it loads without checking that Windows gave any: a font with a
// character map but no outlines (a colour-bitmap emoji font such as the Noto Color Emoji that wine offers from
// the host's fonts) makes it read an uninitialised block and fault. Asking for outline fonts only keeps such
// fonts out of that search. Only the strategy is set: family and size stay those of the app's menus.
void drawWithOutlineFonts([[maybe_unused]] QMenu *menu)
{
#ifdef Q_OS_WIN
    QFont font;
    font.setStyleStrategy(QFont::StyleStrategy(QFont::PreferOutline | QFont::ForceOutline));
    menu->setFont(font);
#endif
}

} // namespace

TrayMenu::TrayMenu(QWidget *parent)
    : QMenu(parent)
{
    drawWithOutlineFonts(this);
}

TrayMenu::TrayMenu(const QString &title, QWidget *parent)
    : QMenu(title, parent)
{
    drawWithOutlineFonts(this);
}

void TrayMenu::initPainter(QPainter *painter) const
{
    QMenu::initPainter(painter);
    painter->setLayoutDirection(layoutDirection());
}

void TrayService::render(QMenu *menu, const std::vector<TrayMenuItem> &items)
{
    // An Arabic menu opens mirrored, as the window does, whatever the toolkit's own direction.
    menu->setLayoutDirection(AppI18n::localeFor(AppI18n::activeLanguage()).textDirection());
    for (const auto &item : items) {
        switch (item.kind) {
        case TrayMenuItem::Kind::separator:
            menu->addSeparator();
            break;
        case TrayMenuItem::Kind::submenu: {
            auto *sub = new TrayMenu(menuText(item.label), menu);
            menu->addMenu(sub);
            sub->setObjectName(item.key);
            sub->menuAction()->setObjectName(item.key);
            sub->menuAction()->setData(item.key);
            sub->setEnabled(!item.disabled);
            connect(sub, &QMenu::aboutToHide, this, [this] {
                if (m_structurePending) {
                    scheduleRefresh();
                }
            });
            render(sub, item.items);
            break;
        }
        case TrayMenuItem::Kind::plain:
        case TrayMenuItem::Kind::check: {
            QAction *action = menu->addAction(menuText(item.label));
            action->setObjectName(item.key);
            action->setData(item.key);
            action->setEnabled(!item.disabled);
            if (item.kind == TrayMenuItem::Kind::check) {
                action->setCheckable(true);
                action->setChecked(item.checked);
            }
            // A disabled action never triggers; an item enabled later in place then reports its clicks.
            if (!item.key.isEmpty()) {
                const QString key = item.key;
                connect(action, &QAction::triggered, this, [this, key] { dispatch(key); });
            }
            break;
        }
        }
    }
}

void TrayService::dispatch(const QString &key)
{
    if (m_disposed || key.isEmpty()) {
        return;
    }
    if (key == TrayMenuKey::kFloatingWindow) {
        if (!m_floating) {
            return;
        }
        [](TrayService *self, std::shared_ptr<FloatingWindowController> floating) -> QCoro::Task<> {
            QPointer<TrayService> guard = self;
            try {
                auto task = floating->setEnabled(!floating->isEnabled());
                co_await std::move(task);
            } catch (...) {
                logTrayFailure(errorText(std::current_exception()));
            }
        }(this, m_floating);
        return;
    }
    if (m_clickHandler) {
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
    m_dirty = false;
    m_ticker->stop();
    if (m_floating) {
        m_floating->shutdown();
    }
    if (m_icon) {
        m_icon->hide();
        m_icon->deleteLater();
        m_icon = nullptr;
    }
    if (m_menu) {
        m_menu->deleteLater();
        m_menu = nullptr;
    }
    m_initialized = false;
}

TrayAutoRefresh::TrayAutoRefresh(std::shared_ptr<TrayService> tray, std::vector<QObject *> sources)
    : m_tray(std::move(tray))
{
    for (QObject *source : sources) {
        if (auto *notifier = qobject_cast<Notifier *>(source)) {
            connect(notifier, &Notifier::changed, this, [this] { m_tray->scheduleRefresh(); });
        }
    }
}

const Provider<TrayAutoRefresh> trayAutoRefreshProvider { "trayAutoRefresh", [](ProviderContainer &container) {
    auto tray = container.read(trayServiceProvider);
    std::vector<QObject *> sources {
        container.read(appLanguageProvider).get(),
        container.read(floatingWindowEnabledProvider).get(),
        container.read(mihomoStateProvider).get(),
        container.read(currentNodeIdProvider).get(),
        container.read(currentNodeGroupIdProvider).get(),
        container.read(activePolicyIdProvider).get(),
        container.read(nodesProvider).get(),
        container.read(nodeGroupsProvider).get(),
        container.read(policyListProvider).get(),
        container.read(subscriptionsProvider).get(),
        container.read(dashboardVmProvider).get(),
    };
    return std::make_shared<TrayAutoRefresh>(tray, sources);
} };

} // namespace vesk
