// The home page as a user drives it, with the app's own providers over the stand-in core: a node picked by
// typing and Enter, a group and a subscription picked from their dialogs, connect and disconnect through the
// connect card, live figures while bytes flow through the mixed port, the listener controls.

#include "client/core/language/app_language.h"
#include "client/core/storage/local_store.h"
#include "client/features/connect/providers/listener_providers.h"
#include "client/features/connect/traffic_history/traffic_history.h"
#include "client/features/dashboard/state/dashboard_providers.h"
#include "client/features/dashboard/ui/current_node_card.h"
#include "client/features/dashboard/ui/dashboard_screen.h"
#include "client/features/dashboard/ui/hero_card.h"
#include "client/features/dashboard/ui/icon_button.h"
#include "client/features/dashboard/ui/picker_dialogs.h"
#include "client/features/dashboard/ui/proxy_listener_controls.h"
#include "client/features/dashboard/ui/speed_test_card.h"
#include "client/features/dashboard/ui/stats_strip.h"
#include "client/features/dashboard/ui/traffic_chart.h"
#include "client/features/policy/store/policy_list_notifier.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "client/ui/components/compact_switch.h"
#include "client/ui/components/desktop_dropdown.h"
#include "client/ui/components/setting_switch.h"
#include "client/ui/components/snack_bar.h"

#include "tests/client/features/connect/controller/connection_test_support.h"
#include "tests/client/ui/window/shell_frame.h"

#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <QCoro/QCoroTimer>

#include <cstring>
#include <memory>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk::dashboard {
namespace {

using test::runTask;
using test::spinUntil;

// A loopback server that sends back whatever it is sent, for as long as the client keeps the connection.
class EchoServer {
public:
    EchoServer()
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *peer = m_server.nextPendingConnection()) {
                QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer] { peer->write(peer->readAll()); });
            }
        });
    }
    int port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

// One tunnel through the mixed port to the echo server, kept open while bytes go back and forth, so that
// successive connections reports of the core see the same connection grow.
class HeldTunnel {
public:
    HeldTunnel(int proxyPort, int targetPort)
        : m_targetPort(targetPort)
    {
        m_socket.connectToHost(u"127.0.0.1"_s, quint16(proxyPort));
        QObject::connect(&m_socket, &QTcpSocket::connected, &m_socket, [this] {
            m_socket.write(QStringLiteral("CONNECT 127.0.0.1:%1 HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n\r\n")
                               .arg(m_targetPort)
                               .toLatin1());
        });
        QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket, [this] {
            const QByteArray data = m_socket.readAll();
            if (m_open) {
                m_received += data.size();
            } else if (data.contains(" 200")) {
                m_open = true;
            }
        });
    }
    bool waitOpen()
    {
        return spinUntil([this] { return m_open; }, 10s);
    }
    void send() { m_socket.write(QByteArray(64 * 1024, 'e')); }
    qint64 received() const { return m_received; }

private:
    QTcpSocket m_socket;
    int m_targetPort;
    bool m_open = false;
    qint64 m_received = 0;
};

// Finished tasks for the loader and the binding check (coroutines without captures).
QCoro::Task<std::vector<LanProxyAddress>> readyList(std::vector<LanProxyAddress> list)
{
    co_return list;
}

QCoro::Task<> bound()
{
    co_return;
}

class DashboardPageTest : public test::ConnectionFixture {
protected:
    void TearDown() override
    {
        // The watchers of a test body hold references to its locals, which are gone by now; the stop below
        // would call them.
        m_context.reset();
        m_page.reset();
        test::ConnectionFixture::TearDown();
    }

    DashboardScreen &page()
    {
        if (!m_page) {
            m_page = std::make_unique<DashboardScreen>(*m_container);
            m_page->resize(1280, 720);
            m_page->show();
            QCoreApplication::processEvents();
        }
        return *m_page;
    }
    // The shown widget with that key (closed dialogs linger hidden until they are deleted), else any.
    template<typename T = QWidget> T *find(const QString &key)
    {
        const auto all = page().window()->findChildren<T *>(key);
        for (T *widget : all) {
            if (widget->isVisible()) {
                return widget;
            }
        }
        return all.isEmpty() ? nullptr : all.first();
    }
    void click(QWidget *widget)
    {
        ASSERT_NE(widget, nullptr);
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
        QCoreApplication::processEvents();
    }
    void click(const QString &key)
    {
        QWidget *widget = find(key);
        ASSERT_NE(widget, nullptr) << key.toStdString();
        click(widget);
    }
    HeroActionButton *action() { return page().heroCard()->actionButton(); }
    bool shown(const QString &key)
    {
        const auto all = page().window()->findChildren<QWidget *>(key);
        return std::any_of(all.begin(), all.end(), [](QWidget *w) { return w->isVisible(); });
    }
    // Marks the imported nodes as tested, so the node picker offers them.
    void markTested(const std::vector<Node> &nodes)
    {
        std::map<qint64, qint64> results;
        qint64 latency = 40;
        for (const Node &node : nodes) {
            results[node.id] = latency;
            latency += 30;
        }
        runTask(m_container->read(nodesProvider)->recordConnectionTestResults(results));
    }
    void connectAndWait(QStringList &labels)
    {
        QObject::connect(
            m_container->read(dashboardVmProvider).get(), &Notifier::changed, m_context.get(), [this, &labels] {
                if (labels.isEmpty() || labels.last() != action()->text()) {
                    labels << action()->text();
                }
            });
        ASSERT_TRUE(action()->isEnabled());
        click(action());
        ASSERT_TRUE(spinUntil([&] { return status() == MihomoStatus::connected; }, 60s))
            << labels.join(u", "_s).toStdString()
            << "; the core's error: " << m_bridge->state().value().errorMessage().value_or(QString()).toStdString();
        spinUntil([&] { return action()->text() == u"Disconnect"_s; }, 5s);
    }
    void disconnectAndWait()
    {
        EXPECT_EQ(action()->text(), u"Disconnect"_s);
        click(action());
        ASSERT_TRUE(spinUntil([&] { return status() == MihomoStatus::disconnected; }, 30s));
        EXPECT_TRUE(spinUntil([&] { return action()->text() == u"Connect"_s; }, 5s));
    }

