// The tray as the app wires it: the lifecycle from the app's own desktop hooks is the click handler, the
// stand-in core carries the connection. With the tray facility answered by the test, the menu follows a
// table of states and a click on a node switches the connection; under X with a tray host (the CTest
// entry "test_tray_host_xcb" runs this on the display scripts/test starts), the real QSystemTrayIcon.

#include "client/app/lifecycle/app_lifecycle.h"
#include "client/app/lifecycle/desktop_hooks_factory.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/diagnostics/connection_log.h"
#include "client/features/tray/tray_service.h"
#include "engine/engine_host.h"
#include "engine/in_memory_messenger.h"
#include "tests/support/crash_process.h"
#include "tests/support/windowless_host.h"

#include "tests/client/features/connect/controller/connection_test_support.h"
#include "tests/client/ui/window/app_test_support.h"

#include <QAction>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <set>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;
using test::spinUntil;

const TrayMenuItem *find(const std::vector<TrayMenuItem> &items, const QString &key)
{
    for (const auto &item : items) {
        if (item.key == key) {
            return &item;
        }
        if (const auto *inner = find(item.items, key)) {
            return inner;
        }
    }
    return nullptr;
}

class TrayHostTest : public test::ConnectionFixture {
protected:
    void SetUp() override
    {
        test::ConnectionFixture::SetUp();
        AppI18n::setActiveLanguage(u"en"_s);
        if (QGuiApplication::platformName() != u"xcb"_s) {
            // No tray host here: the test answers the facility's question.
            m_container->overrideWith(trayServiceProvider,
                std::make_shared<TrayService>(m_container->read(floatingWindowEnabledProvider), [] { return true; },
                    m_container.get()));
        }
        m_hooks = desktopHooks(m_host);
        m_lifecycle = std::dynamic_pointer_cast<AppLifecycle>(m_hooks.createLifecycle(*m_container));
        ASSERT_TRUE(m_lifecycle);
        runTask(m_lifecycle->init());
        m_tray = m_container->read(trayServiceProvider);
        ASSERT_TRUE(m_tray->menuReady());
    }

    // The labels of the switch-node submenu's entries.
    QStringList nodeEntries() const
    {
        QStringList labels;
        if (const TrayMenuItem *nodes = find(m_tray->model(), TrayMenuKey::kOpenNodes)) {
            for (const TrayMenuItem &item : nodes->items) {
                labels << item.label;
            }
        }
        return labels;
    }

    test::WindowlessHost m_host;
    DesktopHooks m_hooks;
    std::shared_ptr<AppLifecycle> m_lifecycle;
    std::shared_ptr<TrayService> m_tray;
};

