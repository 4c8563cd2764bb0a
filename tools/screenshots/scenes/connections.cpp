// The connections page: a full table with every route, a search and a chosen chip, the close-all question,
// and the empty page.
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/core/async/clock.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/features/connections/connections_providers.h"
#include "client/features/connections/ui/connections_screen.h"
#include "client/features/connections/ui/connections_table.h"
#include "tools/screenshots/shot_support.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPushButton>

#include <memory>

namespace vesk::shots {
namespace {

// Builds one row in the shape the connections service reads. An empty process or a pid of 0 leaves
// that key out of the metadata instead of writing a blank, so c7 shows how the table draws a
// connection without a known program. Rows are TCP unless the last argument says otherwise, as c4
// does.
Json connectionEntry(const std::string &id, const std::string &process, int pid, const std::string &host,
    const std::string &ip, int port, const std::string &chain, const std::string &rule, const std::string &payload,
    qint64 down, qint64 up, int ageSeconds, const std::string &network = "tcp")
{
    // The start is counted back from now, so the ages look the same in each run: 1834 gives a
    // start 30 minutes and 34 seconds ago.
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-ageSeconds);
    // The port is written as a string ("443"), unlike the pid, which stays a number.
    Json metadata { { "network", network }, { "host", host }, { "destinationIP", ip },
        { "destinationPort", std::to_string(port) } };
    if (!process.empty()) {
        metadata["process"] = process;
        metadata["processPath"] = "C:\\Program Files\\" + process;
    }
    if (pid > 0) {
        metadata["pid"] = pid;
    }
    Json entry { { "id", id }, { "metadata", metadata }, { "upload", up }, { "download", down },
        { "start", start.toString(Qt::ISODateWithMs).toStdString() }, { "rule", rule }, { "rulePayload", payload } };
    // An empty chain gives an empty array, not an array holding an empty string.
    entry["chains"] = chain.empty() ? Json::array() : Json::array({ chain });
    return entry;
}

Json fixtureReport()
{
    // The rows are chosen to differ: c4 has no host, c5 has no address and no traffic, c7 has an
    // IPv6 address and no program, and c8 has downloaded 1'288'490'188 bytes, about 1.2 GiB. Keep
    // such cases when changing the list, since the pictures are there to show them.
    Json connections = Json::array({
        connectionEntry("c1", "chrome.exe", 10244, "www.youtube.com", "142.250.196.110", 443, "Tokyo · Premium 01",
            "Match", "", 286'331'153, 4'211'876, 1834),
        connectionEntry("c2", "Telegram.exe", 7720, "api.telegram.org", "149.154.167.220", 443, "Singapore 03",
            "DomainSuffix", "telegram.org", 3'554'112, 988'212, 5210),
        connectionEntry("c3", "msedge.exe", 12008, "login.microsoftonline.com", "20.190.160.20", 443, "DIRECT",
            "GeoSite", "microsoft", 512'333, 87'120, 65),
        connectionEntry(
            "c4", "svchost.exe", 1460, "", "192.168.1.1", 53, "DIRECT", "GeoIP", "private", 8'212, 2'130, 12, "udp"),
        connectionEntry("c5", "chrome.exe", 10244, "ads.doubleclick.net", "", 443, "REJECT", "DomainKeyword",
            "doubleclick", 0, 0, 3),
        connectionEntry("c6", "Code.exe", 4412, "marketplace.visualstudio.com", "13.107.42.18", 443,
            "Los Angeles · Residential 12", "Match", "", 14'902'331, 1'203'004, 742),
        connectionEntry(
            "c7", "", 0, "ipv6.example.net", "2001:db8::1", 8443, "Frankfurt 02", "Match", "", 20'480, 4'096, 40),
        connectionEntry("c8", "steam.exe", 9012, "steamcdn-a.akamaihd.net", "23.52.171.40", 443, "Hong Kong 05",
            "DomainSuffix", "akamaihd.net", 1'288'490'188, 22'004, 9312),
    });
    // The totals are fixed numbers, not sums: the rows' downloads add up to 1'593'818'809, less
    // than the total here. That total is also above 2'147'483'647, the largest signed 32-bit
    // value.
    return Json { { "downloadTotal", 2'181'932'011LL }, { "uploadTotal", 98'232'112LL },
        { "connections", connections } };
}

// Clicks the button with this object name. If there is none, nothing happens and the next picture
// shows the state before, so a renamed key shows up only in the images.
void press(QWidget &app, const QString &key)
{
    if (auto *button = app.findChild<QAbstractButton *>(key)) {
        button->click();
    }
}

// Takes four pictures of one running page, each state reached from the one before, so the order of
// the steps matters. The fakes are put into the container before the app is built on it.
void shootConnections(SceneContext &context)
{
    auto container = context.container;
    // Shared with the callback below, so that replacing the contents later changes what the next
    // fetch returns.
    auto report = std::make_shared<Json>(fixtureReport());
    ConnectionsControllerCalls calls;
    calls.getConnections = [report]() -> QCoro::Task<Json> {
        Json copy = *report;
        co_return copy;
    };
    // Both close calls finish at once and leave the report as it is, so no row disappears by being
    // closed.
    calls.closeConnection = [](QString) -> QCoro::Task<> { co_return; };
    calls.closeAllConnections = []() -> QCoro::Task<> { co_return; };
    container->overrideWith(
        connectionsServiceProvider, std::make_shared<ConnectionsService>(calls, nullptr, systemClock()));
    auto rates = std::make_shared<ValueFeed<TrafficStats>>(TrafficStats { 48'332, 1'604'220 });
    container->overrideWith(mihomoTrafficProvider, std::make_shared<FeedMirror<TrafficStats>>(*rates));

    QuorvelApp app(container);
    openAt(app, context, QStringLiteral("/connections"));
    auto *screen = app.findChild<ConnectionsScreen *>();
    // The rows arrive through an asynchronous fetch; a picture taken before it would show a table
    // without them.
    spinUntil([screen] { return screen && screen->table()->model().rowCount() > 0; });
    // The mouse over the second row shows its close button.
    if (screen) {
        // An item view receives its mouse events on its viewport, and visualRect gives coordinates
        // in that same widget.
        QWidget *viewport = screen->table()->rowsView()->viewport();
        const QPoint over
            = screen->table()->rowsView()->visualRect(screen->table()->rowsView()->model()->index(1, 0)).center();
        QMouseEvent move(
            QEvent::MouseMove, over, viewport->mapToGlobal(over), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        // sendEvent delivers the move before it returns, so the page has handled it when the
        // picture is taken.
        QCoreApplication::sendEvent(viewport, &move);
    }
    context.shooter.save(app, context.name(QStringLiteral("connections-full")));

    press(app, QStringLiteral("connections-sort-download"));
    press(app, QStringLiteral("connections-chip-proxy"));
    // c1 and c5 both belong to chrome.exe, but c1 goes through a node and c5 has the chain REJECT,
    // which gives the chip and the search different rows to tell apart.
    app.findChild<QLineEdit *>(QStringLiteral("connections-search"))->setText(QStringLiteral("chrome"));
    context.shooter.save(app, context.name(QStringLiteral("connections-filtered")));
    // The search and the chip are reset so that the full list stands behind the question; the sort
    // is left as clicked.
    app.findChild<QLineEdit *>(QStringLiteral("connections-search"))->clear();
    press(app, QStringLiteral("connections-chip-all"));

    press(app, QStringLiteral("connections-close-all"));
    spin(100);
    context.shooter.save(app, context.name(QStringLiteral("connections-close-all")));
    // The question is dismissed, or it would still cover the page in the last picture.
    if (auto *cancel = app.findChild<QPushButton *>(QStringLiteral("confirm-dialog-cancel"))) {
        cancel->click();
    }

    *report = Json { { "downloadTotal", 0 }, { "uploadTotal", 0 }, { "connections", Json::array() } };
    // Restarted after the report was replaced, so that the empty one is fetched without relying on
    // the running schedule.
    container->read(connectionsPollingProvider)->restart();
    spinUntil([screen] { return screen && screen->table()->showsEmptyState(); });
    context.shooter.save(app, context.name(QStringLiteral("connections-empty")));
}

// Runs during static initialisation, before main goes through scenes(). Nothing else refers to
// this file, so its object must be linked in for the scene to exist.
const bool registered = registerScene(QStringLiteral("connections"), shootConnections);

} // namespace
} // namespace vesk::shots
