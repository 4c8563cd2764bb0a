/*
 * Drives the exit location service against a loopback server and a clock that the tests move by
 * hand, so cache lifetimes are checked without waiting. Most checks pair a result with the
 * server's request counters, because a correct answer alone does not show whether it came from the
 * cache or the network. The remaining tests call the parsing, address and group selection
 * functions directly, with no server.
 */
#include "client/features/connect/outlet_geo/outlet_geo_service.h"
#include "tests/client/features/connect/outlet_geo/fake_geo_services.h"
#include "tests/support/run_task.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::FakeServices;

// The system resolver is never reached when the DNS-over-HTTPS answer serves.
QCoro::Task<std::optional<QList<QHostAddress>>> noSystemLookup(QString, std::chrono::milliseconds)
{
    // A call fails the test at once, and the empty result still lets the waiting lookup finish
    // instead of hanging.
    ADD_FAILURE() << "system resolver asked";
    co_return std::nullopt;
}

// Lets a test hold two lookups in flight together and get both results from one run of the event
// loop. QCoro tasks start when called, so the work is already under way when they arrive here; the
// awaits just collect results, in order, whichever finishes first.
template<typename T> QCoro::Task<std::pair<T, T>> both(QCoro::Task<T> a, QCoro::Task<T> b)
{
    // Both are started before either is awaited.
    auto first = std::move(a);
    auto second = std::move(b);
    T x = co_await std::move(first);
    T y = co_await std::move(second);
    co_return std::make_pair(x, y);
}

TEST(OutletGeoService, ResolvesHostsOnceAndKeepsHitsAndMisses)
{
    FakeServices fake;
    ManualClock clock;
    OutletGeoService service(fake.services(), clock, noSystemLookup);

    // A name written with blanks and capitals shares the lookup of its plain form.
    const auto [a, b] = test::runTask(both(service.resolve(u" Node.Example.COM "_s), service.resolve(u"node.example.com"_s)));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->ip, u"203.0.113.77"_s); // the first public answer
    EXPECT_EQ(a->city, u"Osaka"_s);
    EXPECT_EQ(*a, *b);
    // One DNS query and one geolocation query for two callers: the second joined the first lookup
    // or used its result, which needs the name trimmed and lowercased before it serves as a key.
    EXPECT_EQ(fake.dnsQueries, 1);
    EXPECT_EQ(fake.geoQueries, 1);
    EXPECT_EQ(fake.lastGeoAddress, "203.0.113.77");

    // A hit is kept for 600 s: at 599 s the cached point answers and the counter stays at 1, and
    // at 601 s the service asks again.
    clock.advance(599s);
    EXPECT_TRUE(test::runTask(service.resolve(u"node.example.com"_s)));
    EXPECT_EQ(fake.geoQueries, 1);
    clock.advance(2s);
    EXPECT_TRUE(test::runTask(service.resolve(u"node.example.com"_s)));
    EXPECT_EQ(fake.geoQueries, 2);

    // A private server is never asked about; its miss is kept for 300 s.
    EXPECT_FALSE(test::runTask(service.resolve(u"192.168.1.20"_s)));
    EXPECT_EQ(fake.geoQueries, 2);
    // The failed reply is stored as a miss. The server is then given a good reply, so the empty
    // result at 299 s can only come from the cache, and the point at 301 s from a new request.
    fake.update([](FakeServices &f) { f.geoBody = R"({"success":false})"; });
    EXPECT_FALSE(test::runTask(service.resolve(u"203.0.113.5"_s)));
    fake.update([](FakeServices &f) { f.geoBody = R"({"city":"Osaka","latitude":34.69,"longitude":135.5})"; });
    clock.advance(299s);
    EXPECT_FALSE(test::runTask(service.resolve(u"203.0.113.5"_s)));
    clock.advance(2s);
    EXPECT_TRUE(test::runTask(service.resolve(u"203.0.113.5"_s))); // no "success" counts as success
}

TEST(OutletGeoService, ReadsGeolocationRepliesStrictly)
{
    // Each bad row breaks one rule: an explicit failure, a latitude beyond 90, a longitude beyond
    // -180, a number sent as text, a missing latitude, and a reply that is not an object.
    const struct {
        const char *reply;
        bool point;
    } rows[] = {
        { R"({"latitude":1,"longitude":2})", true },
        { R"({"success":false,"latitude":1,"longitude":2})", false },
        { R"({"latitude":91,"longitude":2})", false },
        { R"({"latitude":1,"longitude":-181})", false },
        { R"({"latitude":"1","longitude":2})", false },
        { R"({"longitude":2})", false },
        { R"([1,2])", false },
    };
    for (const auto &row : rows) {
        EXPECT_EQ(outletPointFromReply(Json::parse(row.reply), u"203.0.113.1"_s).has_value(), row.point) << row.reply;
    }
}

