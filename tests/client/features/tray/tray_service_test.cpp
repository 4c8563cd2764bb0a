// The tray over the app's own providers and the stand-in core: what the menu offers for the app's state,
// the tool tip while connected, and the automatic rebuilds.

#include "client/features/tray/tray_service.h"
#include "client/core/i18n/app_i18n.h"
#include "client/features/tray/tray_snapshot.h"
#include "client/ui/theme/app_theme.h"
#include "client/core/mihomo/state/traffic_stats.h"
#include "client/features/connect/traffic_history/traffic_history.h"
#include "engine/channel_names.h"
#include "engine/method_channel.h"

#include <limits>
#include <thread>

#include <QFontDatabase>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <httplib.h>

#include "tests/client/features/connect/controller/connection_test_support.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QUrl>
#include <QMenu>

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

class TrayServiceTest : public test::ConnectionFixture {
protected:
    void SetUp() override
    {
        test::ConnectionFixture::SetUp();
        AppI18n::setActiveLanguage(u"en"_s);
        // Offscreen has no tray host; everything else is the app's own provider.
        m_container->overrideWith(trayServiceProvider,
            std::make_shared<TrayService>(m_container->read(floatingWindowEnabledProvider), [] { return true; },
                m_container.get()));
        m_tray = m_container->read(trayServiceProvider);
        m_tray->setClickHandler([this](const QString &key) { m_clicked << key; });
        runTask(m_tray->init());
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
    const QString alphaKey = TrayMenuKey::selectNode(node(u"Alpha"_s).id);
    ASSERT_TRUE(spinUntil([&] { return find(m_tray->model(), alphaKey) != nullptr; }, 20s))
        << "the auto refresh rebuilds after the node list changed";
    const TrayMenuItem *open = find(m_tray->model(), TrayMenuKey::kOpenNodes);
    EXPECT_FALSE(open->disabled);
    ASSERT_EQ(open->items.size(), 3U);
    EXPECT_EQ(open->items[0].label, u"Manual nodes"_s);
    EXPECT_TRUE(open->items[1].label.endsWith(u"Beta\u2069 · 40ms"_s)) << open->items[1].label.toStdString();
    EXPECT_TRUE(open->items[2].label.endsWith(u"Alpha\u2069 · 120ms"_s));

    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    ASSERT_TRUE(spinUntil([&] { return find(m_tray->model(), TrayMenuKey::kDisconnect) != nullptr; }, 20s));
    EXPECT_EQ(find(m_tray->model(), TrayMenuKey::kConnect), nullptr);
    EXPECT_TRUE(find(m_tray->model(), alphaKey)->checked);
    EXPECT_FALSE(find(m_tray->model(), TrayMenuKey::selectNode(node(u"Beta"_s).id))->checked);
    EXPECT_TRUE(m_tray->model().front().label.startsWith(u"Vesk — Connected · 00:00:"_s))
        << m_tray->model().front().label.toStdString();
    EXPECT_TRUE(m_tray->tooltipTicking());
    EXPECT_TRUE(m_tray->toolTip().startsWith(u"Vesk — Connected · 00:00:"_s));
    EXPECT_TRUE(m_tray->toolTip().endsWith(u"\nAlpha"_s)) << m_tray->toolTip().toStdString();

    // The rendered menu carries the keys and hands clicks to the app's handler.
    auto *action = m_tray->menu()->findChild<QAction *>(alphaKey);
    ASSERT_TRUE(action);
    action->trigger();
    EXPECT_EQ(m_clicked, QStringList { alphaKey });

    runTask(m_controller->disconnect());
    ASSERT_TRUE(spinUntil([&] { return m_tray->toolTip() == u"Vesk — Disconnected"_s; }, 20s))
        << m_tray->toolTip().toStdString();
    EXPECT_NE(find(m_tray->model(), TrayMenuKey::kConnect), nullptr);
    EXPECT_FALSE(m_tray->tooltipTicking());
}

// Node names show in the menu as written: "&" is no mnemonic mark, and in an Arabic menu a Latin name ending in a
// Persian word stays one run in its own (left-to-right) direction.
TEST_F(TrayServiceTest, NodeNamesShowAsWrittenInTheMenu)
{
    const QString ampersand = u"A & B"_s;
    const QString mixed = u"vless_direct_WS_http_تست"_s;
    std::shared_ptr<NodesNotifier> nodes = m_container->read(nodesProvider);
    runTask(nodes->loaded());
    const QString links = u"trojan://pw-1@127.0.0.1:9?sni=localhost#"_s + QString::fromLatin1(QUrl::toPercentEncoding(ampersand))
        + u"\ntrojan://pw-2@127.0.0.1:9?sni=localhost#"_s + QString::fromLatin1(QUrl::toPercentEncoding(mixed));
    ASSERT_EQ(runTask(nodes->importNodes(links, QString())), 2);
    runTask(nodes->recordConnectionTestResults({ { node(ampersand).id, 40 }, { node(mixed).id, 50 } }));

    for (const QString &language : { u"en"_s, u"ar"_s }) {
        AppI18n::setActiveLanguage(language);
        runTask(m_tray->refresh());
        const QString ampersandKey = TrayMenuKey::selectNode(node(ampersand).id);
        const QString mixedKey = TrayMenuKey::selectNode(node(mixed).id);
        ASSERT_TRUE(spinUntil([&] { return find(m_tray->model(), mixedKey) != nullptr; }, 20s)) << language.toStdString();
        EXPECT_EQ(m_tray->menu()->layoutDirection(), language == u"ar"_s ? Qt::RightToLeft : Qt::LeftToRight);

        // What the menu draws is the action's text with its mnemonic marks taken out.
        auto *action = m_tray->menu()->findChild<QAction *>(ampersandKey);
        ASSERT_TRUE(action);
        EXPECT_TRUE(action->iconText().contains(ampersand)) << action->iconText().toStdString();
        EXPECT_EQ(action->iconText(), find(m_tray->model(), ampersandKey)->label);

        const QString label = find(m_tray->model(), mixedKey)->label;
        EXPECT_TRUE(label.contains(QChar(0x2066) + mixed + QChar(0x2069))) << label.toStdString();
        EXPECT_TRUE(label.endsWith(u" · 50ms"_s)) << label.toStdString();
        ASSERT_TRUE(m_tray->menu()->findChild<QAction *>(mixedKey));
    }
    AppI18n::setActiveLanguage(u"en"_s);
}

// The columns of `box` in `image` where something other than the menu's own fill is drawn.
std::pair<int, int> inkColumns(const QImage &image, const QRect &box)
{
    const QColor fill = image.pixelColor(box.left() + 2, box.top() + 2);
    int first = -1;
    int last = -1;
    for (int x = box.left(); x <= box.right(); ++x) {
        for (int y = box.top(); y <= box.bottom(); ++y) {
            const QColor c = image.pixelColor(x, y);
            const int distance
                = std::abs(c.red() - fill.red()) + std::abs(c.green() - fill.green()) + std::abs(c.blue() - fill.blue());
            if (distance > 90) {
                first = first < 0 ? x : first;
                last = x;
                break;
            }
        }
    }
    return { first, last };
}

// Under the app's style sheet an Arabic menu is the mirror of the English one: an item's text starts at the
// right, as far from the menu's right edge as the English text is from its left edge.
TEST_F(TrayServiceTest, AnArabicMenuDrawsItsTextsFromTheRight)
{
    // The app's style sheet, in an application that itself still runs left to right (as it does before, or
    // without, the toolkit's Arabic catalogue).
    AppTheme::apply(*qobject_cast<QApplication *>(QCoreApplication::instance()));
    ASSERT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
    std::map<QString, std::pair<int, int>> inset;
    for (const QString &language : { u"en"_s, u"ar"_s }) {
        AppI18n::setActiveLanguage(language);
        runTask(m_tray->refresh());
        QMenu *menu = m_tray->menu();
        menu->popup(QPoint(0, 0));
        ASSERT_TRUE(spinUntil([&] { return menu->isVisible(); }));
        QCoreApplication::processEvents();
        const QImage image = menu->grab().toImage();
        const int width = image.width() / int(image.devicePixelRatio());
        // A plain item (no check, no submenu arrow) and a checked one.
        for (const QString &key : { TrayMenuKey::kShowWindow, TrayMenuKey::kFloatingWindow }) {
            auto *action = menu->findChild<QAction *>(key);
            ASSERT_TRUE(action) << key.toStdString();
            const QRect box = menu->actionGeometry(action);
            const auto [first, last] = inkColumns(image, box);
            ASSERT_GE(first, 0) << key.toStdString() << " in " << language.toStdString();
            if (language == u"en"_s) {
                inset[key] = { first, width - 1 - last };
            } else {
                // Without a font with Arabic letters (the offscreen platform on Windows sees only the app's own
                // fonts) the text is drawn as boxes, far wider than its letters: then only its place is checked.
                if (!QFontDatabase::families(QFontDatabase::Arabic).isEmpty()) {
                    EXPECT_GT(first, width / 3) << key.toStdString() << ": the text starts at the right";
                }
                EXPECT_NEAR(width - 1 - last, inset[key].first, 2) << key.toStdString();
            }
        }
        menu->hide();
    }
    qApp->setStyleSheet(QString());
    AppI18n::setActiveLanguage(u"en"_s);
}

// A rebuild replaces the submenus of the last one: the menu holds those of its model only, however often it is
// rebuilt.
TEST_F(TrayServiceTest, RebuildsDoNotPileUpSubmenus)
{
    importNodes({ u"Alpha"_s }, 9);
    runTask(m_container->read(nodesProvider)->recordConnectionTestResults({ { node(u"Alpha"_s).id, 40 } }));
    for (int i = 0; i < 5; ++i) {
        runTask(m_tray->refresh());
    }
    int submenus = 0;
    const std::function<void(const std::vector<TrayMenuItem> &)> count = [&](const std::vector<TrayMenuItem> &items) {
        for (const TrayMenuItem &item : items) {
            if (item.kind == TrayMenuItem::Kind::submenu) {
                ++submenus;
                count(item.items);
            }
        }
    };
    count(m_tray->model());
    ASSERT_GT(submenus, 0);
    EXPECT_EQ(m_tray->menu()->findChildren<QMenu *>().size(), submenus);
}

TEST_F(TrayServiceTest, RefreshesInOneTurnShareOneRebuild)
{
    const int before = m_tray->rebuildCount();
    std::vector<QCoro::Task<>> tasks;
    for (int i = 0; i < 10; ++i) {
        tasks.push_back(m_tray->refresh());
    }
    for (auto &task : tasks) {
        runTask(std::move(task));
    }
    EXPECT_EQ(m_tray->rebuildCount(), before + 1);

    m_tray->dispose();
    runTask(m_tray->refresh());
    EXPECT_EQ(m_tray->rebuildCount(), before + 1);
    EXPECT_FALSE(m_tray->menuReady());
}

TEST(TrayConnectedDurationTest, AFutureOrMissingStartCountsAsZero)
{
    const QDateTime now = QDateTime::currentDateTime();
    EXPECT_EQ(trayConnectedDuration(std::nullopt, now), 0ms);
    EXPECT_EQ(trayConnectedDuration(now.addSecs(5), now), 0ms);
    EXPECT_EQ(trayConnectedDuration(now.addSecs(-65), now), 65000ms);
}

} // namespace
} // namespace vesk

