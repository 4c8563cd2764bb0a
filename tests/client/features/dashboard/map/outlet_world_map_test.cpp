#include "client/features/connect/controller/connection_providers.h"
#include "client/features/dashboard/map/outlet_world_map.h"
#include "client/features/dashboard/map/world_map_canvas.h"
#include "tests/client/features/connect/outlet_geo/fake_geo_services.h"
#include "tests/client/ui/window/app_test_support.h"
#include "tests/support/run_task.h"

#include <QLabel>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::FakeServices;

Node makeNode(qint64 id, const char *server)
{
    Node node;
    node.id = id;
    node.name = u"Node %1"_s.arg(id);
    node.server = QString::fromLatin1(server);
    node.link = u"trojan://secret@%1:443#n%2"_s.arg(node.server).arg(id);
    return node;
}

DashboardVm connectedTo(const Node &node)
{
    DashboardVm vm;
    vm.status = MihomoStatus::connected;
    vm.node = node;
    return vm;
}

// The card over the app's real providers, with the exit location service pointed at the loopback fakes and
// the core's speed-test listener played by the same fake.
class OutletWorldMapTest : public ::testing::Test {
protected:
    OutletWorldMapTest()
    {
        scope.container->overrideWith(outletGeoServiceProvider,
            std::make_shared<OutletGeoService>(fake.services(), systemClock(), [](QString, std::chrono::milliseconds) {
                return []() -> QCoro::Task<std::optional<QList<QHostAddress>>> { co_return std::nullopt; }();
            }));
        scope.container->read(speedTestProxyPortProvider)->setValue(fake.port());
        fake.update([](FakeServices &f) { f.traceBody = "ip=203.0.113.50\n"; });
    }

    bool settle(const std::function<bool()> &condition) { return test::spinUntil(condition, 15s); }

    test::AppScope scope;
    FakeServices fake;
};

TEST_F(OutletWorldMapTest, DisconnectedCardWaitsAndDoesNotCount)
{
    OutletWorldMap map(*scope.container, DashboardVm {}, { nullptr, false });
    map.resize(800, 420);
    test::spinUntil([] { return false; }, 50ms);
    EXPECT_EQ(map.stripText(), u"Connect to show node cities"_s);
    map.pollTick();
    EXPECT_EQ(map.pollCount(), 0);
    EXPECT_FALSE(map.routeKey());
    EXPECT_EQ(fake.traces, 0);
}

TEST_F(OutletWorldMapTest, SingleNodeFollowsTheCadenceAndTheRouteFollowsTheExit)
{
    const Node node = makeNode(1, "203.0.113.50");
    OutletWorldMap map(*scope.container, connectedTo(node), { nullptr, false });
    map.resize(800, 420);
    EXPECT_EQ(map.stripText(), u"Locating exit node"_s);

    // The first load locates node and source and samples the exit three times.
    ASSERT_TRUE(settle([&] { return fake.traces == 3 && map.sourcePoint() && map.nodePoint() && !map.sampling(); }));
    EXPECT_EQ(map.egresses().size(), 1u);
    // The exit is the node itself: the node reads "Exit", with no separate exit entry.
    EXPECT_EQ(map.stripText(), u"Source: Lyon  →  Exit: Osaka"_s);
    const std::optional<QString> firstRoute = map.routeKey();
    ASSERT_TRUE(firstRoute);

    // Ticks one to four change nothing for a single node; the fifth loads again and samples three times.
    for (int i = 0; i < 4; ++i) {
        map.pollTick();
    }
    test::spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(fake.traces, 3);
    map.pollTick();
    ASSERT_TRUE(settle([&] { return fake.traces == 6 && !map.sampling(); }));

    // A new exit address: the node becomes a relay, the exit gets its own entry and the route changes.
    fake.update([](FakeServices &f) { f.traceBody = "ip=198.51.100.77\n"; });
    for (int i = 0; i < 10; ++i) {
        map.pollTick(); // the fifteenth tick samples once more (and the load three more)
    }
    ASSERT_TRUE(settle([&] { return map.egresses().size() == 2; }));
    EXPECT_NE(map.routeKey(), firstRoute);
    EXPECT_EQ(map.stripText(), u"Source: Lyon  →  Relay: Osaka  →  Recent exit: Osaka"_s);
    EXPECT_EQ(map.pollCount(), 15);
}

