/*
 * Checks how controller JSON becomes Connection values and how a list of them is counted and
 * filtered. Single entries pass through Connection::fromJson and whole reports through
 * ConnectionsSnapshot::fromJson, both with a fixed current time. The tests separate input that
 * falls back to a default from input that makes the whole report unreadable. The filter test
 * builds its connections by hand, so it does not depend on parsing.
 */
#include "client/core/errors/app_exception.h"
#include "client/features/connections/connection.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// Passed to the parser as the current time. A connection without a readable start gets exactly
// this value, which makes it comparable.
const QDateTime kNow = QDateTime(QDate(2026, 5, 1), QTime(8, 0), Qt::LocalTime);

Connection parse(const char *entry)
{
    return Connection::fromJson(Json::parse(entry), kNow);
}

TEST(ConnectionTest, ReadsProcessFieldsFromTheirSeveralSpellings)
{
    struct Case {
        const char *metadata;
        qint64 processId;
        const char *process;
        const char *processPath;
    };
    // Blank text counts as absent and outer spaces are cut. An id that is no number ("abc") sends
    // the reader on to the next spelling, while 12.9 is accepted as 12, so the pid of 3 is not
    // used. A full path given as the process name also fills the empty path, and a missing name is
    // taken from the last part of the path, with either kind of slash.
    const Case cases[] = {
        { R"({"processPath": "", "process": "C:\\Program Files\\Chrome\\chrome.exe"})", 0, "chrome.exe",
            "C:\\Program Files\\Chrome\\chrome.exe" },
        { R"({"pid": " 4242 "})", 4242, "", "" },
        { R"({"processId": "abc", "pid": 17})", 17, "", "" },
        { R"({"processID": 12.9, "pid": 3})", 12, "", "" },
        { R"({"process_path": " /usr/bin/curl ", "processName": "curl-bin"})", 0, "curl-bin", "/usr/bin/curl" },
        { R"({"process-path": "D:/Apps/a.EXE", "process": " "})", 0, "a.EXE", "D:/Apps/a.EXE" },
        { R"({"process_name": "steam.exe", "processId": null})", 0, "steam.exe", "" },
    };
    for (const Case &item : cases) {
        // The joined string is a temporary that lives until the end of this statement, so c_str()
        // stays valid during parse().
        const Connection connection = parse((std::string(R"({"id": "1", "metadata": )") + item.metadata + "}").c_str());
        EXPECT_EQ(connection.processId, item.processId) << item.metadata;
        EXPECT_EQ(connection.process, QString::fromUtf8(item.process)) << item.metadata;
        EXPECT_EQ(connection.processPath, QString::fromUtf8(item.processPath)) << item.metadata;
    }
}

TEST(ConnectionTest, ReadsDefaultsAndDerivedValues)
{
    const Connection bare = parse(R"({"id": "x"})");
    EXPECT_EQ(bare.network, QStringLiteral("tcp"));
    EXPECT_EQ(bare.start, kNow);
    EXPECT_EQ(bare.outbound(), QStringLiteral("—"));
    // Without a chain a connection is neither proxied nor rejected, so the two checks are not
    // opposites.
    EXPECT_FALSE(bare.isProxied());
    EXPECT_FALSE(bare.isRejected());
    EXPECT_EQ(bare.targetHost(), QStringLiteral("—"));
    EXPECT_EQ(bare.targetIp(), QStringLiteral("—"));

    const Connection full = parse(R"({"id": "y", "upload": 10.7, "download": 5, "start": "2026-04-30T10:00:00.5Z",
        "chains": ["HK", 3, "Proxy"], "rule": "MATCH", "rulePayload": "",
        "metadata": {"network": "udp", "host": "example.com", "destinationIP": "2001:db8::1", "destinationPort": 443}})");
    EXPECT_EQ(full.network, QStringLiteral("udp"));
    // Fractions are cut, not rounded: 10.7 gives 10.
    EXPECT_EQ(full.upload, 10);
    EXPECT_EQ(full.start, QDateTime(QDate(2026, 4, 30), QTime(10, 0, 0, 500), Qt::UTC));
    // The 3 is no text and is left out of the chains without failing the entry. The first
    // remaining name is the outbound.
    EXPECT_EQ(full.chains, (QStringList { QStringLiteral("HK"), QStringLiteral("Proxy") }));
    EXPECT_EQ(full.outbound(), QStringLiteral("HK"));
    EXPECT_TRUE(full.isProxied());
    EXPECT_EQ(full.targetHost(), QStringLiteral("example.com:443"));
    EXPECT_EQ(full.targetIp(), QStringLiteral("[2001:db8::1]:443"));

    // The brackets only keep an IPv6 address apart from its port, so they go when the port does.
    Connection noPort = full;
    noPort.destinationPort.clear();
    EXPECT_EQ(noPort.targetIp(), QStringLiteral("2001:db8::1"));
    EXPECT_EQ(noPort.targetHost(), QStringLiteral("example.com"));
    // An unreadable start time falls back to the current time, and an entry without an id is still
    // accepted.
    EXPECT_EQ(parse(R"({"start": "yesterday"})").start, kNow);
}