    std::unique_ptr<DashboardScreen> m_page;
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
};

TEST_F(DashboardPageTest, NodePickedByTypingConnectsShowsLiveFiguresAndDisconnects)
{
    test::OriginServer origin(std::string(256 * 1024, 'x'));
    const std::vector<Node> nodes = importNodes({ u"Alpha"_s, u"Beta"_s, u"Gamma"_s }, origin.port());
    markTested(nodes);

    click(u"dashboard-switch-node"_s);
    auto *search = find<QLineEdit>(u"node-picker-search"_s);
    ASSERT_NE(search, nullptr);
    EXPECT_TRUE(search->hasFocus() || search->window() != QApplication::focusWidget())
        << "the search field takes the focus";
    QTest::keyClicks(search, u"  be  "_s);
    auto *picker = find<NodePickerDialog>(u"node-picker"_s);
    ASSERT_EQ(picker->sections().size(), 1u);
    ASSERT_EQ(picker->sections().front().nodes.size(), 1u);
    QTest::keyClick(search, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return m_container->read(currentNodeIdProvider)->value() == node(u"Beta"_s).id; }));
    EXPECT_EQ(page().outletCard()->exitRow()->title(), u"Beta"_s);
    EXPECT_EQ(page().outletCard()->exitRow()->label(), u"Exit node"_s);

    QStringList labels;
    connectAndWait(labels);
    EXPECT_TRUE(labels.contains(u"Connecting"_s)) << labels.join(u", "_s).toStdString();
    EXPECT_EQ(labels.last(), u"Disconnect"_s);
    EXPECT_EQ(QColor(action()->fillColor()).rgba(), AppPalette::error);

    // Bytes through the mixed port move the rates and the chart.
    bool rateSeen = false;
    bool chartSeen = false;
    const auto look = [&] {
        const auto &metrics = page().stats()->metrics();
        rateSeen = rateSeen || metrics[1].value != u"0"_s || metrics[2].value != u"0"_s;
        const auto &shown = page().chart()->targetState();
        for (const auto *series : { &shown.direct, &shown.proxy }) {
            for (double value : *series) {
                chartSeen = chartSeen || value > 0;
            }
        }
    };
    QObject::connect(m_container->read(dashboardVmProvider).get(), &Notifier::changed, m_context.get(), look);
    QObject::connect(m_container->read(trafficHistoryProvider).get(), &Notifier::changed, m_context.get(), look);
    EchoServer echo;
    HeldTunnel tunnel(m_mixedPort, echo.port());
    ASSERT_TRUE(tunnel.waitOpen());
    for (int round = 0; round < 300 && !(rateSeen && chartSeen); ++round) {
        tunnel.send();
        spinUntil([] { return false; }, 100ms);
    }
    EXPECT_GT(tunnel.received(), 64 * 1024);
    EXPECT_TRUE(rateSeen) << "the statistics strip showed a rate";
    EXPECT_TRUE(chartSeen) << "the chart drew a sample above zero; connections: "
                           << runTask(m_container->read(mihomoControllerApiProvider)->getConnections()).dump();

    disconnectAndWait();
    const auto &cleared = page().chart()->targetState();
    EXPECT_TRUE(std::all_of(cleared.proxy.begin(), cleared.proxy.end(), [](double v) { return v == 0; }))
        << "the chart falls back to flat zero lines";
}

// Choosing the node that already carries the connection changes nothing: the same core keeps running and the
// system proxy is not touched.
TEST_F(DashboardPageTest, PickingTheCurrentNodeAgainRestartsNothing)
{
    test::OriginServer origin("ok");
    const std::vector<Node> nodes = importNodes({ u"Alpha"_s, u"Beta"_s }, origin.port());
    markTested(nodes);
    runTask(m_controller->selectNode(node(u"Beta"_s)));
    QStringList labels;
    connectAndWait(labels);
    // The connect ends by handing the system proxy over.
    ASSERT_TRUE(spinUntil([&] { return m_systemProxy->calls.contains(u"enable"_s); }, 20s));
    expectChoosingRestartsNothing([&] {
        click(u"dashboard-switch-node"_s);
        auto *search = find<QLineEdit>(u"node-picker-search"_s);
        ASSERT_NE(search, nullptr);
        QTest::keyClicks(search, u"beta"_s);
        ASSERT_EQ(find<NodePickerDialog>(u"node-picker"_s)->sections().front().nodes.size(), 1u);
        QTest::keyClick(search, Qt::Key_Return);
        ASSERT_TRUE(spinUntil([&] { return !shown(u"node-picker"_s); }, 10s));
    });
    EXPECT_EQ(m_container->read(currentNodeIdProvider)->value(), node(u"Beta"_s).id);
    disconnectAndWait();
}