// Right to left the strip of cities starts at the top right corner and its arrows point the way the route is
// read; the route layer is told the direction, and the map under it stays as it is.
TEST_F(OutletWorldMapTest, RightToLeftAnchorsTheStripAtTheRightAndTurnsItsArrows)
{
    OutletWorldMap map(*scope.container, connectedTo(makeNode(1, "203.0.113.50")), { nullptr, false });
    map.resize(800, 420);
    ASSERT_TRUE(settle([&] { return map.sourcePoint() && map.nodePoint() && !map.egresses().empty(); }));
    auto *strip = map.findChild<QLabel *>(u"dashboard-outlet-map-strip"_s);
    ASSERT_NE(strip, nullptr);
    const std::optional<OutletGeoPoint> node = map.canvas()->scene().node;
    ASSERT_TRUE(node);

    struct Case {
        Qt::LayoutDirection direction;
        QString text;
    };
    for (const Case &c : { Case { Qt::RightToLeft, u"Source: Lyon  ←  Exit: Osaka"_s },
             Case { Qt::LeftToRight, u"Source: Lyon  →  Exit: Osaka"_s } }) {
        SCOPED_TRACE(c.direction);
        map.setLayoutDirection(c.direction);
        EXPECT_EQ(map.stripText(), c.text);
        EXPECT_EQ(strip->y(), 10);
        if (c.direction == Qt::RightToLeft) {
            EXPECT_EQ(strip->x() + strip->width(), 800 - 12);
            EXPECT_TRUE(strip->alignment() & Qt::AlignRight);
        } else {
            EXPECT_EQ(strip->x(), 12);
            EXPECT_TRUE(strip->alignment() & Qt::AlignLeft);
        }
        EXPECT_EQ(map.canvas()->scene().direction, c.direction);
        EXPECT_EQ(map.canvas()->scene().node, node) << "the located points do not move";
    }
}

TEST_F(OutletWorldMapTest, AnswersForAnEarlierSelectionAreDropped)
{
    fake.geoDelayMs = 400;
    OutletWorldMap map(*scope.container, connectedTo(makeNode(1, "203.0.113.50")), { nullptr, false });
    test::spinUntil([&] { return fake.geoQueries >= 1; }, 5s);
    // The user switches node while the first answer is still on its way.
    fake.update([](FakeServices &f) {
        f.geoBody = R"({"city":"Seoul","country_code":"KR","latitude":37.56,"longitude":126.97})";
    });
    map.setVm(connectedTo(makeNode(2, "203.0.113.60")));
    ASSERT_TRUE(settle([&] { return map.nodePoint() && map.nodePoint()->ip == u"203.0.113.60"_s; }));
    test::spinUntil([] { return false; }, 900ms);
    EXPECT_EQ(map.nodePoint()->ip, u"203.0.113.60"_s);
    EXPECT_EQ(map.nodePoint()->city, u"Seoul"_s);
    EXPECT_EQ(*map.egressIdentity(), u"2:203.0.113.60:"_s + makeNode(2, "203.0.113.60").link);
}

TEST(OutletWorldMapRules, ActiveLeafFollowsNestedSelections)
{
    EXPECT_EQ(activeProxyLeaf(Json::parse(R"({"Proxy":{"now":"Auto"},"Auto":{"now":"HK 1"},"HK 1":{}})")), u"HK 1"_s);
    EXPECT_FALSE(activeProxyLeaf(Json::parse(R"({"Proxy":{"now":"A"},"A":{"now":"B"},"B":{"now":"A"}})")));
    EXPECT_FALSE(activeProxyLeaf(Json::parse(R"({"Proxy":"direct"})")));
    NodeGroup group;
    group.name = u"Asia"_s;
    group.nodeIds = { 3, 1 };
    EXPECT_EQ(groupEgressIdentity(group), u"group:Asia:3,1"_s);
    group.id = 7;
    EXPECT_EQ(groupEgressIdentity(group), u"group:7"_s);
}

} // namespace
} // namespace vesk
