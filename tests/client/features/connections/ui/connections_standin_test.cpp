// The connections page as the app wires it (router, providers, controller client) against the stand-in core,
// with real connections held open through its listeners.
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/features/connections/connections_providers.h"
#include "client/features/connections/ui/connections_screen.h"
#include "client/features/connections/ui/connections_table.h"
#include "client/features/connections/ui/route_chip.h"
#include "client/platform/child_stop.h"
#include "client/platform/runner_link.h"
#include "engine/in_memory_messenger.h"
#include "tests/client/ui/window/app_test_support.h"
#include "tests/support/free_port.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// The stand-in core with a mixed port routed through the group "Proxy" and a listener routed to DIRECT.
class Standin {
public:
    Standin(const QString &folder, int apiPort, const QString &secret)
        : mixedPort(test::freePort())
        , directPort(test::freePort())
    {
        const Json config {
            { "mixed-port", mixedPort },
            { "allow-lan", false },
            { "bind-address", "127.0.0.1" },
            { "listeners",
                Json::array({ { { "name", "direct-in" }, { "type", "mixed" }, { "port", directPort },
                    { "listen", "127.0.0.1" }, { "proxy", "DIRECT" } } }) },
            { "mode", "rule" },
            { "log-level", "info" },
            { "external-controller", "127.0.0.1:" + std::to_string(apiPort) },
            { "secret", secret.toStdString() },
            { "proxies",
                Json::array({ { { "name", "HK" }, { "type", "ss" }, { "server", "hk.invalid" }, { "port", 8388 },
                    { "cipher", "aes-128-gcm" }, { "password", "x" } } }) },
            { "proxy-groups", Json::array({ { { "name", "Proxy" }, { "type", "select" }, { "proxies", { "HK" } } } }) },
            { "rules", Json::array({ "MATCH,Proxy" }) },
        };
        QFile file(folder + QStringLiteral("/config.yaml"));
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray::fromStdString(config.dump(2)));
        file.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral(STANDIN_CORE_PATH), { QStringLiteral("-d"), folder });
    }
    ~Standin()
    {
        // As the app stops the core: on Windows the stand-in, like the real core, takes no WM_CLOSE.
        requestChildEnd(m_process);
        m_process.waitForFinished(5000);
    }
    bool waitReady()
    {
        return test::spinUntil([this] {
            m_output += m_process.readAll();
            return m_output.contains("RESTful API listening at");
        });
    }

    int mixedPort;
    int directPort;

private:
    QProcess m_process;
    QByteArray m_output;
};

// A tunnel through a listener of the core to `target`, held open until the core or the test closes it.
std::unique_ptr<QTcpSocket> openTunnel(int listenerPort, const QString &target)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, quint16(listenerPort));
    if (!socket->waitForConnected(5000)) {
        return nullptr;
    }
    socket->write("CONNECT " + target.toUtf8() + " HTTP/1.1\r\nHost: " + target.toUtf8() + "\r\n\r\n");
    QByteArray reply;
    const bool answered = test::spinUntil([&] {
        reply += socket->readAll();
        return reply.contains("\r\n\r\n");
    });
    if (!answered || !reply.contains(" 200")) {
        return nullptr;
    }
    return socket;
}

// A snapshot waits for a scan of the running processes every 5 s (the core names the tunnels' program), which
// under wine starts several programs: 4-7 s beside other tests on four cores. The list's waits are wider.
constexpr auto kListWait = 40s;

