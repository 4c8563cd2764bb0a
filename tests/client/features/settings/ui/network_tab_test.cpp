// The network section while connected: the mixed port is stored at once, the running core keeps its
// port and the next connection listens on the new one; the kill switch goes through the connection
// controller. Over the stand-in core.

#include "client/features/settings/ui/setting_rows.h"
#include "client/features/settings/ui/settings_tabs.h"
#include "client/ui/components/compact_switch.h"

#include "tests/client/features/connect/controller/connection_test_support.h"

#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

namespace vesk {
namespace {

using test::runTask;

// Adds nothing to the fixture; the name groups these tests, and the container, controller and
// ports come from the base.
class NetworkSectionTest : public test::ConnectionFixture { };

TEST_F(NetworkSectionTest, AChangeWhileConnectedIsStoredAtOnceAndTakenByTheNextConnection)
{
    // Comparing all 4096 bytes later shows that the complete reply came through the proxy, not
    // just that a connection opened.
    const std::string page(4096, 'p');
    test::OriginServer origin(page);
    importNodes({ QStringLiteral("Alpha") }, origin.port());
    runTask(m_controller->selectNode(node(QStringLiteral("Alpha"))));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    ASSERT_EQ(runningConfig()["mixed-port"], m_mixedPort);

    QWidget window;
    // The layout hands the tab to the window, so both are destroyed at the end of the test, while
    // the fixture's container still exists.
    auto *column = new QVBoxLayout(&window);
    auto *tab = new NetworkTab(*m_container);
    column->addWidget(tab);
    window.show();
    auto *field = tab->findChild<QLineEdit *>(QStringLiteral("settings-mixed-port"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), QString::number(m_mixedPort));

    // A port equal to the current one would let the wait for the stored value pass without any
    // write, and the API port is already taken by the core.
    int newPort = test::freePort();
    while (newPort == m_mixedPort || newPort == m_apiPort) {
        newPort = test::freePort();
    }
    // The field is emptied first because key clicks insert at the cursor and would otherwise add
    // digits to the old port.
    field->selectAll();
    field->del();
    QTest::keyClicks(field, QString::number(newPort));
    QTest::keyClick(field, Qt::Key_Return);
    std::shared_ptr<AppStorage> storage = m_container->read(appStorageProvider);
    // The write finishes after the key press has returned, so the stored value is polled for up to
    // five seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return storage->mihomoMixedPort() == newPort; }, 5000));

    // The running core keeps the port its configuration was built with.
    EXPECT_EQ(status(), MihomoStatus::connected);
    EXPECT_EQ(runningConfig()["mixed-port"], m_mixedPort);
    EXPECT_EQ(runTask(test::fetchThrough(origin.url(), QStringLiteral("127.0.0.1:%1").arg(m_mixedPort))),
        QByteArray::fromStdString(page));

    // Connecting again builds a new configuration, and that is when the stored port is taken up.
    runTask(m_controller->disconnect());
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    EXPECT_EQ(runningConfig()["mixed-port"], newPort);
    EXPECT_EQ(runTask(test::fetchThrough(origin.url(), QStringLiteral("127.0.0.1:%1").arg(newPort))),
        QByteArray::fromStdString(page));
}

TEST_F(NetworkSectionTest, TheKillSwitchTurnedOnWhileConnectedWithoutAdministratorRightsRestartsElevated)
{
    test::OriginServer origin(std::string(16, 'k'));
    importNodes({ QStringLiteral("Alpha") }, origin.port());
    runTask(m_controller->selectNode(node(QStringLiteral("Alpha"))));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    // Changed after the connection is up, so the missing rights affect the switch's action and not
    // the first connect.
    m_administrator = false;

    QWidget window;
    auto *column = new QVBoxLayout(&window);
    auto *tab = new NetworkTab(*m_container);
    column->addWidget(tab);
    window.show();
    auto *killSwitch = tab->findChild<SettingSwitch *>(QStringLiteral("settings-kill-switch"));
    ASSERT_NE(killSwitch, nullptr);
    EXPECT_FALSE(killSwitch->value());
    QTest::mouseClick(killSwitch->control(), Qt::LeftButton);
    // Waiting for the switch to be idle as well keeps the checks below from reading a value in the
    // middle of the action.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_elevatedRestarts == 1 && !killSwitch->isBusy(); }, 10000));
    // The choice must be stored and still shown after the restart request, not rolled back as it
    // is when an action fails.
    EXPECT_TRUE(m_container->read(appStorageProvider)->killSwitch());
    EXPECT_TRUE(killSwitch->value());
}

} // namespace
} // namespace vesk
