// The sidebar's status card over the app's own providers while the stand-in core connects.

#include "client/app/sidebar/sidebar.h"
#include "client/features/dashboard/state/dashboard_providers.h"

#include "tests/client/features/connect/controller/connection_test_support.h"

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;
using test::spinUntil;

class SidebarConnectionTest : public test::ConnectionFixture { };

TEST_F(SidebarConnectionTest, TheCardFollowsTheCoreFromDisconnectedToConnectedAndCountsUp)
{
    importNodes({ u"Alpha"_s }, 9);
    runTask(m_controller->selectNode(node(u"Alpha"_s)));

    Sidebar sidebar(*m_container, u"/home"_s);
    sidebar.resize(150, 700);
    sidebar.show();
    SidebarStatusCard *card = sidebar.statusCard();
    // Seeded with the text shown before connecting, so the list is never empty when the handler
    // below calls last().
    QStringList seen { card->statusText() };
    QObject::connect(m_container->read(dashboardVmProvider).get(), &Notifier::changed, &sidebar, [&] {
        // Notifications that leave the text unchanged add nothing, so the list holds one entry per
        // transition and can be compared exactly.
        if (seen.last() != card->statusText()) {
            seen << card->statusText();
        }
    });
    EXPECT_EQ(card->statusText(), u"Disconnected"_s);

    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    EXPECT_EQ(seen, (QStringList { u"Disconnected"_s, u"Connecting..."_s, u"Connected · Secure"_s }));
    EXPECT_EQ(card->headline(), u"Online"_s);
    EXPECT_TRUE(sidebar.findChild<QWidget *>(u"sidebar-connected-node"_s)->isVisible());

    // The connected time counts up with the core's live traffic and the one-second ticker.
    const QString first = card->lastLine();
    // The prefix leaves the last digit open: anything from 0 to 9 seconds passes, so a slow start
    // does not fail the test.
    EXPECT_TRUE(first.startsWith(u"00:00:0"_s)) << first.toStdString();
    // Comparing as text works because the fields are padded with zeros: "00:00:09" sorts before
    // "00:00:10". The wait ends at the first later value, or fails after 15 seconds.
    EXPECT_TRUE(spinUntil([&] { return card->lastLine() > first; }, 15s)) << card->lastLine().toStdString();

    runTask(m_controller->disconnect());
    EXPECT_EQ(card->statusText(), u"Disconnected"_s);
}

} // namespace
} // namespace vesk
