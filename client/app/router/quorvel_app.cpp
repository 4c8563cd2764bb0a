#include "client/app/router/quorvel_app.h"

#include "client/app/router/app_router.h"
#include "client/app/router/desktop_close.h"
#include "client/app/router/free_onboarding_host.h"
#include "client/app/router/router_outlet.h"
#include "client/app/router/router_provider.h"
#include "client/app/shell/desktop_shell.h"
#include "client/app/sidebar/sidebar.h"
#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/i18n/toolkit_translations.h"
#include "client/core/language/app_language.h"
#include "client/core/state/provider_container.h"
#include "client/features/onboarding/ui/free_subscription_screens.h"
#include "client/features/subscriptions/automation/subscription_refresh_providers.h"
#include "client/features/subscriptions/free/free_subscription_providers.h"
#include "client/features/updates/ui/automatic_update_check.h"
#include "client/ui/components/desktop_locale_scope.h"

#include <QLocale>
#include <QVBoxLayout>

namespace vesk {

QuorvelApp::QuorvelApp(std::shared_ptr<ProviderContainer> container, QWidget *parent)
    : QWidget(parent)
    , m_container(std::move(container))
    , m_router(m_container->read(routerProvider))
    , m_scope(new DesktopLocaleScope)
    , m_shell(nullptr)
    , m_sidebar(nullptr)
    , m_outlet(nullptr)
{
    setObjectName(QStringLiteral("quorvel-app"));
    setWindowTitle(QStringLiteral("Vesk"));
    // Both live as long as the app: the free catalog (cached list, periodic flush) and the automatic
    // refresh of bound and selected subscriptions.
    try {
        m_container->read(freeSubscriptionsProvider);
        // The first-use gate wakes the refresh on every change of the application's state.
        std::weak_ptr<SubscriptionRefreshScheduler> scheduler = m_container->read(subscriptionRefreshSchedulerProvider);
        setFreeOnboardingRefreshSwitch([scheduler](bool active) {
            if (const auto running = scheduler.lock()) {
                running->setActive(active);
            }
        });
    } catch (const std::exception &error) {
        // The app still works without them; say why the free list or the automatic refresh is missing.
        ConnectionLog::instance().record(QStringLiteral("WARNING"), QStringLiteral("subscription"),
            QStringLiteral("Subscription automation unavailable: ") + errorText(error));
    }

    // The first-use offer around the pages and the free list in the import dialog.
    setFreeOnboardingGateFactory(makeFreeOnboardingGate);
    installFreeSubscriptionPanel();

    m_outlet = new RouterOutlet(m_router);
    m_sidebar = new Sidebar(*m_container, m_router->path());
    m_shell = new DesktopShell(m_sidebar, m_outlet);
    auto *routed = new AutomaticUpdateCheck(*m_container, m_shell);
    m_scope->setContent(new FreeOnboardingHost(*m_container, m_router.get(), routed));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_scope);

    connect(m_router.get(), &AppRouter::locationChanged, m_sidebar,
        [this](const QString &, bool) { m_sidebar->setLocation(m_router->path()); });
    connect(m_sidebar, &Sidebar::navigationRequested, this,
        [this](const QString &location) { m_router->navigate(location); });
    connect(m_shell, &DesktopShell::closeRequested, this, [this] { handleDesktopClose(m_container); });

    try {
        const auto language = m_container->read(appLanguageProvider);
        connect(language.get(), &Notifier::changed, this, &QuorvelApp::applyLanguage);
    } catch (...) {
        // Without the stored choice the platform's language stays in force.
    }
    applyLanguage();
}

QString QuorvelApp::language() const
{
    return m_scope->language();
}

void QuorvelApp::applyLanguage()
{
    QString language;
    try {
        if (!m_container->isDisposed()) {
            language = m_container->read(appLanguageProvider)->language();
        }
    } catch (...) { }
    if (language.isEmpty()) {
        language = AppI18n::fromPlatformLocale(QLocale::system());
    }
    AppI18n::setActiveLanguage(language);
    installToolkitTranslations(language);
    const QLocale locale = AppI18n::localeFor(language);
    setLocale(locale);
    setLayoutDirection(locale.textDirection());
    m_scope->setLanguage(language);
}

} // namespace vesk