namespace vesk {
namespace {

class FloatingWindowTest : public test::ConnectionFixture {
protected:
    void SetUp() override
    {
        test::ConnectionFixture::SetUp();
        AppI18n::setActiveLanguage(u"en"_s);
        m_bubble = std::make_unique<MethodChannel>(channels::kFloatingTraffic, m_runner.hostEnd());
        m_bubble->setMethodCallHandler([this](const MethodCall &call, MethodReply reply) {
            m_calls.push_back(call);
            reply.success();
        });
    }

    std::optional<ChannelMap> lastModel() const
    {
        for (auto it = m_calls.rbegin(); it != m_calls.rend(); ++it) {
            if (it->method == "update") {
                return it->arguments.toMap();
            }
        }
        return std::nullopt;
    }

    std::unique_ptr<MethodChannel> m_bubble;
    std::vector<MethodCall> m_calls;
};

TEST_F(FloatingWindowTest, PushesLiveRatesWhileOnAndTheBubblesCloseSwitchesItOff)
{
    const auto floating = m_container->read(floatingWindowEnabledProvider);
    ASSERT_TRUE(spinUntil([&] { return lastModel().has_value(); }, 10s)) << "a first model right after creation";
    EXPECT_FALSE(lastModel()->find("enabled")->toBool());

    importNodes({ u"Alpha"_s }, 9);
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    runTask(m_controller->connect());
    runTask(floating->setEnabled(true));
    EXPECT_EQ(setting(u"floating_window_enabled"_s), Json(true));

    // Traffic through the core shows up in the pushed model within a few pushes.
    // A page that trickles out for a few seconds, so that its connection shows in several traffic reports.
    httplib::Server server;
    server.Get("/slow", [](const httplib::Request &, httplib::Response &response) {
        response.set_chunked_content_provider("application/octet-stream", [sent = 0](size_t, httplib::DataSink &sink) mutable {
            if (sent == 40) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(100ms);
            const std::string chunk(64 * 1024, 's');
            ++sent;
            return sink.write(chunk.data(), chunk.size());
        });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&server] { server.listen_after_bind(); });
    while (!server.is_running()) {
        std::this_thread::sleep_for(1ms);
    }
    const std::size_t before = m_calls.size();
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(u"http://127.0.0.1:%1/slow"_s.arg(port)));
    network.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, static_cast<quint16>(m_mixedPort)));
    QNetworkReply *reply = network.get(request);
    bool sawTraffic = false;
    spinUntil([&] {
        sawTraffic = sawTraffic || (lastModel() && lastModel()->find("hasTraffic")->toBool());
        return reply->isFinished();
    }, 60s);
    server.stop();
    serving.join();
    EXPECT_TRUE(sawTraffic);
    EXPECT_GT(m_calls.size(), before + 1) << "pushes every second while on";
    const ChannelMap model = *lastModel();
    EXPECT_TRUE(model.find("connected")->toBool());
    EXPECT_EQ(model.find("closeLabel")->toString(), "Close floating window");
    EXPECT_TRUE(QString::fromStdString(model.find("download")->toString()).startsWith(u"↓ "_s));

    // The bubble's close item: the runner calls "close" on the app's end.
    MethodChannel::ResultCallback none;
    m_bubble->invokeMethod("close", ChannelValue(), none);
    ASSERT_TRUE(spinUntil([&] { return !floating->isEnabled(); }, 10s));
    EXPECT_EQ(setting(u"floating_window_enabled"_s), Json(false));

    floating->shutdown();
    floating->shutdown();
    ASSERT_TRUE(spinUntil([&] { return !m_calls.empty() && m_calls.back().method == "dispose"; }, 10s));
    EXPECT_EQ(std::count_if(m_calls.begin(), m_calls.end(), [](const MethodCall &c) { return c.method == "dispose"; }), 1);
    runTask(m_controller->disconnect());
}

