// The traffic page: a store filled over the last days with a carried-over history (trend tab and ranking
// tab), the reset question, and a fresh installation.
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/core/storage/app_storage.h"
#include "client/features/usage/traffic_providers.h"
#include "client/features/usage/ui/traffic_screen.h"
#include "tools/screenshots/shot_support.h"

#include <QAbstractButton>
#include <QDate>

namespace vesk::shots {
namespace {

// Fills or clears the stored traffic record, then opens the traffic page on it and saves a shot of
// each tab. The record is built relative to today, so the page has recent days whenever the scenes
// run. Both scenes go through the same function and set the storage key themselves before the app
// is made, so neither depends on which ran first. Amounts are written in MiB and multiplied out to
// bytes with this constant.
constexpr qint64 kMiB = 1024LL * 1024;

Json nodeUsage(const std::string &name, qint64 up, qint64 down, const std::string &country)
{
    Json usage { { "name", name }, { "up", up }, { "down", down } };
    // Without a country the key is left out altogether, not stored as an empty string.
    if (!country.empty()) {
        usage["country"] = country;
    }
    return usage;
}

// Seven days of proxied and direct traffic ending today, twelve ranked nodes, and an earlier record.
Json fixtureRecord()
{
    const QDate today = QDate::currentDate();
    // Pairs of up and down in MiB, oldest first: index 0 is six days ago and index 6 is today.
    const std::vector<std::pair<qint64, qint64>> proxyDays { { 120, 2300 }, { 310, 4100 }, { 90, 800 }, { 0, 0 },
        { 420, 6900 }, { 260, 3500 }, { 180, 2750 } };
    Json days = Json::object();
    for (int i = 0; i < 7; ++i) {
        const QDate day = today.addDays(i - 6);
        const auto [up, down] = proxyDays[std::size_t(i)];
        // A day without proxied traffic gets no entry at all, not even its direct traffic, so the
        // record has a gap three days ago.
        if (up == 0 && down == 0) {
            continue;
        }
        Json nodes = Json::object();
        // Only days in the current month carry a node breakdown. On the 3rd, for example, that is
        // the last three days; earlier ones keep an empty object.
        if (day.month() == today.month()) {
            const std::vector<std::tuple<std::string, std::string, double>> share { { "Tokyo · Premium 01", "jp", 0.3 },
                { "Singapore 03", "sg", 0.18 }, { "Los Angeles · Residential 12", "us", 0.14 },
                { "Hong Kong 05", "hk", 0.1 }, { "Frankfurt 02", "de", 0.08 }, { "London Edge", "gb", 0.06 },
                { "Seoul 07", "kr", 0.05 }, { "Taipei 01", "tw", 0.04 }, { "Amsterdam 04", "nl", 0.02 },
                { "Sydney 02", "au", 0.015 }, { "Toronto 01", "ca", 0.01 }, { "Mumbai 01", "in", 0.005 } };
            // Restarts for each day, so a node keeps its key across days: "node:0" is the Tokyo
            // one throughout. The shares add up to 1; today Tokyo gets 0.3 of 2750 MiB down, about
            // 825 MiB.
            int index = 0;
            for (const auto &[name, country, part] : share) {
                nodes["node:" + std::to_string(index++)]
                    = nodeUsage(name, qint64(up * kMiB * part), qint64(down * kMiB * part), country);
            }
        }
        days[day.toString(Qt::ISODate).toStdString()] = Json { { "directUp", 40 * kMiB }, { "directDown", 610 * kMiB },
            { "proxyUp", up * kMiB }, { "proxyDown", down * kMiB }, { "nodes", nodes } };
    }
    const std::string lastYear = today.addYears(-1).toString(Qt::ISODate).toStdString();
    // The totals, about 48 GiB direct and 312 GiB proxied, are far above the sum of the seven
    // days, as they would be after longer use.
    return Json { { "days", days }, { "totalDirect", 48 * 1024 * kMiB + 311 * kMiB },
        { "totalProxy", 312 * 1024 * kMiB + 77 * kMiB },
        { "legacy",
            { { "totalUsed", 5LL * 1024 * kMiB }, { "days", { { lastYear, { { "up", 0 }, { "down", 0 } } } } } } } };
}

void shootPage(SceneContext &context, const QString &base, bool filled)
{
    auto container = context.container;
    // The settings box is shared by every scene: the record is put in place or taken away each time.
    const QString key = QStringLiteral("desktop_traffic_usage_v2");
    if (filled) {
        await(container->read(appStorageProvider)->box().put(key, fixtureRecord()));
    } else {
        await(container->read(appStorageProvider)->remove(key));
    }
    QuorvelApp app(container);
    openAt(app, context, QStringLiteral("/traffic"));
    spin(900); // the bars grow over 700 ms
    context.shooter.save(app, context.name(base + QStringLiteral("-trend")));
    // Found by object name; if there is no such button the click is skipped and the page stays on
    // the tab it shows.
    if (auto *tab = app.findChild<QAbstractButton *>(QStringLiteral("traffic-tab-ranking"))) {
        tab->click();
    }
    spin(900);
    context.shooter.save(app, context.name(base + QStringLiteral("-ranking")));
    // The reset question is shot only with a filled record. It is answered with cancel, so the
    // scene never confirms the reset.
    if (filled) {
        if (auto *reset = app.findChild<QAbstractButton *>(QStringLiteral("reset-node-ranking"))) {
            reset->click();
        }
        spin(100);
        context.shooter.save(app, context.name(base + QStringLiteral("-reset")));
        if (auto *cancel = app.findChild<QAbstractButton *>(QStringLiteral("confirm-dialog-cancel"))) {
            cancel->click();
        }
    }
}

void shootTraffic(SceneContext &context)
{
    shootPage(context, QStringLiteral("traffic-full"), true);
}

void shootTrafficEmpty(SceneContext &context)
{
    shootPage(context, QStringLiteral("traffic-empty"), false);
}

const bool registered = registerScene(QStringLiteral("traffic"), shootTraffic);
const bool registeredEmpty = registerScene(QStringLiteral("traffic-empty"), shootTrafficEmpty);

} // namespace
} // namespace vesk::shots