TEST_F(TrayHostTest, TheMenuFollowsTheStatesAndANodeClickSwitchesTheConnection)
{
    // No nodes: nothing to switch to.
    EXPECT_TRUE(find(m_tray->model(), TrayMenuKey::kOpenNodes)->disabled);
    EXPECT_EQ(m_tray->toolTip(), u"Vesk — Disconnected"_s);

    // Nodes and a group: both sections, fastest tested node first.
    test::OriginServer origin("ok");
    importNodes({ u"Alpha"_s, u"Beta"_s }, origin.port());
    const NodeGroup group = saveGroup(u"Both"_s, { node(u"Alpha"_s).id, node(u"Beta"_s).id });
    runTask(m_container->read(nodesProvider)->recordConnectionTestResults(
        { { node(u"Alpha"_s).id, 80 }, { node(u"Beta"_s).id, 30 } }));
    const QString groupKey = TrayMenuKey::selectNodeGroup(group.id.value_or(-1));
    ASSERT_TRUE(spinUntil([&] { return find(m_tray->model(), groupKey) && nodeEntries().size() >= 5; }, 20s))
        << nodeEntries().join(u" | "_s).toStdString();
    const QStringList entries = nodeEntries();
    EXPECT_TRUE(entries.contains(u"Manual nodes"_s)) << entries.join(u" | "_s).toStdString();
    EXPECT_TRUE(find(m_tray->model(), TrayMenuKey::selectNode(node(u"Beta"_s).id)));

    // Connected through Alpha: the status line, the disconnect item and the tool tip say so.
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected)
        << ConnectionLog::instance().entries().join(u'\n').right(3000).toStdString();
    ASSERT_TRUE(spinUntil([&] { return m_tray->toolTip().endsWith(u"\nAlpha"_s); }, 20s))
        << m_tray->toolTip().toStdString();
    EXPECT_TRUE(find(m_tray->model(), TrayMenuKey::kDisconnect));
    EXPECT_TRUE(runningConfig().dump().find("Alpha") != std::string::npos);

    // A click on Beta in the rendered menu goes through the app's handler to the controller and the core.
    const QString betaKey = TrayMenuKey::selectNode(node(u"Beta"_s).id);
    auto *beta = m_tray->menu()->findChild<QAction *>(betaKey);
    ASSERT_TRUE(beta);
    beta->trigger();
    ASSERT_TRUE(spinUntil([&] { return m_tray->toolTip().endsWith(u"\nBeta"_s); }, 30s))
        << m_tray->toolTip().toStdString();
    // The tool tip follows the selection at once; the switch then restarts the core, so it ends connected
    // with Beta a little later.
    EXPECT_TRUE(spinUntil(
        [&] {
            return status() == MihomoStatus::connected
                && runningConfig().dump().find("\"name\":\"Beta\"") != std::string::npos;
        },
        30s))
        << "the core runs with Beta";
    ASSERT_TRUE(spinUntil([&] { return find(m_tray->model(), betaKey) && find(m_tray->model(), betaKey)->checked; }, 20s));
    EXPECT_FALSE(find(m_tray->model(), TrayMenuKey::selectNode(node(u"Alpha"_s).id))->checked);

    // The disconnect item too, once the rendered menu holds it again (it is rebuilt a turn after the model).
    QPointer<QAction> disconnect;
    ASSERT_TRUE(spinUntil(
        [&] { return (disconnect = m_tray->menu()->findChild<QAction *>(TrayMenuKey::kDisconnect)) != nullptr; }, 20s));
    disconnect->trigger();
    ASSERT_TRUE(spinUntil([&] { return m_tray->toolTip() == u"Vesk — Disconnected"_s; }, 30s));
}

