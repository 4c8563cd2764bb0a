#include "client/app/router/app_router.h"
#include "client/app/router/placeholder_screen.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/app/router/router_provider.h"
#include "client/app/sidebar/sidebar.h"
#include "client/core/storage/secure_storage.h"
#include "client/features/policy/ui/policy_editor_actions.h"
#include "client/features/sharing/services/network_sharing_provider.h"
#include "client/features/tray/floating_window_controller.h"
#include "client/features/tray/tray_service.h"
#include "client/platform/runner_link.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "engine/in_memory_messenger.h"
#include "tests/client/ui/window/app_test_support.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include <QVBoxLayout>

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// A policy editor whose answer the test sets; it counts the questions and keeps the page it was asked with.
class FakePolicyEditor final : public PolicyEditorActions {
public:
    QCoro::Task<bool> confirmDiscard(QWidget *context) override
    {
        ++asked;
        page = context;
        co_return answer;
    }
    QCoro::Task<std::optional<Policy>> save() override { co_return std::nullopt; }
    int asked = 0;
    bool answer = true;
    QPointer<QWidget> page;
};

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_app.container->overrideWith<PolicyEditorActions>(policyEditorActionsProvider, m_policy);
        prepareHome(m_app, m_runner);
    }

    // The home page reads the node store and the core's state, which stand on the other boxes and a runner link.
    static void prepareHome(test::AppScope &scope, InMemoryMessenger &runner)
    {
        for (const char *box : { "nodes_cache", "subscriptions", "process_rules" }) {
            test::runTask(scope.store().openBox(QString::fromLatin1(box)));
        }
        scope.container->overrideWith(runnerMessengerProvider, borrowMessenger(runner.appEnd()));
    }

    QuorvelApp &app()
    {
        if (!m_view) {
            m_view = std::make_unique<QuorvelApp>(m_app.container);
            m_view->resize(1280, 720);
            m_view->show();
        }
        return *m_view;
    }

    template<typename T = QWidget> T *find(const QString &key) { return app().findChild<T *>(key); }

    // Clicks the widget with automation key `key` and lets the page change end.
    void click(const QString &key)
    {
        QWidget *widget = find(key);
        ASSERT_NE(widget, nullptr) << key.toStdString();
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
        test::spinUntil([&] { return !app().outlet()->isChanging(); });
        app().outlet()->finishChange();
    }

    QStringList activeItems()
    {
        QStringList active;
        for (SidebarNavItem *item : app().sidebar()->items()) {
            if (item->isActive()) {
                active << item->route();
            }
        }
        return active;
    }

    InMemoryMessenger m_runner;

    test::AppScope m_app;
    std::shared_ptr<FakePolicyEditor> m_policy = std::make_shared<FakePolicyEditor>();
    std::unique_ptr<QuorvelApp> m_view;
};

// Every route the sidebar leads to and the page it shows, ending back at home.
QList<std::pair<QString, QString>> sidebarTargets()
{
    return {
        { QStringLiteral("/nodes"), QStringLiteral("page-nodes") },
        { QStringLiteral("/policy"), QStringLiteral("page-policy") },
        { QStringLiteral("/node-groups"), QStringLiteral("page-node-groups") },
        { QStringLiteral("/process-rules"), QStringLiteral("page-process-rules") },
        { QStringLiteral("/connections"), QStringLiteral("page-connections") },
        { QStringLiteral("/traffic"), QStringLiteral("page-traffic") },
        { QStringLiteral("/deployment"), QStringLiteral("page-deployment") },
        { QStringLiteral("/promotion"), QStringLiteral("page-promotion") },
        { QStringLiteral("/settings"), QStringLiteral("page-settings") },
        { QStringLiteral("/home"), QStringLiteral("page-home") },
    };
}

TEST_F(RouterTest, TheAppOpensOnHomeInsideTheShell)
{
    EXPECT_EQ(app().router()->path(), QStringLiteral("/home"));
    ASSERT_NE(app().outlet()->currentPage(), nullptr);
    EXPECT_EQ(app().outlet()->currentPage()->objectName(), QStringLiteral("page-home"));
    EXPECT_NE(find(QStringLiteral("shell-title-bar")), nullptr);
    EXPECT_EQ(app().sidebar()->width(), Sidebar::kWidth);
    EXPECT_EQ(activeItems(), QStringList { QStringLiteral("/home") });
}