TEST_F(DashboardPageTest, GroupPickedFromItsDialogConnectsAsTheExitGroup)
{
    test::OriginServer origin(std::string(1024, 'g'));
    const std::vector<Node> nodes = importNodes({ u"Alpha"_s, u"Beta"_s }, origin.port());
    const NodeGroup group = saveGroup(u"Pair"_s, { nodes[0].id, nodes[1].id });

    click(u"dashboard-switch-group"_s);
    ASSERT_NE(find(u"group-choice-%1"_s.arg(*group.id)), nullptr);
    click(u"group-choice-%1"_s.arg(*group.id));
    ASSERT_TRUE(spinUntil([&] { return m_container->read(currentNodeGroupIdProvider)->value() == group.id; }));
    EXPECT_EQ(page().outletCard()->exitRow()->label(), u"Exit group"_s);
    EXPECT_EQ(page().outletCard()->exitRow()->title(), u"Pair"_s);
    EXPECT_TRUE(page().outletCard()->exitRow()->isGroup());
    // The strategy in the page's language, not the stored Chinese label.
    EXPECT_EQ(page().outletCard()->exitRow()->subtitle(), u"\U0001F4E6 Fallback · 2 nodes"_s);

    QStringList labels;
    connectAndWait(labels);
    EXPECT_EQ(runningConfig()["proxy-groups"].is_array(), true);
    disconnectAndWait();
}

TEST_F(DashboardPageTest, SubscriptionConnectShowsItsProgressAndCancels)
{
    test::OriginServer origin(std::string(1024, 's'));
    const std::vector<Node> nodes = importNodes({ u"Alpha"_s, u"Beta"_s }, origin.port());
    // The probe cores take their time, so the connect is still running when the user cancels it.
    writeDelays({ { probeName(nodes[0].id), 0 }, { probeName(nodes[1].id), 0 } });
    NodeSubscription subscription;
    subscription.id = 4242;
    subscription.name = u"Team"_s;
    subscription.url = u"http://127.0.0.1:9/team"_s;
    subscription.nodeIds = { nodes[0].id, nodes[1].id };
    subscription.updatedAt = QDateTime::currentDateTimeUtc();
    runTask(localStore().box(u"nodes_cache"_s)->put(u"subscriptions"_s, Json::array({ subscription.toJson() })));
    m_container->read(subscriptionsProvider)->reload();

    click(u"dashboard-switch-subscription"_s);
    click(u"subscription-choice-4242"_s);
    ASSERT_TRUE(spinUntil([&] { return m_container->read(currentSubscriptionProvider)->value().has_value(); }));
    EXPECT_EQ(page().outletCard()->headerText(), u"Current outlet · Team"_s);
    EXPECT_EQ(page().outletCard()->switchButton(1)->property("highlighted").toBool(), true);

    click(action());
    IconTextButton *cancel = page().heroCard()->cancelButton();
    ASSERT_TRUE(spinUntil([&] { return cancel->isVisible(); }, 20s));
    EXPECT_TRUE(cancel->label().endsWith(u" · Cancel"_s)) << cancel->label().toStdString();
    EXPECT_FALSE(cancel->toolTip().isEmpty());
    click(cancel);
    ASSERT_TRUE(spinUntil([&] { return action()->isVisible(); }, 30s));
    EXPECT_EQ(
        m_container->read(subscriptionConnectionProgressProvider)->value().phase, SubscriptionConnectionPhase::idle);
    EXPECT_TRUE(spinUntil([&] { return status() == MihomoStatus::disconnected; }, 30s));
    EXPECT_EQ(action()->text(), u"Connect"_s);
}

TEST_F(DashboardPageTest, RefusalsEndAsOneSnackBarAndNoticesReplaceEmptyPickers)
{
    click(action());
    ASSERT_TRUE(spinUntil([&] { return !currentSnackBarText(&page()).isEmpty(); }));
    EXPECT_EQ(currentSnackBarText(&page()), u"FormatException: Select a node or node group first"_s);

    click(u"dashboard-switch-node"_s);
    EXPECT_EQ(currentSnackBarText(&page()), u"Add a node first"_s);
    EXPECT_EQ(find(u"node-picker"_s), nullptr);
    importNodes({ u"Alpha"_s }, 9);
    click(u"dashboard-switch-node"_s);
    EXPECT_EQ(currentSnackBarText(&page()), u"The current exit has no available nodes"_s);
    click(u"dashboard-switch-group"_s);
    EXPECT_EQ(currentSnackBarText(&page()), u"Create a node group first"_s);
    click(u"dashboard-switch-front-proxy"_s);
    EXPECT_EQ(currentSnackBarText(&page()), u"Select an outlet first"_s);

    // The same refusal once the page is no longer shown leaves no snack bar.
    for (QWidget *bar : page().findChildren<QWidget *>(u"snack-bar"_s)) {
        delete bar;
    }
    page().hide();
    ASSERT_TRUE(action()->isEnabled());
    action()->click();
    spinUntil([] { return false; }, 200ms);
    EXPECT_TRUE(page().findChildren<QWidget *>(u"snack-bar"_s).isEmpty());
}

TEST_F(DashboardPageTest, TheNodePickerShowsEachNodesFlag)
{
    markTested(importNodes({ u"Tokyo 1"_s }, 9));
    ASSERT_EQ(node(u"Tokyo 1"_s).country, u"JP"_s);

    click(u"dashboard-switch-node"_s);
    QWidget *list = find(u"node-picker-list"_s);
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(spinUntil([&] { return list->isVisible() && list->width() > 60; }));
    // The flag sits at the row's left edge: Japan's red disc, where a missing image would leave the grey globe.
    const QImage shot = list->grab().toImage();
    bool red = false;
    for (int y = 0; y < shot.height() && !red; ++y) {
        for (int x = 0; x < std::min(shot.width(), 60) && !red; ++x) {
            const QColor pixel = shot.pixelColor(x, y);
            red = pixel.red() > 150 && pixel.green() < 60 && pixel.blue() < 90;
        }
    }
    EXPECT_TRUE(red);
    click(u"picker-cancel"_s);
}

