// The tray over the app's own providers and the stand-in core: what the menu offers for the app's state,
// the tool tip while connected, and the automatic rebuilds.

#include "client/app/placeholders/tray_service.h"
#include "client/core/i18n/app_i18n.h"
#include "client/features/tray/tray_snapshot.h"

#include "tests/client/features/connect/controller/connection_test_support.h"

#include <QAction>
#include <QMenu>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;
using test::spinUntil;

// Searches depth first: an item is compared before its submenu, and its submenu before the next
// sibling. The result points into the given vector, so it must not be used after that model is
// rebuilt. An empty list or an unknown key gives nullptr.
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

class TrayServiceTest : public test::ConnectionFixture {
protected:
    void SetUp() override
    {
        // The base set-up runs first because the lines below already use m_container. The language
        // is fixed before the service is built, since the tests compare English labels.
        test::ConnectionFixture::SetUp();
        AppI18n::setActiveLanguage(u"en"_s);
        // Offscreen has no tray host; everything else is the app's own provider.
        m_container->overrideWith(trayServiceProvider,
            std::make_shared<TrayService>(m_container->read(floatingWindowEnabledProvider), [] { return true; },
                m_container.get()));
        // Read after the override, so the tests and the providers in the container work on the
        // same service.
        m_tray = m_container->read(trayServiceProvider);
        m_tray->setClickHandler([this](const QString &key) { m_clicked << key; });
        runTask(m_tray->init());
        // Read for its effect, not its value: this starts the automatic refresh, without which the
        // waits on the menu below would time out.
        m_container->read(trayAutoRefreshProvider);
    }

    std::shared_ptr<TrayService> m_tray;
    QStringList m_clicked;
};

TEST_F(TrayServiceTest, TheMenuFollowsTheNodesAndTheConnection)
{
    const TrayMenuItem *nodes = find(m_tray->model(), TrayMenuKey::kOpenNodes);
    ASSERT_TRUE(nodes);
    EXPECT_TRUE(nodes->disabled) << "no nodes yet";
    EXPECT_EQ(m_tray->toolTip(), u"Vesk — Disconnected"_s);
    EXPECT_FALSE(m_tray->tooltipTicking());

    importNodes({ u"Alpha"_s, u"Beta"_s }, 9);
    // Only nodes that passed a connection test are offered; Beta is faster, so it comes first.
    std::map<qint64, qint64> latencies { { node(u"Alpha"_s).id, 120 }, { node(u"Beta"_s).id, 40 } };
    runTask(m_container->read(nodesProvider)->recordConnectionTestResults(latencies));
    // The key is built from the node's id, so it can be made only once the import has given Alpha
    // one.
    const QString alphaKey = TrayMenuKey::selectNode(node(u"Alpha"_s).id);
    ASSERT_TRUE(spinUntil([&] { return find(m_tray->model(), alphaKey) != nullptr; }, 20s))
        << "the auto refresh rebuilds after the node list changed";
    const TrayMenuItem *open = find(m_tray->model(), TrayMenuKey::kOpenNodes);
    EXPECT_FALSE(open->disabled);
    // One heading and two nodes make three. It is an ASSERT because the lines below index the
    // vector.
    ASSERT_EQ(open->items.size(), 3U);
    EXPECT_EQ(open->items[0].label, u"Manual nodes"_s);
    EXPECT_TRUE(open->items[1].label.endsWith(u"Beta · 40ms"_s)) << open->items[1].label.toStdString();
    EXPECT_TRUE(open->items[2].label.endsWith(u"Alpha · 120ms"_s));

    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    // The controller can report connected before the menu is rebuilt, so the test waits for the
    // Disconnect entry itself.
    ASSERT_TRUE(spinUntil([&] { return find(m_tray->model(), TrayMenuKey::kDisconnect) != nullptr; }, 20s));
    EXPECT_EQ(find(m_tray->model(), TrayMenuKey::kConnect), nullptr);
    EXPECT_TRUE(find(m_tray->model(), alphaKey)->checked);
    EXPECT_FALSE(find(m_tray->model(), TrayMenuKey::selectNode(node(u"Beta"_s).id))->checked);
    // The seconds are left out of the comparison because the clock is running. The prefix holds
    // for the first minute of the connection, well above the 20s the wait may take.
    EXPECT_TRUE(m_tray->model().front().label.startsWith(u"Vesk — Connected · 00:00:"_s))
        << m_tray->model().front().label.toStdString();
    EXPECT_TRUE(m_tray->tooltipTicking());
    EXPECT_TRUE(m_tray->toolTip().startsWith(u"Vesk — Connected · 00:00:"_s));
    EXPECT_TRUE(m_tray->toolTip().endsWith(u"\nAlpha"_s)) << m_tray->toolTip().toStdString();

    // The rendered menu carries the keys and hands clicks to the app's handler.
    auto *action = m_tray->menu()->findChild<QAction *>(alphaKey);
    // findChild matches on the object name, so each rendered action must carry its item's key as
    // its name.
    ASSERT_TRUE(action);
    action->trigger();
    // Comparing the whole list also proves that one trigger calls the handler once.
    EXPECT_EQ(m_clicked, QStringList { alphaKey });

    runTask(m_controller->disconnect());
    ASSERT_TRUE(spinUntil([&] { return m_tray->toolTip() == u"Vesk — Disconnected"_s; }, 20s))
        << m_tray->toolTip().toStdString();
    EXPECT_NE(find(m_tray->model(), TrayMenuKey::kConnect), nullptr);
    EXPECT_FALSE(m_tray->tooltipTicking());
}

TEST_F(TrayServiceTest, RefreshesInOneTurnShareOneRebuild)
{
    const int before = m_tray->rebuildCount();
    std::vector<QCoro::Task<>> tasks;
    // All ten refreshes are requested before the first runTask below gets to wait on one, so they
    // fall into the same turn and must raise the count by 1, not 10.
    for (int i = 0; i < 10; ++i) {
        tasks.push_back(m_tray->refresh());
    }
    for (auto &task : tasks) {
        runTask(std::move(task));
    }
    EXPECT_EQ(m_tray->rebuildCount(), before + 1);

    // A refresh after dispose must still finish, or runTask would not get its result, but it
    // leaves the count alone.
    m_tray->dispose();
    runTask(m_tray->refresh());
    EXPECT_EQ(m_tray->rebuildCount(), before + 1);
    EXPECT_FALSE(m_tray->menuReady());
}

TEST(TrayConnectedDurationTest, AFutureOrMissingStartCountsAsZero)
{
    // One fixed time serves as both the base of each start and the current time, so the results
    // are exact: a start 65 seconds back gives 65000ms, and one 5 seconds ahead gives 0 rather
    // than -5000ms.
    const QDateTime now = QDateTime::currentDateTime();
    EXPECT_EQ(trayConnectedDuration(std::nullopt, now), 0ms);
    EXPECT_EQ(trayConnectedDuration(now.addSecs(5), now), 0ms);
    EXPECT_EQ(trayConnectedDuration(now.addSecs(-65), now), 65000ms);
}

} // namespace
} // namespace vesk