TEST(ConnectionsStandinTest, ListsFiltersClosesAndPausesTheCoresLiveConnections)
{
    InMemoryMessenger runner;
    test::AppScope app;
    app.container->overrideWith(runnerMessengerProvider, borrowMessenger(runner.appEnd()));
    test::runTask(app.store().openBox(QStringLiteral("nodes_cache")));
    const int apiPort = test::freePort();
    test::runTask(app.storage().box().put(QStringLiteral("mihomo_api_port"), Json(apiPort)));
    const QString secret = *app.container->read(mihomoControllerSecretProvider);

    QTemporaryDir folder;
    Standin core(folder.path(), apiPort, secret);
    ASSERT_TRUE(core.waitReady());
    QTcpServer target; // accepts into its backlog and keeps every tunnel open
    ASSERT_TRUE(target.listen(QHostAddress::LocalHost, 0));
    const QString byName = QStringLiteral("localhost:%1").arg(target.serverPort());
    const QString byAddress = QStringLiteral("127.0.0.1:%1").arg(target.serverPort());
    auto proxied = openTunnel(core.mixedPort, byName);
    auto direct = openTunnel(core.directPort, byAddress);
    ASSERT_TRUE(proxied && direct);

    QuorvelApp view(app.container);
    view.resize(1280, 720);
    view.show();
    test::runTask(view.router()->go(QStringLiteral("/connections")));
    view.outlet()->finishChange();
    auto *screen = view.findChild<ConnectionsScreen *>();
    ASSERT_NE(screen, nullptr);
    ConnectionsTable *table = screen->table();
    const auto rows = [table] { return table->model().rowCount(); };
    const auto chip
        = [&view](const char *key) { return view.findChild<RouteChip *>(QString::fromLatin1(key))->text(); };

    ASSERT_TRUE(test::spinUntil([&] { return rows() == 2; }, kListWait));
    EXPECT_EQ(chip("connections-chip-all"), QStringLiteral("All (2)"));
    EXPECT_EQ(chip("connections-chip-proxy"), QStringLiteral("Proxy (1)"));
    EXPECT_EQ(chip("connections-chip-direct"), QStringLiteral("Direct (1)"));

    auto *search = view.findChild<QLineEdit *>(QStringLiteral("connections-search"));
    QTest::keyClicks(search, QStringLiteral("localhost"));
    ASSERT_TRUE(test::spinUntil([&] { return rows() == 1; }, kListWait));
    EXPECT_EQ(table->model().at(0).outbound(), QStringLiteral("HK"));
    search->clear();
    ASSERT_TRUE(test::spinUntil([&] { return rows() == 2; }, kListWait));

    // Close one: the direct tunnel goes at the core and then from the list.
    int directRow = table->model().at(0).outbound() == QStringLiteral("DIRECT") ? 0 : 1;
    const QRect close = table->closeButtonRect(directRow);
    QTest::mouseMove(table->rowsView()->viewport(), close.center());
    QTest::mouseClick(table->rowsView()->viewport(), Qt::LeftButton, {}, close.center());
    EXPECT_TRUE(test::spinUntil([&] { return direct->state() != QAbstractSocket::ConnectedState; }));
    ASSERT_TRUE(test::spinUntil([&] { return rows() == 1; }, kListWait));
    EXPECT_EQ(table->model().at(0).outbound(), QStringLiteral("HK"));

    // Paused, a new tunnel stays unseen; resumed, it shows.
    view.findChild<QAbstractButton *>(QStringLiteral("connections-pause"))->click();
    auto again = openTunnel(core.directPort, byAddress);
    ASSERT_TRUE(again);
    test::spinUntil([] { return false; }, 2500ms);
    EXPECT_EQ(rows(), 1);
    view.findChild<QAbstractButton *>(QStringLiteral("connections-pause"))->click();
    ASSERT_TRUE(test::spinUntil([&] { return rows() == 2; }, kListWait));

    // Close all, confirmed: every tunnel goes.
    view.findChild<QAbstractButton *>(QStringLiteral("connections-close-all"))->click();
    auto *confirm = view.findChild<QPushButton *>(QStringLiteral("confirm-dialog-confirm"));
    ASSERT_NE(confirm, nullptr);
    confirm->click();
    const auto snack = [&view] {
        auto *text = view.findChild<QLabel *>(QStringLiteral("snack-bar-text"));
        return text ? text->text().toStdString() : std::string();
    };
    EXPECT_TRUE(test::spinUntil([&] {
        return proxied->state() != QAbstractSocket::ConnectedState && again->state() != QAbstractSocket::ConnectedState;
    }));
    EXPECT_TRUE(test::spinUntil([&] { return rows() == 0 && table->showsEmptyState(); }, kListWait)) << snack();
    EXPECT_EQ(chip("connections-chip-all"), QStringLiteral("All (0)"));
}

} // namespace
} // namespace vesk