// The node picker without the mouse: Down leaves the search field for the list, the arrows move the row, Enter
// chooses it; Escape closes the picker without a choice.
TEST_F(DashboardPageTest, TheNodePickerIsDrivenByKeys)
{
    const std::vector<Node> nodes = importNodes({ u"Alpha"_s, u"Beta"_s, u"Gamma"_s }, 9);
    markTested(nodes);
    click(u"dashboard-switch-node"_s);
    auto *picker = find<NodePickerDialog>(u"node-picker"_s);
    ASSERT_NE(picker, nullptr);
    ASSERT_EQ(picker->sections().size(), 1u);
    const std::vector<Node> offered = picker->sections().front().nodes;
    ASSERT_EQ(offered.size(), 3u);
    auto *list = find<QListView>(u"node-picker-list"_s);
    QTest::keyClick(picker->searchField(), Qt::Key_Down);
    ASSERT_TRUE(list->currentIndex().isValid());
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return m_container->read(currentNodeIdProvider)->value() == offered[1].id; }));
    EXPECT_TRUE(spinUntil([&] { return !shown(u"node-picker"_s); }));

    click(u"dashboard-switch-node"_s);
    ASSERT_NE(find<NodePickerDialog>(u"node-picker"_s), nullptr);
    QTest::keyClick(find<NodePickerDialog>(u"node-picker"_s)->searchField(), Qt::Key_Escape);
    EXPECT_TRUE(spinUntil([&] { return !shown(u"node-picker"_s); }));
    EXPECT_EQ(m_container->read(currentNodeIdProvider)->value(), offered[1].id);
}

TEST_F(DashboardPageTest, PickersOfferOnlyWhatCanBeChosenAndCancelCallsNothing)
{
    const std::vector<Node> nodes = importNodes({ u"Alpha"_s, u"Beta"_s, u"Gamma"_s, u"Delta"_s }, 9);
    markTested(nodes);
    const NodeGroup group = saveGroup(u"Pair"_s, { node(u"Beta"_s).id, node(u"Gamma"_s).id });
    runTask(m_controller->selectNodeGroup(group));

    // The front-proxy list leaves out every member of the current exit group.
    click(u"dashboard-switch-front-proxy"_s);
    auto *picker = find<NodePickerDialog>(u"node-picker"_s);
    ASSERT_NE(picker, nullptr);
    QStringList offered;
    for (const PickerSection &section : picker->sections()) {
        for (const Node &candidate : section.nodes) {
            offered << candidate.name;
        }
    }
    EXPECT_EQ(offered, (QStringList { u"Alpha"_s, u"Delta"_s }));
    ASSERT_NE(find(u"node-picker-clear-front-proxy"_s), nullptr);
    QTest::keyClicks(picker->searchField(), u"nothing like this"_s);
    EXPECT_EQ(picker->emptyText(), u"No matches"_s);
    click(u"picker-cancel"_s);
    EXPECT_TRUE(spinUntil([&] { return !shown(u"node-picker"_s); }));
    EXPECT_EQ(m_container->read(currentFrontProxyNodeIdProvider)->value(), std::nullopt);

    // Only saved policies with rules are offered, 68 px a row up to 420 px; Cancel leaves the active one.
    const std::optional<qint64> active = m_container->read(activePolicyIdProvider)->value();
    std::vector<Policy> qualifying;
    // The saved policies arrive from the store when it has read them, later on a loaded machine.
    ASSERT_TRUE(spinUntil([&] {
        qualifying.clear();
        for (const Policy &policy : m_container->read(policyListProvider)->policies()) {
            if (policy.id && !policy.rules.empty()) {
                qualifying.push_back(policy);
            }
        }
        return !qualifying.empty();
    }));
    click(u"dashboard-policy-button"_s);
    QWidget *list = find(u"policy-picker-list"_s);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->height(), std::min(68 * int(qualifying.size()), 420));
    for (const Policy &policy : qualifying) {
        EXPECT_NE(find(u"policy-choice-%1"_s.arg(*policy.id)), nullptr) << policy.name.toStdString();
    }
    click(u"picker-cancel"_s);
    EXPECT_TRUE(spinUntil([&] { return !shown(u"policy-picker-list"_s); }));
    EXPECT_EQ(m_container->read(activePolicyIdProvider)->value(), active);

    // The subscription dialog opens even without subscriptions.
    click(u"dashboard-switch-subscription"_s);
    auto *empty = find<QLabel>(u"subscription-picker-empty"_s);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text(), u"Import a subscription first"_s);
    click(u"picker-cancel"_s);
    EXPECT_EQ(m_container->read(currentSubscriptionProvider)->value(), std::nullopt);
}