// While connected the menu's inputs change all the time (latencies, the connected time, the order of the
// fastest nodes). A submenu the user opened stays open under them, its labels follow in place, and a click
// on one of its nodes switches the connection; the items that changed meanwhile come in once it has closed.
TEST_F(TrayHostTest, AnOpenSubmenuStaysOpenWhileTheStateChangesAndItsNodeSwitches)
{
    test::OriginServer origin("ok");
    importNodes({ u"Alpha"_s, u"Beta"_s }, origin.port());
    const qint64 alpha = node(u"Alpha"_s).id;
    const qint64 beta = node(u"Beta"_s).id;
    const std::shared_ptr<NodesNotifier> nodes = m_container->read(nodesProvider);
    runTask(nodes->recordConnectionTestResults({ { alpha, 30 }, { beta, 80 } }));
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    const QString alphaKey = TrayMenuKey::selectNode(alpha);
    const QString betaKey = TrayMenuKey::selectNode(beta);
    ASSERT_TRUE(spinUntil([&] { return m_tray->menu()->findChild<QAction *>(betaKey) != nullptr; }, 20s));

    // Every 100 ms new latencies; every fifth time Beta is the faster one, which reorders the nodes.
    int ticks = 0;
    QTimer changes;
    changes.setInterval(100);
    QObject::connect(&changes, &QTimer::timeout, &changes, [&] {
        ++ticks;
        std::map<qint64, qint64> results { { alpha, 30 + ticks % 7 }, { beta, 80 } };
        if (ticks % 5 == 0) {
            results = { { alpha, 90 }, { beta, 40 } };
        }
        [](std::shared_ptr<NodesNotifier> notifier, std::map<qint64, qint64> values) -> QCoro::Task<> {
            co_await notifier->recordConnectionTestResults(std::move(values));
        }(nodes, std::move(results));
    });
    changes.start();

    QMenu *menu = m_tray->menu();
    menu->popup(QPoint(200, 200));
    ASSERT_TRUE(spinUntil([&] { return menu->isVisible(); }, 10s));
    const QPointer<QMenu> switchNode = menu->findChild<QMenu *>(TrayMenuKey::kOpenNodes);
    ASSERT_TRUE(switchNode);
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(switchNode->menuAction()).center());
    ASSERT_TRUE(spinUntil([&] { return switchNode && switchNode->isVisible(); }, 10s));
    const QPointer<QAction> alphaAction = switchNode->findChild<QAction *>(alphaKey);
    const QPointer<QAction> betaAction = switchNode->findChild<QAction *>(betaKey);
    ASSERT_TRUE(alphaAction && betaAction);

    std::set<QString> alphaLabels;
    const int ticksAtOpen = ticks;
    QElapsedTimer open;
    open.start();
    spinUntil(
        [&] {
            if (alphaAction) {
                alphaLabels.insert(alphaAction->text());
            }
            return !switchNode || !switchNode->isVisible() || !betaAction || open.elapsed() >= 3000;
        },
        10s);
    changes.stop();
    ASSERT_TRUE(switchNode && switchNode->isVisible() && menu->isVisible()) << "closed after " << open.elapsed();
    ASSERT_TRUE(alphaAction && betaAction);
    EXPECT_GE(open.elapsed(), 3000);
    EXPECT_GE(ticks - ticksAtOpen, 5) << "the state changed while the submenu was open";
    EXPECT_GT(alphaLabels.size(), 1u) << "the labels follow in place";

    QTest::mouseClick(switchNode, Qt::LeftButton, {}, switchNode->actionGeometry(betaAction).center());
    EXPECT_TRUE(spinUntil(
        [&] {
            return status() == MihomoStatus::connected
                && runningConfig().dump().find("\"name\":\"Beta\"") != std::string::npos;
        },
        30s))
        << "the core runs with Beta";
    EXPECT_FALSE(menu->isVisible());

    // Closed, the menu holds the items of the latest model.
    ASSERT_TRUE(
        spinUntil([&] { return find(m_tray->model(), betaKey) && find(m_tray->model(), betaKey)->checked; }, 20s));
    const TrayMenuItem *modelNodes = find(m_tray->model(), TrayMenuKey::kOpenNodes);
    ASSERT_TRUE(modelNodes);
    QStringList modelKeys;
    for (const TrayMenuItem &item : modelNodes->items) {
        modelKeys << item.key;
    }
    QStringList shownKeys;
    for (const QAction *action : m_tray->menu()->findChild<QMenu *>(TrayMenuKey::kOpenNodes)->actions()) {
        shownKeys << action->objectName();
    }
    EXPECT_EQ(shownKeys, modelKeys);
}

// A click on the node that already carries the connection (its check mark on) changes nothing: no core is
// started and the system proxy is not touched.
TEST_F(TrayHostTest, ChoosingTheCurrentNodeFromTheTrayRestartsNothing)
{
    test::OriginServer origin("ok");
    importNodes({ u"Alpha"_s }, origin.port());
    runTask(m_container->read(nodesProvider)->recordConnectionTestResults({ { node(u"Alpha"_s).id, 30 } }));
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    const QString alphaKey = TrayMenuKey::selectNode(node(u"Alpha"_s).id);
    QPointer<QAction> alpha;
    ASSERT_TRUE(spinUntil(
        [&] {
            alpha = m_tray->menu()->findChild<QAction *>(alphaKey);
            return alpha && alpha->isChecked();
        },
        20s));
    expectChoosingRestartsNothing([&] { alpha->trigger(); });
}

TEST_F(TrayHostTest, TheRealTrayIconSitsInTheTrayHost)
{
    if (QGuiApplication::platformName() != u"xcb"_s) {
        GTEST_SKIP() << "needs an X display with a tray host (test_tray_host_xcb)";
    }
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    QSystemTrayIcon *icon = m_tray->icon();
    ASSERT_TRUE(icon);
    EXPECT_TRUE(icon->isVisible());
    EXPECT_EQ(icon->contextMenu(), m_tray->menu());
    EXPECT_FALSE(icon->icon().isNull());
    EXPECT_EQ(icon->toolTip(), u"Vesk — Disconnected"_s);
    EXPECT_TRUE(spinUntil([&] { return !icon->geometry().isEmpty(); }, 10s)) << "the host embeds the icon";

    test::OriginServer origin("ok");
    importNodes({ u"Alpha"_s }, origin.port());
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    runTask(m_controller->connect());
    ASSERT_TRUE(spinUntil([&] { return icon->toolTip().startsWith(u"Vesk — Connected · "_s); }, 20s))
        << icon->toolTip().toStdString();
    runTask(m_controller->disconnect());
    EXPECT_TRUE(spinUntil([&] { return icon->toolTip() == u"Vesk — Disconnected"_s; }, 20s));
    m_tray->dispose();
    EXPECT_FALSE(m_tray->icon());
}