TEST(ConnectionsSnapshotTest, AValueOfTheWrongKindMakesTheReportUnreadable)
{
    // Each report holds one value of the wrong JSON kind, and that is enough to refuse all of it.
    // Counters are stricter than process ids: "1" is refused as an upload, while a pid may be
    // text.
    const char *unreadable[] = {
        R"({"connections": {}})",
        R"({"connections": [{"metadata": []}]})",
        R"({"connections": [{"chains": "HK"}]})",
        R"({"connections": [{"id": 5}]})",
        R"({"connections": [{"metadata": {"host": 1}}]})",
        R"({"connections": [{"upload": "1"}]})",
        R"({"connections": [], "downloadTotal": "9"})",
        R"([])",
    };
    for (const char *report : unreadable) {
        EXPECT_THROW(ConnectionsSnapshot::fromJson(Json::parse(report), kNow), FormatError) << report;
    }
    const ConnectionsSnapshot snapshot = ConnectionsSnapshot::fromJson(
        Json::parse(R"({"connections": [1, {"id": "a"}, "x"], "downloadTotal": 7.5, "veskTraffic": {}})"), kNow);
    // List items that are not objects (1 and "x") are skipped and do not fail the report. A
    // missing total reads as 0, and the unknown key does no harm.
    ASSERT_EQ(snapshot.connections.size(), 1U);
    EXPECT_EQ(snapshot.downloadTotal, 7);
    EXPECT_EQ(snapshot.uploadTotal, 0);
    EXPECT_TRUE(ConnectionsSnapshot::fromJson(Json::object(), kNow).connections.empty());
}

Connection routed(const char *id, QStringList chains)
{
    Connection connection;
    connection.id = QString::fromUtf8(id);
    connection.chains = std::move(chains);
    return connection;
}

TEST(ConnectionsFilterTest, CountsAndFiltersByRouteAndQuery)
{
    Connection chrome = routed("1", { QStringLiteral("HK") });
    chrome.host = QStringLiteral("Video.Example.com");
    chrome.destinationPort = QStringLiteral("8443");
    chrome.process = QStringLiteral("chrome.exe");
    chrome.processId = 77;
    Connection direct = routed("2", { QStringLiteral("direct") });
    direct.destinationIP = QStringLiteral("10.0.0.8");
    Connection rejected = routed("3", { QStringLiteral("reject") });
    rejected.rulePayload = QStringLiteral("ads.example");
    const Connection dropped = routed("4", { QStringLiteral("REJECT-DROP") });
    const Connection unrouted = routed("5", {});
    const std::vector<Connection> all { chrome, direct, rejected, dropped, unrouted };

    // In the order total, proxy, direct, rejected. Route names match in either case, but
    // REJECT-DROP is not in the rejected group and counts as proxied, next to HK. The connection
    // without a chain is only in the total, so the groups add up to 4 of 5.
    EXPECT_EQ(countConnections(all), (ConnectionCounts { 5, 2, 1, 1 }));

    // Joins the ids in the order the filter returns them, so each expectation also checks that the
    // order of the list is kept.
    const auto ids = [&all](const QString &query, ConnectionFilter route) {
        QStringList result;
        for (const Connection &connection : filterConnections(all, ConnectionsFilter { query, route })) {
            result.append(connection.id);
        }
        return result.join(QLatin1Char(','));
    };
    EXPECT_EQ(ids({}, ConnectionFilter::all), QStringLiteral("1,2,3,4,5"));
    EXPECT_EQ(ids({}, ConnectionFilter::proxy), QStringLiteral("1,4"));
    EXPECT_EQ(ids({}, ConnectionFilter::direct), QStringLiteral("2"));
    EXPECT_EQ(ids({}, ConnectionFilter::reject), QStringLiteral("3"));
    // The query is trimmed and compared without regard to case, here against the host.
    EXPECT_EQ(ids(QStringLiteral(" VIDEO "), ConnectionFilter::all), QStringLiteral("1"));
    EXPECT_EQ(ids(QStringLiteral("8443"), ConnectionFilter::all), QString()); // the port is not searched
    EXPECT_EQ(ids(QStringLiteral("77"), ConnectionFilter::all), QStringLiteral("1"));
    EXPECT_EQ(ids(QStringLiteral("7"), ConnectionFilter::all), QString()); // the id matches only whole
    EXPECT_EQ(ids(QStringLiteral("10.0"), ConnectionFilter::all), QStringLiteral("2"));
    // Query and route must both hold: "ads" is found in the rule payload of connection 3, which is
    // not proxied.
    EXPECT_EQ(ids(QStringLiteral("ads"), ConnectionFilter::proxy), QString());
    EXPECT_EQ(ids(QStringLiteral("ads"), ConnectionFilter::reject), QStringLiteral("3"));
}

} // namespace
} // namespace vesk