TEST_F(DashboardPageTest, ListenerControlsGoThroughTheControllerAndTheSettings)
{
    // This computer's LAN addresses as the loader lists them; binding is checked elsewhere.
    auto listed = std::make_shared<std::vector<LanProxyAddress>>(
        std::vector<LanProxyAddress> { { u"192.168.50.7"_s, u"eth0"_s } });
    auto loader = std::make_shared<LanProxyAddressLoader>();
    loader->load = [listed] { return readyList(*listed); };
    m_container->overrideWith(lanProxyAddressLoaderProvider, loader);
    auto binding = std::make_shared<LanProxyBindingCheck>();
    binding->check = [](QString, int) { return bound(); };
    m_container->overrideWith(lanProxyBindingCheckProvider, binding);

    ProxyListenerControls *controls = page().listenerControls();
    EXPECT_EQ(find<QLabel>(u"local-proxy-address"_s)->text(), u"127.0.0.1:%1"_s.arg(m_mixedPort));
    ASSERT_TRUE(spinUntil([&] { return controls->lanDropdown()->options().size() == 2; }));
    EXPECT_FALSE(controls->lanCopyButton()->isEnabled());
    EXPECT_FALSE(find(u"lan-proxy-warning"_s)->isVisible());

    // Choosing the listed address turns the LAN listener on through the controller.
    runTask(controls->chooseLan(u"192.168.50.7"_s));
    ASSERT_TRUE(spinUntil([&] { return controls->lanDropdown()->value() == u"192.168.50.7"_s; }))
        << currentSnackBarText(&page()).toStdString() << " "
        << setting(u"proxy_listeners_v1"_s).value_or(Json()).dump();
    EXPECT_EQ(setting(u"proxy_listeners_v1"_s), Json({ { "lanEnabled", true }, { "lanAddress", "192.168.50.7" } }));
    EXPECT_TRUE(controls->lanCopyButton()->isEnabled());
    EXPECT_TRUE(find(u"lan-proxy-warning"_s)->isVisible()) << "every device on the network can use it";

    // The address goes away; the panel still lists it until refreshed, and the controller refuses it.
    listed->clear();
    DesktopDropdownCore *dropdown = controls->lanDropdown();
    dropdown->toggleMenu();
    ASSERT_TRUE(spinUntil([&] { return dropdown->menuPanel() != nullptr; }));
    auto rows = dropdown->menuPanel()->findChildren<detail::DropdownMenuRow *>();
    auto row = std::find_if(rows.begin(), rows.end(), [](auto *r) { return r->label().startsWith(u"192.168.50.7"_s); });
    ASSERT_NE(row, rows.end());
    click(*row);
    ASSERT_TRUE(spinUntil([&] { return !currentSnackBarText(&page()).isEmpty(); }));
    EXPECT_EQ(currentSnackBarText(&page()), u"FormatException: Select an available LAN IP address."_s);
    EXPECT_EQ(setting(u"proxy_listeners_v1"_s)->at("lanEnabled"), true) << "the stored choice is not changed";

    // After a refresh the vanished address shows as unavailable and cannot be copied.
    click(controls->refreshButton());
    ASSERT_TRUE(spinUntil([&] {
        return controls->lanDropdown()->options().size() == 2 && !controls->lanDropdown()->options()[1].enabled;
    }));
    EXPECT_EQ(controls->lanDropdown()->fieldText(), u"192.168.50.7:%1"_s.arg(m_mixedPort));
    EXPECT_FALSE(controls->lanCopyButton()->isEnabled());

    // The system proxy switch goes through the controller, which stores the choice.
    SettingSwitch *systemProxy = controls->systemProxySwitch();
    ASSERT_TRUE(systemProxy->value());
    click(systemProxy->control());
    ASSERT_TRUE(spinUntil([&] { return !systemProxy->isBusy(); }));
    EXPECT_EQ(setting(u"system_proxy_enabled"_s), Json(false));
    EXPECT_FALSE(systemProxy->value());
    EXPECT_TRUE(m_systemProxy->calls.contains(u"disable(core stopped)"_s))
        << m_systemProxy->calls.join(u", "_s).toStdString();

    // TUN stores its switch and says when it applies; the core is not touched.
    SettingSwitch *tun = controls->tunSwitch();
    click(tun->control());
    ASSERT_TRUE(spinUntil([&] { return !tun->isBusy(); }));
    EXPECT_EQ(setting(u"tun_enabled"_s), Json(true));
    EXPECT_TRUE(currentSnackBarText(&page()).startsWith(u"TUN takes effect on the next connection."_s));
    EXPECT_EQ(status(), MihomoStatus::disconnected);
    EXPECT_FALSE(m_bridge->runtime().isRunning());
    EXPECT_EQ(m_container->read(dashboardVmProvider)->value().tunnelMode, TunnelMode::wintun);
}

// The cards over the map change sides in a right-to-left language: chart and speed test at the right, the
// figures at the left.
// Right to left a picker row reads from the right: the flag at the right edge, the section title and the node's
// name beside it; only the marker and the count stay at the left.
TEST_F(DashboardPageTest, ARightToLeftPickerRowStartsAtTheRight)
{
    markTested(importNodes({ u"Tokyo 1"_s }, 9));
    page().setLayoutDirection(Qt::RightToLeft);
    click(u"dashboard-switch-node"_s);
    QWidget *list = find(u"node-picker-list"_s);
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(spinUntil([&] { return list->isVisible() && list->width() > 200; }));
    EXPECT_EQ(list->layoutDirection(), Qt::RightToLeft);
    const QImage shot = list->grab().toImage();
    const QColor ground = shot.pixelColor(shot.width() / 2, shot.height() - 2);
    const auto ink = [&](const QColor &pixel) {
        return std::abs(pixel.red() - ground.red()) + std::abs(pixel.green() - ground.green())
            + std::abs(pixel.blue() - ground.blue())
            > 90;
    };
    const int half = shot.width() / 2;
    bool redAtRight = false;
    int inkBesideMarker = 0; // between the marker (and the header's count) and the middle
    int inkAtRight = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            const QColor pixel = shot.pixelColor(x, y);
            redAtRight = redAtRight
                || (x >= shot.width() - 60 && pixel.red() > 150 && pixel.green() < 60 && pixel.blue() < 90);
            if (x >= 44 && x < half && ink(pixel)) {
                ++inkBesideMarker;
            } else if (x >= half && x < shot.width() - 60 && ink(pixel)) {
                ++inkAtRight;
            }
        }
    }
    EXPECT_TRUE(redAtRight) << "the flag sits at the right edge";
    EXPECT_GT(inkAtRight, 0) << "the titles are drawn beside the flag";
    EXPECT_EQ(inkBesideMarker, 0) << "no title is drawn at the left beside the marker";
    click(u"picker-cancel"_s);
}