TEST(OutletGeoService, FindsTheExitThroughTheCoreListener)
{
    FakeServices fake;
    ManualClock clock;
    OutletGeoService service(fake.services(), clock, noSystemLookup);

    // Ports 0 and 65536 lie just outside the usable range of 1 to 65535, and the trace counter
    // shows that they are refused before a request goes out.
    EXPECT_FALSE(test::runTask(service.resolveEgress(0)));
    EXPECT_FALSE(test::runTask(service.resolveEgress(65536)));
    EXPECT_EQ(fake.traces, 0);

    // The server's own port is passed as the core's listener, so the same server plays the proxy
    // and can see from the request target that it was addressed as one.
    auto exit = test::runTask(service.resolveEgress(fake.port()));
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->ip, u"203.0.113.9"_s);
    EXPECT_TRUE(fake.proxied) << "the trace page must be asked through the listener";
    EXPECT_EQ(fake.echoes, 0);

    // A private address on the trace page, then no ip= line: the IP-echo service answers instead.
    for (const char *trace : { "ip=10.1.2.3\n", "fl=1\n" }) {
        fake.update([trace](FakeServices &f) { f.traceBody = trace; });
        exit = test::runTask(service.resolveEgress(fake.port()));
        ASSERT_TRUE(exit) << trace;
        EXPECT_EQ(exit->ip, u"198.51.100.4"_s);
    }
    EXPECT_EQ(fake.echoes, 2);
    EXPECT_EQ(fake.geoQueries, 2); // the second echo answer came from the cache
}

TEST(OutletGeoService, SourceLookupsFollowTheirSignature)
{
    FakeServices fake;
    ManualClock clock;
    OutletGeoService service(fake.services(), clock, noSystemLookup);

    EXPECT_FALSE(test::runTask(service.resolveSource(std::nullopt, true)));
    EXPECT_EQ(fake.sourceQueries, 0);

    // A lookup under an old signature ends without effect once another signature has been asked for.
    fake.geoDelayMs = 300;
    auto stale = service.resolveSource(std::nullopt, false);
    // Without this wait the second signature could be asked for before the first request reached
    // the server, and the count of two below would not be certain.
    test::spinUntil([&fake] { return fake.sourceQueries == 1; });
    auto fresh = service.resolveSource(fake.port(), false);
    const auto [old, current] = test::runTask(both(std::move(stale), std::move(fresh)));
    EXPECT_FALSE(old);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->ip, u"198.51.100.20"_s);
    EXPECT_EQ(current->city, u"Lyon"_s);
    EXPECT_EQ(fake.sourceQueries, 2);
    // Kept under the new signature.
    EXPECT_TRUE(test::runTask(service.resolveSource(fake.port(), false)));
    EXPECT_EQ(fake.sourceQueries, 2);
}

TEST(OutletGeoService, RemembersObservedExitsInOrder)
{
    ManualClock clock;
    // The service addresses are left empty because recording and reading observed exits needs no
    // request.
    OutletGeoService service({}, clock, noSystemLookup);
    const OutletGeoPoint a { u"203.0.113.1"_s, u"A"_s, 1, 1, {}, {} };
    OutletGeoPoint b { u"203.0.113.2"_s, u"B"_s, 2, 2, {}, {} };
    service.recordEgress(u"group:7"_s, a);
    service.recordEgress(u"group:7"_s, b);
    b.city = u"B2"_s;
    // The address is already known, so its entry is replaced in place: the size stays 2 and index
    // 1 shows the new city.
    const auto points = service.recordEgress(u"group:7"_s, b);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[1].city, u"B2"_s);
    // Recording a known exit again makes it the latest one, although it was the first to be seen.
    service.recordEgress(u"group:7"_s, a);
    EXPECT_EQ(service.latestEgressIp(u"group:7"_s), a.ip);
    EXPECT_TRUE(service.observedEgresses(u"unknown"_s).empty());
    EXPECT_TRUE(service.observedEgresses(std::nullopt).empty());
    EXPECT_FALSE(service.latestEgressIp(std::nullopt));
}

TEST(OutletGeoService, PicksTheLatestMemberOfALoadBalancingGroup)
{
    const std::map<QString, qint64> ids { { u"HK"_s, 1 }, { u"JP"_s, 2 }, { u"US"_s, 3 } };
    // US has the latest start of the three members but counts only when id 3 is in the asked set.
    // Other starts later still but is no known member, and the last entry has no chains, so
    // neither can win.
    const Json report = Json::parse(R"({"connections":[
        {"chains":["US","Balance"],"start":"2026-12-17T05:00:09Z"},
        {"chains":["JP","Balance"],"start":"2026-12-17T05:00:05Z"},
        {"chains":["HK","Balance"],"start":"2026-12-17T05:00:05Z"},
        {"chains":["Other"],"start":"2026-12-17T06:00:00Z"},
        {"start":"2026-12-17T07:00:00Z"}]})");
    EXPECT_EQ(latestGroupConnectionLeaf(report, ids, { 1, 2 }), u"JP"_s); // equal times: the earlier entry
    EXPECT_EQ(latestGroupConnectionLeaf(report, ids, { 1, 2, 3 }), u"US"_s);
    EXPECT_FALSE(latestGroupConnectionLeaf(report, ids, { 9 }));
    // Here connections is an object and not an array, which gives no result instead of an error.
    EXPECT_FALSE(latestGroupConnectionLeaf(Json::parse(R"({"connections":{}})"), ids, { 1 }));
}

TEST(OutletGeoService, PublicAddresses)
{
    for (const char *address : { "10.0.0.1", "127.0.0.1", "0.1.2.3", "224.0.0.1", "169.254.3.3", "172.20.0.1",
             "192.168.1.1", "198.19.0.1", "100.100.0.1", "::1", "::", "fd00::1", "fe80::1", "feb0::1" }) {
        EXPECT_FALSE(isPublicOutletAddress(QHostAddress(QString::fromLatin1(address)))) << address;
    }
    for (const char *address : { "8.8.8.8", "172.32.0.1", "198.20.0.1", "100.128.0.1", "2001:db8::1", "fec0::1" }) {
        EXPECT_TRUE(isPublicOutletAddress(QHostAddress(QString::fromLatin1(address)))) << address;
    }
}

} // namespace
} // namespace vesk