// Built before it is on screen, as the start builds it, the app leaves its first page to show with it: the page
// takes the style sheet once, in the window, not at every parent the view passes on its way there.
TEST_F(RouterTest, TheFirstPageOfAViewBuiltOffScreenShowsWithIt)
{
    QWidget window;
    auto *view = new QuorvelApp(m_app.container);
    QWidget *home = view->outlet()->currentPage();
    ASSERT_NE(home, nullptr);
    EXPECT_FALSE(home->testAttribute(Qt::WA_WState_Polished));
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(view);
    EXPECT_FALSE(home->testAttribute(Qt::WA_WState_Polished));
    window.resize(1280, 720);
    window.show();
    EXPECT_TRUE(home->isVisible());
    EXPECT_EQ(home->geometry(), view->outlet()->rect());
}

TEST_F(RouterTest, SidebarNavigationReachesEveryRouteAndMarksTheActiveItem)
{
    const QList<std::pair<QString, QString>> targets = sidebarTargets();
    for (const auto &[route, page] : targets) {
        click(QStringLiteral("sidebar-nav-") + route.mid(1));
        EXPECT_EQ(app().router()->path(), route);
        ASSERT_NE(app().outlet()->currentPage(), nullptr);
        EXPECT_EQ(app().outlet()->currentPage()->objectName(), page);
        EXPECT_EQ(activeItems(), QStringList { route });
        // Only the new page is left in the page area.
        EXPECT_EQ(app().outlet()->leavingPage(), nullptr);
    }

    // The status card goes home; the logs page has no item, so none is active there.
    click(QStringLiteral("sidebar-nav-traffic"));
    click(QStringLiteral("sidebar-home-card"));
    EXPECT_EQ(app().router()->path(), QStringLiteral("/home"));
    test::runTask(app().router()->go(QStringLiteral("/logs")));
    app().outlet()->finishChange();
    auto *logs = qobject_cast<PlaceholderScreen *>(app().outlet()->currentPage());
    ASSERT_NE(logs, nullptr);
    EXPECT_EQ(logs->message(), QStringLiteral("Logs — Coming soon"));
    EXPECT_TRUE(activeItems().isEmpty());
}

TEST_F(RouterTest, AQueryKeepsThePageAndTheItemActiveAndAnUnknownPathShowsTheErrorPage)
{
    click(QStringLiteral("sidebar-nav-nodes"));
    QWidget *nodes = app().outlet()->currentPage();
    test::runTask(app().router()->go(QStringLiteral("/nodes?tab=subscriptions")));
    EXPECT_EQ(app().router()->location(), QStringLiteral("/nodes?tab=subscriptions"));
    EXPECT_EQ(app().outlet()->currentPage(), nodes);
    EXPECT_EQ(activeItems(), QStringList { QStringLiteral("/nodes") });

    test::runTask(app().router()->go(QStringLiteral("/nowhere")));
    app().outlet()->finishChange();
    EXPECT_EQ(app().outlet()->currentPage()->objectName(), QStringLiteral("route-error-page"));
    EXPECT_TRUE(activeItems().isEmpty());
}

// Keys go where the platform sends them: to the widget with the keyboard focus, else to the active window.
void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::keyClick(static_cast<QWidget *>(nullptr), key, modifiers);
}

// Presses Tab until `target` has the focus; false when a whole round of the window did not reach it.
bool tabTo(QWidget *target)
{
    for (int presses = 0; presses < 300 && QApplication::focusWidget() != target; ++presses) {
        pressKey(Qt::Key_Tab);
    }
    return QApplication::focusWidget() == target;
}