// The subscription dialog is as high as its rows, up to 420 px; past that the list scrolls with a visible bar.
TEST_F(DashboardPageTest, TheSubscriptionPickerIsAsHighAsItsRows)
{
    for (const int count : { 2, 12 }) {
        Json stored = Json::array();
        for (int i = 0; i < count; ++i) {
            NodeSubscription subscription;
            subscription.id = 500 + i;
            subscription.name = u"Subscription %1"_s.arg(i + 1);
            subscription.url = u"http://127.0.0.1:9/s%1"_s.arg(i);
            subscription.updatedAt = QDateTime::currentDateTimeUtc();
            stored.push_back(subscription.toJson());
        }
        runTask(localStore().box(u"nodes_cache"_s)->put(u"subscriptions"_s, stored));
        m_container->read(subscriptionsProvider)->reload();

        click(u"dashboard-switch-subscription"_s);
        auto *list = find<QScrollArea>(u"subscription-picker-list"_s);
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(spinUntil([&] { return list->isVisible(); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(list->height(), std::min(56 * count, 420)) << count;
        EXPECT_EQ(list->verticalScrollBar()->isVisible(), 56 * count > 420) << count;
        QWidget *last = find(u"subscription-choice-%1"_s.arg(500 + count - 1));
        ASSERT_NE(last, nullptr);
        const int lastBottom = last->mapTo(list->viewport(), QPoint(0, last->height())).y();
        if (56 * count <= 420) {
            EXPECT_LE(lastBottom, list->viewport()->height()) << "every row shows whole";
        } else {
            EXPECT_GT(lastBottom, list->viewport()->height()) << "the rows past the limit scroll";
        }
        click(u"picker-cancel"_s);
        ASSERT_TRUE(spinUntil([&] { return !shown(u"subscription-picker-list"_s); }));
    }
}

// In a 1280x720 window the listener panel keeps all its controls in one row in English, German and Arabic: titles
// beside their fields, not above them, and the mode controls right after the LAN buttons. In the window the app
// opens on a 1280x720 screen (1216x704) the panel's 1034 pixels are fewer than the row needs in those languages
// (about 1050 to 1080): the two columns take their place, the mode controls still beside the LAN buttons and the
// address and drop-down under their titles, none of them over another.
TEST_F(DashboardPageTest, TheListenerRowFitsOneLineAt1280x720AndTwoColumnsInTheOpenedWindow)
{
    const QString before = AppI18n::activeLanguage();
    for (const char *language : { "en", "de", "ar" }) {
        SCOPED_TRACE(language);
#ifdef Q_OS_WIN
        // The offscreen platform draws with the fonts of its font folder only, the app's own, none of which has
        // Arabic letters (Windows itself falls back to fonts of the system): the titles would be measured as boxes.
        if (std::strcmp(language, "ar") == 0 && QFontDatabase::families(QFontDatabase::Arabic).isEmpty()) {
            continue;
        }
#endif
        for (const QSize size : { QSize(1280, 720), QSize() }) {
            DashboardScreen *screen = nullptr;
            auto window = test::showInShellFrame(
                QString::fromLatin1(language), [&] { return screen = new DashboardScreen(*m_container); }, size);
            auto *listener = screen->findChild<ProxyListenerControls *>(u"proxy-listener-controls"_s);
            ASSERT_NE(listener, nullptr);
            ASSERT_TRUE(spinUntil([&] { return listener->isVisible() && listener->width() > 600; }));
            const bool opened = !size.isValid();
            EXPECT_EQ(listener->arrangement(),
                opened ? dashboard::ListenerArrangement::twoColumns : dashboard::ListenerArrangement::oneRow)
                << listener->width();
            EXPECT_TRUE(listener->modesInline());
            auto *copy = listener->findChild<QWidget *>(u"lan-proxy-copy"_s);
            auto *modes = listener->findChild<QWidget *>(u"home-tun-control"_s);
            ASSERT_NE(copy, nullptr);
            ASSERT_NE(modes, nullptr);
            const bool rtl = listener->layoutDirection() == Qt::RightToLeft;
            if (!opened) {
                // The mode controls start where the LAN copy button ends: all the row's rest is the TUN hint's.
                EXPECT_EQ(rtl ? copy->geometry().left() : copy->geometry().right() + 1,
                    rtl ? modes->geometry().right() + 1 : modes->geometry().left());
                continue;
            }
            // Two columns: each title over its field, and no two controls over each other.
            const QStringList keys { u"local-proxy-section-title"_s, u"local-proxy-address"_s, u"local-proxy-copy"_s,
                u"lan-proxy-section-title"_s, u"lan-proxy-address"_s, u"refresh-lan-addresses"_s, u"lan-proxy-copy"_s,
                u"home-tun-control"_s, u"proxy-listener-help"_s };
            QList<QRect> boxes;
            for (const QString &key : keys) {
                auto *widget = listener->findChild<QWidget *>(key);
                ASSERT_NE(widget, nullptr) << key.toStdString();
                EXPECT_TRUE(listener->rect().contains(widget->geometry())) << key.toStdString();
                boxes << widget->geometry();
            }
            for (qsizetype i = 0; i < boxes.size(); ++i) {
                for (qsizetype j = i + 1; j < boxes.size(); ++j) {
                    EXPECT_FALSE(boxes[i].intersects(boxes[j]))
                        << keys[i].toStdString() << " " << keys[j].toStdString();
                }
            }
            EXPECT_LT(boxes[0].bottom(), boxes[1].top()) << "the local title over the address";
            EXPECT_LT(boxes[3].bottom(), boxes[4].top()) << "the LAN title over the drop-down";
        }
    }
    AppI18n::setActiveLanguage(before);
}

TEST_F(DashboardPageTest, TheCardsOverTheMapChangeSidesInARightToLeftLanguage)
{
    QWidget *area = find(u"dashboard-map-area"_s);
    ASSERT_NE(area, nullptr);
    const auto middleOf = [&](const QString &key) { return find(key)->geometry().center().x(); };
    const QStringList leftInEnglish { u"dashboard-traffic-chart"_s, u"outlet-speed-card"_s };
    for (const QString &key : leftInEnglish) {
        EXPECT_LT(middleOf(key), area->width() / 2) << key.toStdString();
    }
    EXPECT_GT(middleOf(u"dashboard-stats"_s), area->width() / 2);
    const QRect chartInEnglish = find(u"dashboard-traffic-chart"_s)->geometry();

    page().setLayoutDirection(Qt::RightToLeft);
    QCoreApplication::processEvents();
    for (const QString &key : leftInEnglish) {
        EXPECT_GT(middleOf(key), area->width() / 2) << key.toStdString();
    }
    EXPECT_LT(middleOf(u"dashboard-stats"_s), area->width() / 2);
    const QRect chart = find(u"dashboard-traffic-chart"_s)->geometry();
    EXPECT_EQ(chart.size(), chartInEnglish.size());
    EXPECT_EQ(area->width() - chart.right() - 1, chartInEnglish.left()) << "the same margin from the other edge";
}

TEST_F(DashboardPageTest, LanguageSwitcherStoresTheChoiceAndLabelsFollowThePageLanguage)
{
    LanguageQuickSwitcher *switcher = page().languageSwitcher();
    const auto english = LanguageQuickSwitcher::options(u"en"_s);
    ASSERT_EQ(english.size(), 17u);
    EXPECT_EQ(english[0].value, u"system"_s);
    EXPECT_EQ(english[2].label, u"English"_s);
    EXPECT_EQ(english[11].label, u"Deutsch / German"_s);
    const auto chinese = LanguageQuickSwitcher::options(u"zh"_s);
    EXPECT_EQ(chinese[11].label, u"Deutsch"_s);
    EXPECT_EQ(chinese[0].label, u"跟随系统"_s);

    put(u"locale"_s, Json("xx"));
    m_container->read(appLanguageProvider);
    page().languageSwitcher()->dropdown()->setValue(std::nullopt);
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(switcher, &change);
    EXPECT_EQ(switcher->dropdown()->value(), u"en"_s) << "a code that is not one of the sixteen shows as English";

    DesktopDropdownCore *dropdown = switcher->dropdown();
    dropdown->toggleMenu();
    ASSERT_TRUE(spinUntil([&] { return dropdown->menuPanel() != nullptr; }));
    auto rows = dropdown->menuPanel()->findChildren<detail::DropdownMenuRow *>();
    auto german = std::find_if(rows.begin(), rows.end(), [](auto *r) { return r->index() == 11; });
    ASSERT_NE(german, rows.end());
    click(*german);
    ASSERT_TRUE(spinUntil([&] { return setting(u"locale"_s) == Json("de"); }));
}

} // namespace
} // namespace vesk::dashboard

namespace vesk::dashboard {
namespace {

// A speed-test run the test steps through: it reports what the test gives it and ends when told.
struct ScriptedRun {
    std::optional<SpeedTestRunner::Progress> progress;
    bool finish = false;
    bool fail = false;
    int runs = 0;
};

QCoro::Task<SpeedTestResult> scriptedRun(std::shared_ptr<ScriptedRun> script, SpeedTestRunner::Progress progress)
{
    ++script->runs;
    script->progress = progress;
    while (!script->finish) {
        QTimer timer;
        timer.start(10ms);
        co_await timer;
    }
    if (script->fail) {
        throw SpeedTestProxyUnavailableException();
    }
    co_return SpeedTestResult { 120.0, 35.25, 42 };
}

class SpeedCardTest : public DashboardPageTest {
protected:
    void SetUp() override
    {
        DashboardPageTest::SetUp();
        m_script = std::make_shared<ScriptedRun>();
        auto runner = std::make_shared<SpeedTestRunner>();
        std::shared_ptr<ScriptedRun> script = m_script;
        runner->run = [script](qint64, std::optional<ListenerCredentials>, std::vector<SpeedTestEndpoint>,
                          SpeedTestRunner::Progress progress) { return scriptedRun(script, std::move(progress)); };
        m_container->overrideWith(speedTestRunnerProvider, runner);
    }
    void setStatus(MihomoStatus status)
    {
        m_bridge->state().set(MihomoState().copyWith({ .status = status }));
        QCoreApplication::processEvents();
    }
    std::shared_ptr<ScriptedRun> m_script;
};

TEST_F(SpeedCardTest, RunFollowsItsPhasesAndShowsTheResult)
{
    SpeedTestCard *card = page().speedCard();
    EXPECT_FALSE(card->runButton()->isEnabled()) << "not connected";
    setStatus(MihomoStatus::connected);
    m_container->read(speedTestProxyPortProvider)->setValue(7895);
    ASSERT_TRUE(card->runButton()->isEnabled());

    click(card->runButton());
    ASSERT_TRUE(spinUntil([&] { return m_script->progress.has_value(); }));
    EXPECT_TRUE(card->isRunning());
    EXPECT_FALSE(card->runButton()->isEnabled()) << "one run at a time";
    EXPECT_EQ(card->gauge()->phaseText(), u"Preparing"_s);

    (*m_script->progress)({ SpeedTestPhase::download, 48.0, 0 });
    EXPECT_EQ(card->shownValue(), 48.0);
    EXPECT_EQ(card->gauge()->state().scaleMax, 50) << "the scale follows the shown value at once";
    EXPECT_EQ(card->findChild<CompactMetric *>(u"outlet-speed-download"_s)->value(), u"48.0 Mbps"_s);
    // The needle moves over 480 ms; it ends on the value.
    EXPECT_TRUE(spinUntil([&] { return card->gauge()->state().value == 48.0; }, 3s));

    (*m_script->progress)({ SpeedTestPhase::upload, 48.0, 0 });
    EXPECT_EQ(card->shownValue(), 0.0) << "the needle drops for the upload";
    EXPECT_EQ(card->findChild<CompactMetric *>(u"outlet-speed-upload"_s)->value(), u"—"_s);
    EXPECT_EQ(card->gauge()->phaseText(), u"Upload speed"_s);

    m_script->finish = true;
    ASSERT_TRUE(spinUntil([&] { return !card->isRunning(); }));
    ASSERT_TRUE(card->result().has_value());
    EXPECT_FALSE(card->error().has_value());
    EXPECT_EQ(card->findChild<CompactMetric *>(u"outlet-speed-download"_s)->value(), u"120 Mbps"_s);
    EXPECT_EQ(card->findChild<CompactMetric *>(u"outlet-speed-upload"_s)->value(), u"35.3 Mbps"_s);
    EXPECT_TRUE(card->runButton()->isEnabled());
    card->setCompact(true);
    EXPECT_EQ(card->titleText(), u"↓ 120 Mbps · ↑ 35.3 Mbps"_s);
}

// Disconnected, the run button is disabled and drawn so: no accent blue in its outline or glyph, also after the
// card redraws it; connected, it is blue again.
TEST_F(SpeedCardTest, TheRunButtonLooksDisabledWhileItIs)
{
    SpeedTestCard *card = page().speedCard();
    const auto bluePixels = [card] {
        QCoreApplication::processEvents();
        const QImage image = card->runButton()->grab().toImage();
        int blue = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                blue += c.alpha() > 128 && c.blue() > 150 && c.blue() > c.red() + 60;
            }
        }
        return blue;
    };
    ASSERT_FALSE(card->runButton()->isEnabled());
    setStatus(MihomoStatus::connecting);
    setStatus(MihomoStatus::disconnected);
    EXPECT_FALSE(card->runButton()->isEnabled());
    EXPECT_EQ(bluePixels(), 0);
    setStatus(MihomoStatus::connected);
    ASSERT_TRUE(card->runButton()->isEnabled());
    EXPECT_GT(bluePixels(), 10);
}

TEST_F(SpeedCardTest, EveryFailureEndsInOneErrorTextAndAMissingListenerNeedsNoService)
{
    SpeedTestCard *card = page().speedCard();
    setStatus(MihomoStatus::connected);
    // No speed-test listener: the run fails without asking the service; the reason goes to the developer
    // console only.
    testing::internal::CaptureStderr();
    runTask(card->run());
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("Speed test failed: The local speed test listener is unavailable\n"), std::string::npos)
        << console;
    EXPECT_EQ(m_script->runs, 0);
    ASSERT_TRUE(card->error().has_value());
    EXPECT_EQ(
        *card->error(), u"Speed test servers are unavailable. Try again later; your connection may still work."_s);

    m_container->read(speedTestProxyPortProvider)->setValue(7895);
    m_script->finish = true;
    m_script->fail = true;
    runTask(card->run());
    EXPECT_EQ(m_script->runs, 1);
    EXPECT_TRUE(card->error().has_value());
    EXPECT_FALSE(card->result().has_value());
    card->setCompact(true);
    EXPECT_EQ(card->titleText(), u"Outlet speed test"_s) << "the compact form shows no error text";
}