// "Quit Vesk" chosen from the shown menu while the connection recovers: the status line changes under the open
// menu, and the click still runs the whole ordered shutdown, also while the repair restarts the core.
struct QuitWhileRecovering {
    const char *name;
    // Makes the running connection fail: the exit stops answering its check, or the core ends by itself.
    bool coreEnds;
};

class TrayQuitWhileRecoveringTest : public TrayHostTest, public ::testing::WithParamInterface<QuitWhileRecovering> {
protected:
    void SetUp() override
    {
        m_healthInterval = 300ms;
        TrayHostTest::SetUp();
    }

    // Ends the running core as a crash would.
    void endCore() { test::crashProcess(m_bridge->runtime().processId()); }
};

TEST_P(TrayQuitWhileRecoveringTest, QuitFromTheShownMenuStopsTheCoreAndGivesTheProxyBack)
{
    test::LogCapture log;
    test::OriginServer origin("ok");
    importNodes({ u"Alpha"_s }, origin.port());
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    ASSERT_EQ(systemProxyServer(), u"127.0.0.1:%1"_s.arg(m_mixedPort));
    // The connected core ends now, and every core the repair starts ends soon after its start. The first one ends
    // once the connection stands, not at a time after its start: on a busy machine the connect outlasted that.
    std::optional<test::ScopedEnvironment> coreEnds;
    if (GetParam().coreEnds) {
        coreEnds.emplace(std::initializer_list<std::pair<const char *, const char *>> {
            { "STANDIN_EXIT_AFTER_MS", "1500" } });
        endCore();
    }

    QMenu *menu = m_tray->menu();
    menu->popup(QPoint(200, 200));
    ASSERT_TRUE(spinUntil([&] { return menu->isVisible(); }, 10s));
    if (!GetParam().coreEnds) {
        writeDelays({ { u"Alpha"_s, 0 } });
    }
    ASSERT_TRUE(spinUntil([&] { return status() == MihomoStatus::recovering; }, 30s))
        << log.lines().join(u'\n').toStdString();
    if (GetParam().coreEnds) {
        ASSERT_TRUE(spinUntil([&] { return !log.matching(u"Restarting the configured core"_s).isEmpty(); }, 30s))
            << log.lines().join(u'\n').toStdString();
    }
    ASSERT_TRUE(spinUntil(
        [&] {
            const TrayMenuItem *header = find(m_tray->model(), u"header"_s);
            return header && header->label.contains(u"recovering"_s);
        },
        10s));
    ASSERT_TRUE(menu->isVisible());
    QAction *quit = menu->findChild<QAction *>(TrayMenuKey::kQuit);
    ASSERT_TRUE(quit);
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(quit).center());

    ASSERT_TRUE(spinUntil([&] { return m_store->isClosed(); }, 60s)) << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(m_lifecycle->isShuttingDown());
    EXPECT_FALSE(m_bridge->runtime().isRunning());
    EXPECT_EQ(status(), MihomoStatus::disconnected);
    EXPECT_EQ(m_proxySettings->read("ProxyEnable"), Json(0));
    EXPECT_EQ(systemProxyServer(), u"corp.example:3128"_s);
    EXPECT_TRUE(log.matching(u"[shutdown]"_s).filter(u" failed: "_s).isEmpty()) << log.lines().join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Recovering, TrayQuitWhileRecoveringTest,
    ::testing::Values(QuitWhileRecovering { "TheExitCheckFails", false },
        QuitWhileRecovering { "TheRepairRestartsTheCore", true }),
    [](const ::testing::TestParamInfo<QuitWhileRecovering> &info) { return std::string(info.param.name); });

} // namespace
} // namespace vesk