TEST_F(RouterTest, FromAFreshStartTabReachesTheSidebarAndEnterOpensEveryPage)
{
    app().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app()));

    const QList<std::pair<QString, QString>> targets = sidebarTargets();
    for (const auto &[route, page] : targets) {
        auto *item = find(QStringLiteral("sidebar-nav-") + route.mid(1));
        ASSERT_NE(item, nullptr) << route.toStdString();
        // Tab alone walks from whatever page is open round to the item.
        ASSERT_TRUE(tabTo(item)) << route.toStdString();
        pressKey(Qt::Key_Return);
        test::spinUntil([&] { return !app().outlet()->isChanging(); });
        app().outlet()->finishChange();
        EXPECT_EQ(app().router()->path(), route);
        ASSERT_NE(app().outlet()->currentPage(), nullptr);
        EXPECT_EQ(app().outlet()->currentPage()->objectName(), page);
        EXPECT_EQ(activeItems(), QStringList { route });
    }

    // Space opens a page as well, Shift+Tab walks back, and the arrows move along the list.
    auto *traffic = find(QStringLiteral("sidebar-nav-traffic"));
    ASSERT_TRUE(tabTo(traffic));
    pressKey(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), find(QStringLiteral("sidebar-nav-connections")));
    pressKey(Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), traffic);
    pressKey(Qt::Key_Space);
    test::spinUntil([&] { return !app().outlet()->isChanging(); });
    app().outlet()->finishChange();
    EXPECT_EQ(app().router()->path(), QStringLiteral("/traffic"));

    // The status card goes home.
    ASSERT_TRUE(tabTo(find(QStringLiteral("sidebar-home-card"))));
    pressKey(Qt::Key_Enter);
    test::spinUntil([&] { return !app().outlet()->isChanging(); });
    EXPECT_EQ(app().router()->path(), QStringLiteral("/home"));
}

TEST_F(RouterTest, LeavingThePolicyPageAsksTheExitHookAndStaysOnNo)
{
    click(QStringLiteral("sidebar-nav-policy"));
    QWidget *policyPage = app().outlet()->currentPage();
    EXPECT_EQ(m_policy->asked, 0);

    m_policy->answer = false;
    click(QStringLiteral("sidebar-nav-nodes"));
    EXPECT_EQ(m_policy->asked, 1);
    EXPECT_EQ(m_policy->page, policyPage);
    EXPECT_EQ(app().router()->path(), QStringLiteral("/policy"));
    EXPECT_EQ(app().outlet()->currentPage(), policyPage);
    EXPECT_EQ(activeItems(), QStringList { QStringLiteral("/policy") });

    // Staying on the page (a query change) asks nothing.
    test::runTask(app().router()->go(QStringLiteral("/policy?draft=1")));
    EXPECT_EQ(m_policy->asked, 1);

    m_policy->answer = true;
    click(QStringLiteral("sidebar-nav-nodes"));
    EXPECT_EQ(m_policy->asked, 2);
    EXPECT_EQ(app().router()->path(), QStringLiteral("/nodes"));

    // Other pages are left without a question.
    click(QStringLiteral("sidebar-nav-traffic"));
    EXPECT_EQ(m_policy->asked, 2);
}

TEST_F(RouterTest, ThePageChangeFadesTheOldPageOutBeforeTheNewOneFadesIn)
{
    for (int step = 0; step <= 100; ++step) {
        const auto [leaving, entering] = sequentialFadeOpacities(step / 100.0);
        EXPECT_FALSE(leaving > 0 && entering > 0) << step;
    }
    EXPECT_EQ(sequentialFadeOpacities(0.0), std::make_pair(1.0, 0.0));
    EXPECT_DOUBLE_EQ(sequentialFadeOpacities(0.25).first, 0.875);
    EXPECT_EQ(sequentialFadeOpacities(0.5), std::make_pair(0.0, 0.0));
    EXPECT_DOUBLE_EQ(sequentialFadeOpacities(0.75).second, 0.875);
    EXPECT_EQ(sequentialFadeOpacities(1.0), std::make_pair(0.0, 1.0));
    EXPECT_EQ(RouterOutlet::kTransitionMs, 220);

    // Right after a change starts, the old page is still there and the new one is not yet shown.
    QWidget *home = app().outlet()->currentPage();
    test::runTask(app().router()->go(QStringLiteral("/traffic")));
    EXPECT_TRUE(app().outlet()->isChanging());
    EXPECT_EQ(app().outlet()->leavingPage(), home);
    EXPECT_FALSE(app().outlet()->currentPage()->isVisible());
    app().outlet()->finishChange();
    EXPECT_EQ(app().outlet()->leavingPage(), nullptr);
    EXPECT_TRUE(app().outlet()->currentPage()->isVisible());
    EXPECT_EQ(app().outlet()->currentPage()->graphicsEffect(), nullptr);
}