TEST(FloatingTrafficModelTest, RatesCountOnlyFromAFreshSampleWhileConnected)
{
    AppI18n::setActiveLanguage(u"en"_s);
    const QDateTime now = QDateTime::currentDateTime();
    TrafficHistory history = TrafficHistory::empty();
    history.proxyUpload.back() = 3;
    history.proxyDownload.back() = 1;

    struct Row {
        const char *name;
        MihomoStatus status;
        qint64 ageMs;
        double fraction;
        double boundary;
        bool traffic;
    };
    const std::vector<Row> rows {
        { "fresh", MihomoStatus::connected, 1000, 0.75, 0.70199, true },
        { "four seconds is still fresh", MihomoStatus::connected, 4000, 0.75, 0.70199, true },
        { "stale", MihomoStatus::connected, 5000, 0.5, 0.5, false },
        { "recovering", MihomoStatus::recovering, 1000, 0.5, 0.5, false },
    };
    for (const auto &row : rows) {
        history.sampledAt = now.addMSecs(-row.ageMs);
        const ChannelMap map = floatingTrafficModel(u"x"_s, true, history, now, row.status);
        EXPECT_NEAR(map.find("uploadFraction")->toDouble(), row.fraction, 1e-12) << row.name;
        EXPECT_NEAR(map.find("fillBoundary")->toDouble(), row.boundary, 1e-5) << row.name;
        EXPECT_EQ(map.find("hasTraffic")->toBool(), row.traffic) << row.name;
        if (!row.traffic) {
            EXPECT_EQ(map.find("upload")->toString(), (u"↑ "_s + TrafficStats::formatRate(0)).toStdString());
        }
    }
    history.sampledAt = now;
    history.proxyUpload.back() = std::numeric_limits<double>::quiet_NaN();
    const ChannelMap nan = floatingTrafficModel(u"x"_s, true, history, now, MihomoStatus::connected);
    EXPECT_NEAR(nan.find("uploadFraction")->toDouble(), 0.0, 1e-12) << "a sample that is not finite counts as 0";
    EXPECT_EQ(sphereFillBoundary(-1), 0.0);
    EXPECT_EQ(sphereFillBoundary(2), 1.0);
}

} // namespace
} // namespace vesk