TEST_F(DashboardPageTest, SubscriptionButtonsFollowTheOneRunningConnect)
{
    int pressed = 0;
    SubscriptionConnectButton own(
        *m_container, 1, [&pressed] { ++pressed; }, true);
    SubscriptionConnectButton other(
        *m_container, 2, [&pressed] { ++pressed; }, true);
    SubscriptionConnectButton refused(
        *m_container, 3, [&pressed] { ++pressed; }, false);
    EXPECT_EQ(own.objectName(), u"subscription-connect-1"_s);
    EXPECT_EQ(own.label(), u"Connect subscription"_s);
    EXPECT_TRUE(own.isEnabled());
    EXPECT_FALSE(refused.isEnabled()) << "the owner's refusal holds even when nothing runs";

    SubscriptionConnectionProgress progress;
    progress.subscriptionId = 1;
    progress.phase = SubscriptionConnectionPhase::testing;
    progress.completed = 2;
    progress.total = 5;
    m_container->read(subscriptionConnectionProgressProvider)->setValue(progress);
    EXPECT_TRUE(own.isBusy());
    EXPECT_EQ(own.label(), u"Testing 2/5"_s);
    EXPECT_EQ(own.toolTip(), u"Testing 2/5"_s);
    EXPECT_FALSE(other.isBusy());
    EXPECT_EQ(other.label(), u"Connect subscription"_s);
    EXPECT_FALSE(other.isEnabled()) << "another subscription's connect is running";
    // The dashboard shows the same connect as a cancel button, whatever its own source is.
    EXPECT_TRUE(page().heroCard()->cancelButton()->isVisibleTo(&page()));
    EXPECT_EQ(page().heroCard()->cancelButton()->label(), u"Testing 2/5 · Cancel"_s);

    progress.phase = SubscriptionConnectionPhase::failed;
    progress.error = u"No node passed"_s;
    m_container->read(subscriptionConnectionProgressProvider)->setValue(progress);
    EXPECT_TRUE(other.isEnabled());
    EXPECT_TRUE(page().heroCard()->actionButton()->isVisibleTo(&page()));
    click(&other);
    EXPECT_EQ(pressed, 1);
}

} // namespace
} // namespace vesk::dashboard