// The tray service with a tray that exists, its menu up after init.
std::shared_ptr<TrayService> readyTray(ProviderContainer &container)
{
    auto tray = std::make_shared<TrayService>(container.read(floatingWindowEnabledProvider), [] { return true; });
    test::runTask(tray->init());
    return tray;
}

TEST_F(RouterTest, TheTitleBarCloseHidesToTheTrayOnlyWithCloseToTrayOnAndTheTrayMenuUp)
{
    struct Case {
        bool closeToTray;
        bool trayReady;
        bool hides;
    };
    for (const Case c : { Case { true, true, true }, Case { true, false, false }, Case { false, true, false } }) {
        InMemoryMessenger runner;
        test::AppScope scope;
        prepareHome(scope, runner);
        test::runTask(scope.storage().setCloseToTray(c.closeToTray));
        if (c.trayReady) {
            scope.container->overrideWith(trayServiceProvider, readyTray(*scope.container));
        }
        QuorvelApp view(scope.container);
        view.show();
        scope.manager->preventClose = true;
        int closeRequests = 0;
        QObject::connect(
            scope.manager.get(), &WindowManager::closeRequested, &view, [&closeRequests] { ++closeRequests; });

        auto *close = view.findChild<QWidget *>(QStringLiteral("title-bar-close"));
        ASSERT_NE(close, nullptr);
        QTest::mouseClick(close, Qt::LeftButton, {}, close->rect().center());
        test::spinUntil([&] { return !scope.manager->calls.isEmpty(); });

        if (c.hides) {
            EXPECT_EQ(scope.manager->actions(),
                (QStringList { QStringLiteral("setSkipTaskbar(true)"), QStringLiteral("hide") }));
            EXPECT_EQ(closeRequests, 0);
        } else {
            EXPECT_EQ(scope.manager->actions(), QStringList { QStringLiteral("close") });
            EXPECT_EQ(closeRequests, 1);
        }
    }
}

TEST_F(RouterTest, TheTitleBarMinimisesAndADragOnTheTitleMovesTheWindow)
{
    click(QStringLiteral("title-bar-minimize"));
    EXPECT_EQ(m_app.manager->actions(),
        (QStringList { QStringLiteral("setSkipTaskbar(false)"), QStringLiteral("minimize") }));

    auto *title = find(QStringLiteral("title-bar-title"));
    auto *area = find(QStringLiteral("title-bar-drag-area"));
    ASSERT_NE(title, nullptr);
    ASSERT_NE(area, nullptr);
    // A press on the title text reaches the drag area, which starts the move at once.
    QTest::mousePress(area, Qt::LeftButton, {}, title->geometry().center());
    EXPECT_EQ(m_app.manager->draggingStarted, 1);
    QTest::mouseRelease(area, Qt::LeftButton, {}, title->geometry().center());
    // A press on a window button does not.
    QTest::mousePress(find(QStringLiteral("title-bar-minimize")), Qt::LeftButton);
    EXPECT_EQ(m_app.manager->draggingStarted, 1);
}

// A system without a credential store, as the system's store answers then: later, and always the same way.
class NoCredentialStore final : public CredentialStore {
public:
    QCoro::Task<std::optional<QString>> read(QString) override
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        throw CredentialStoreUnavailableError();
    }
    QCoro::Task<> write(QString, QString) override
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        throw CredentialStoreUnavailableError();
    }
};

// Without a credential store the pages that need it (deployments, the sharing settings) each say so once, in the
// words of the text pair; every other page still opens.
TEST_F(RouterTest, WithoutACredentialStoreThePagesThatNeedItSaySoOnce)
{
    m_app.container->overrideWith(
        secureStorageProvider, std::make_shared<SecureStorage>(std::make_shared<NoCredentialStore>()));
    // The sharing settings show the sharing state, which the start-up task "network sharing" makes (this router
    // runs no start-up): made here as that task makes it.
    m_app.container->read(networkSharingProvider);
    const QString notice = AppI18n::pickCurrent(credentialStoreUnavailableText());
    const auto go = [this](const QString &location) {
        test::runTask(app().router()->go(location));
        app().outlet()->finishChange();
        ASSERT_NE(app().outlet()->currentPage(), nullptr) << location.toStdString();
    };
    const auto shownNotices = [this, &notice] {
        int count = 0;
        for (const QLabel *label : app().findChildren<QLabel *>()) {
            count += label->isVisible() && label->text().contains(notice) ? 1 : 0;
        }
        return count;
    };
    go(QStringLiteral("/deployment"));
    EXPECT_TRUE(test::spinUntil([&] { return shownNotices() == 1; })) << shownNotices();
    go(QStringLiteral("/settings"));
    EXPECT_TRUE(test::spinUntil([&] { return shownNotices() == 1; })) << shownNotices();
    EXPECT_EQ(find<QLabel>(QStringLiteral("network-sharing-error"))->text(), notice);
    for (const char *location :
        { "/home", "/nodes", "/policy", "/node-groups", "/process-rules", "/connections", "/traffic" }) {
        go(QString::fromLatin1(location));
        EXPECT_EQ(shownNotices(), 0) << location;
    }
}

TEST_F(RouterTest, AChangedUiLanguageRelabelsTheShellAtOnce)
{
    test::runTask(m_app.storage().setLocale(QStringLiteral("en")));
    auto *home = find<SidebarNavItem>(QStringLiteral("sidebar-nav-home"));
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(home->label(), QStringLiteral("Home"));
    EXPECT_EQ(find(QStringLiteral("title-bar-close"))->toolTip(), QStringLiteral("Close"));

    test::runTask(m_app.storage().setLocale(QStringLiteral("zh")));
    EXPECT_EQ(app().language(), QStringLiteral("zh"));
    EXPECT_EQ(home->label(), QStringLiteral("首页"));
    EXPECT_EQ(find(QStringLiteral("title-bar-close"))->toolTip(), QStringLiteral("关闭"));
    EXPECT_EQ(app().sidebar()->statusCard()->statusText(), QStringLiteral("未连接"));
    test::runTask(m_app.storage().setLocale(QStringLiteral("en")));
}

TEST_F(RouterTest, TheToolkitsOwnTextsFollowTheUiLanguage)
{
    // A text field's standard context menu, as the user opens it.
    const auto menuTexts = [] {
        QLineEdit field(QStringLiteral("text"));
        std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
        QStringList texts;
        for (QAction *action : menu->actions()) {
            if (!action->isSeparator()) {
                texts << action->text().section(QLatin1Char('\t'), 0, 0);
            }
        }
        return texts;
    };
    test::runTask(m_app.storage().setLocale(QStringLiteral("en")));
    app();
    EXPECT_TRUE(menuTexts().contains(QStringLiteral("&Copy")));

    test::runTask(m_app.storage().setLocale(QStringLiteral("de")));
    EXPECT_TRUE(menuTexts().contains(QStringLiteral("&Kopieren"))) << menuTexts().join(u',').toStdString();
    EXPECT_EQ(QCoreApplication::translate("QLineEdit", "Select All"), QStringLiteral("Alles auswählen"));

    // Chinese finds the catalogue under its territory's name.
    test::runTask(m_app.storage().setLocale(QStringLiteral("zh")));
    EXPECT_FALSE(menuTexts().contains(QStringLiteral("&Copy"))) << menuTexts().join(u',').toStdString();

    // A language the toolkit has no catalogue for gets its English texts back, not the previous language's.
    test::runTask(m_app.storage().setLocale(QStringLiteral("vi")));
    EXPECT_TRUE(menuTexts().contains(QStringLiteral("&Copy"))) << menuTexts().join(u',').toStdString();
    test::runTask(m_app.storage().setLocale(QStringLiteral("en")));
}

} // namespace
} // namespace vesk
