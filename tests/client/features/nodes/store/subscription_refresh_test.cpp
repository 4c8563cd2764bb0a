/*
 * Runs the node service's add, refresh and delete of subscriptions against a local origin server
 * and a local proxy, and checks what ends up in the store. A test gives the origin a payload for a
 * path, runs a service task to its end, and then compares the stored nodes with the subscription's
 * stored map, whose node_ids tie the two together. Node ids carry much of the proof: an unchanged
 * id means a link was recognised, a new one means it was taken as another connection. Two tests
 * hold the origin's answer so that a delete or an add completes in the middle of a refresh.
 */
#include "client/features/nodes/services/node_connection_key.h"
#include "client/packages/free_subscriptions/free_transport.h"

#include "tests/client/features/nodes/store/node_store_fixture.h"

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

using test::idsOf;
using test::runTask;
using test::spinUntil;
using test::storedNode;
using test::trojanLink;

// Compared as a whole string, so spacing and order count. The q values rank the forms: the JSON
// form has the implied 1, plain text 0.9 and anything else 0.8.
const std::string kSubscriptionAccept = "application/vnd.vesk.subscription+json, text/plain;q=0.9, */*;q=0.8";

// Builds a plain payload with one link per line and no newline after the last one. Tests rely on
// the order of the links, because node_ids follows it.
std::string lines(std::initializer_list<QString> links)
{
    QStringList all;
    for (const QString &link : links) {
        all << link;
    }
    return toUtf8(all.join(u'\n'));
}

// Its helpers read subscriptions from m_cache and not through the service, so a check sees what
// was really stored and not what a service call chose to return.
class SubscriptionRefreshTest : public test::NodeStoreFixture {
protected:
    // The stored map of the subscription with `id`.
    Json subscription(qint64 id) const
    {
        // A map without an id yields null here, which equals no number, so it is skipped instead
        // of raising an error.
        for (const Json &map : m_cache->readSubscriptions()) {
            if (map.value("id", Json()) == Json(id)) {
                return map;
            }
        }
        return Json();
    }
    qint64 onlySubscriptionId() const
    {
        // The count is checked with EXPECT because the fatal ASSERT form cannot be used in a
        // function that returns a value. The 0 below keeps front() from being called on an empty
        // list.
        const std::vector<Json> maps = m_cache->readSubscriptions();
        EXPECT_EQ(maps.size(), 1u);
        return maps.empty() ? 0 : maps.front()["id"].get<qint64>();
    }
};

// The core status picks the route: while the core is recovering the download goes straight to the
// origin, and once it is connected the same URL is fetched through the mixed port.
TEST_F(SubscriptionRefreshTest, DownloadsDirectlyOrThroughTheMixedPortByCoreStatus)
{
    const QString a = trojanLink(u"s1.example.net"_s, 443, u"S1"_s);
    const QString b = trojanLink(u"s2.example.net"_s, 443, u"S2"_s);
    m_origin.setPayload("/sub", lines({ a, b }));

    setCoreStatus(MihomoStatus::recovering);
    // The result is the number of nodes in the subscription, here 2. The blanks around the name
    // are there to show that it is stored trimmed, as "Daily".
    EXPECT_EQ(runTask(m_service->addSubscription(3600, u" Daily "_s, m_origin.url("/sub"))), 2);
    EXPECT_EQ(m_proxy.requestCount(), 0u);
    const std::vector<test::SeenRequest> direct = m_origin.requests();
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0].method, "GET");
    EXPECT_EQ(direct[0].target, "/sub");
    EXPECT_EQ(direct[0].userAgent, "Vesk Desktop");
    EXPECT_EQ(direct[0].accept, kSubscriptionAccept);

    const qint64 id = onlySubscriptionId();
    Json map = subscription(id);
    // The list fixes the order of the stored keys as well as their presence, since two string
    // lists are equal only when they match position by position.
    const QStringList keys { u"id"_s, u"name"_s, u"url"_s, u"auto_update_interval"_s, u"node_ids"_s, u"updated_at"_s,
        u"user_node_ids"_s, u"left_out_count"_s, u"left_out_reason"_s };
    QStringList storedKeys;
    for (const auto &[key, value] : map.items()) {
        storedKeys << fromUtf8(key);
    }
    EXPECT_EQ(storedKeys, keys);
    EXPECT_EQ(map["name"], Json("Daily"));
    EXPECT_EQ(map["url"], Json(toUtf8(m_origin.url("/sub"))));
    EXPECT_EQ(map["auto_update_interval"], Json(3600));
    EXPECT_EQ(map["node_ids"], Json::array({ 1, 2 }));
    EXPECT_EQ(map["left_out_count"], Json(0));
    EXPECT_EQ(map["left_out_reason"], Json(""));

    // The status has to change before the refresh starts, because the refresh is what has to
    // notice it. The payload stays the same, so the refresh should also leave ids 1 and 2 as they
    // are.
    setCoreStatus(MihomoStatus::connected);
    runTask(m_service->refreshSubscription(id));
    const std::vector<test::SeenRequest> proxied = m_proxy.requests();
    ASSERT_EQ(proxied.size(), 1u);
    // A client talking to an HTTP proxy sends the whole URL as the request target, while the
    // direct request above carried just the path "/sub".
    EXPECT_EQ(proxied[0].target, toUtf8(m_origin.url("/sub")));
    EXPECT_EQ(proxied[0].userAgent, "Vesk Desktop");
    EXPECT_EQ(m_origin.requestCount(), 2u); // the second one relayed by the proxy
    EXPECT_EQ(idsOf(stored()), (std::vector<qint64> { 1, 2 }));
}

TEST_F(SubscriptionRefreshTest, TriesEachRouteTwiceThenReportsTheLastError)
{
    // The one listed answer has to serve all six requests of the two cases.
    m_origin.setAnswers("/down", { { 503, "busy" } });
    struct Case {
        MihomoStatus status;
        std::size_t proxied;
        std::size_t origin;
    };
    // The counts add up over both cases. Connected: two requests pass through the proxy and on to
    // the origin, and two more go there directly, giving 2 and 4. Disconnected: two direct
    // requests are added, so the proxy stays at 2 and the origin reaches 6.
    for (const Case &c : { Case { MihomoStatus::connected, 2, 4 }, Case { MihomoStatus::disconnected, 2, 6 } }) {
        setCoreStatus(c.status);
        try {
            runTask(m_service->addSubscription(3600, u"S"_s, m_origin.url("/down")));
            ADD_FAILURE() << "the download did not fail";
        } catch (const SubscriptionDownloadException &error) {
            // The flag follows the core status, so it is set in the connected case even though
            // direct attempts were made there too.
            EXPECT_EQ(error.viaProxy(), c.status == MihomoStatus::connected);
            EXPECT_EQ(error.causeKind(), u"badResponse"_s);
            EXPECT_EQ(error.message(), u"The server answered with HTTP status 503"_s);
        }
        EXPECT_EQ(m_proxy.requestCount(), c.proxied);
        EXPECT_EQ(m_origin.requestCount(), c.origin);
    }
    // Neither failed add may leave a subscription without nodes behind.
    EXPECT_TRUE(m_cache->readSubscriptions().empty());
}

TEST_F(SubscriptionRefreshTest, ASecondAttemptMaySucceedAndAnEmptyAnswerIsNotRetried)
{
    // The answers are served in turn: the first request gets the 404 and the second gets the
    // one-link body, so the add succeeds after exactly two requests.
    m_origin.setAnswers("/flaky", { { 404, "" }, { 200, lines({ trojanLink(u"s1.example.net"_s, 443, u"S1"_s) }) } });
    EXPECT_EQ(runTask(m_service->addSubscription(60, u"S"_s, m_origin.url("/flaky"))), 1);
    EXPECT_EQ(m_origin.requestCount(), 2u);

    // An empty body with a good status is a finished download. It fails later, when no node is
    // found in it, and asking again would not help, hence the single arrival checked below.
    m_origin.setPayload("/empty", "");
    try {
        runTask(m_service->addSubscription(60, u"E"_s, m_origin.url("/empty")));
        ADD_FAILURE() << "an empty subscription was accepted";
    } catch (const FormatError &error) {
        EXPECT_EQ(error.message(), u"No supported nodes found. Use a V2Ray/Base64 subscription URL."_s);
    }
    EXPECT_EQ(m_origin.arrived("/empty"), 1);
}

// A body whose every link is refused says so with the first reason, not with a hint at the payload's form.
TEST_F(SubscriptionRefreshTest, ASubscriptionWhoseEveryLinkIsRefusedSaysWhy)
{
    const QString badKey = u"vless://b831381d-6324-4d53-ad4f-8cda48b30811@r.example:443?security=reality&pbk=a2V5#r"_s;
    const QString comment = u"// keep this one too"_s;
    struct Case {
        std::string body;
        QString message;
    };
    // Asks the parser itself for its reason, so the expected text follows the parser's wording. If
    // the parser took the link, the result would be empty and the assertion below would stop the
    // test before the cases are built.
    const QString reasonOfKey = [&] {
        try {
            NodeLinkParser::parseUsable(badKey);
        } catch (const std::exception &error) {
            return errorText(error);
        }
        return QString();
    }();
    ASSERT_FALSE(reasonOfKey.isEmpty());
    // The first body is Base64 text with two refused links and a comment line between them. The
    // comment is not counted, so the message says 2. The second body holds nothing but comment
    // lines in three styles; no link was refused, so the general hint is expected.
    const std::vector<Case> cases {
        { QByteArray(lines({ badKey, comment, badKey }).c_str()).toBase64().toStdString(),
            u"No usable node in the subscription (links left out: 2). First reason: %1 / "
            u"订阅中没有可用的节点（未导入的链接：2 条）。首个原因：%1"_s.arg(reasonOfKey) },
        { lines({ u"# only"_s, comment, u"; comments"_s }), u"No supported nodes found. Use a V2Ray/Base64 subscription URL."_s },
    };
    for (const Case &c : cases) {
        m_origin.setPayload("/refused", c.body);
        try {
            runTask(m_service->addSubscription(60, u"R"_s, m_origin.url("/refused")));
            ADD_FAILURE() << "a subscription without a usable link was added";
        } catch (const FormatError &error) {
            EXPECT_EQ(error.message(), c.message) << error.message().toStdString();
        }
    }
    // Both bodies must be rejected before anything is stored.
    EXPECT_TRUE(m_cache->readSubscriptions().empty());
}

TEST_F(SubscriptionRefreshTest, ManagedAddressesGoToTheTransportWhichFailsClearly)
{
    // This instance is shared by the whole process, so its settings are saved further down and put
    // back at the end; otherwise later tests would see the keyless ones.
    VeskFreeTransport &transport = VeskFreeTransport::instance();
    const QStringList hosts { u"api.vesk.test"_s, u"api2.vesk.test"_s };
    // Blanks around the address, letter case in scheme and host, and an explicit port 443 make no
    // difference. Another port, a trailing slash, a query, a fragment, user information, plain
    // http or an unlisted host each turn the address into an ordinary one.
    const std::vector<std::pair<QString, bool>> cases {
        { u" https://api.vesk.test/api/client/free-subscriptions/verified "_s, true },
        { u"HTTPS://API2.Vesk.Test/api/client/free-subscriptions/secure/verified"_s, true },
        { u"https://api.vesk.test:443/api/client/free-subscriptions/verified"_s, true },
        { u"https://api.vesk.test:8443/api/client/free-subscriptions/verified"_s, false },
        { u"https://api.vesk.test/api/client/free-subscriptions/verified/"_s, false },
        { u"https://api.vesk.test/api/client/free-subscriptions/verified?x=1"_s, false },
        { u"https://api.vesk.test/api/client/free-subscriptions/verified#f"_s, false },
        { u"https://u@api.vesk.test/api/client/free-subscriptions/verified"_s, false },
        { u"http://api.vesk.test/api/client/free-subscriptions/verified"_s, false },
        { u"https://other.test/api/client/free-subscriptions/verified"_s, false },
        { u"not a url"_s, false },
    };
    for (const auto &[url, managed] : cases) {
        EXPECT_EQ(VeskFreeTransport::isManagedUrl(url, hosts), managed) << url.toStdString();
    }
    EXPECT_FALSE(transport.isManagedUrl(cases[0].first)); // no hosts configured

    // A build without a client key offers no free subscriptions and says so, before any request.
    const FreeTransportSettings saved = transport.settings();
    // The hosts must be set along with the empty key: without them the address would not count as
    // managed and the add would try an ordinary download.
    FreeTransportSettings keyless = saved;
    keyless.clientKey.clear();
    keyless.hosts = hosts;
    transport.setSettings(keyless);
    try {
        runTask(m_service->addSubscription(60, u"Free"_s, cases[0].first));
        ADD_FAILURE() << "the managed address was fetched";
    } catch (const AppException &error) {
        EXPECT_EQ(error.message(), u"Free subscription authorization unavailable"_s);
    }
    transport.setSettings(saved);
    // Neither the origin nor the proxy saw a request, so the refusal came before either route was
    // tried.
    EXPECT_EQ(m_origin.requestCount() + m_proxy.requestCount(), 0u);
}

TEST_F(SubscriptionRefreshTest, AddingReusesStoredLinksAndDeletingKeepsSharedNodes)
{
    const QString manualLink = trojanLink(u"m.example.net"_s, 443, u"M"_s);
    const QString shared = trojanLink(u"s.example.net"_s, 443, u"Shared"_s);
    // The user's node is stored first, under id 4, so the next new node should get 5.
    storeNodes({ storedNode(4, manualLink, u"Mine"_s) });
    m_origin.setPayload(
        "/a", toUtf8(uR"({"version":1,"nodes":[{"link":"%1","ip_type":"idc","risk_score":20,"ip_source":"ping0"},
            {"link":"%2"},{"link":"%2"}]})"_s.arg(manualLink, shared)));
    m_origin.setPayload("/b", lines({ shared }));

    // Three entries give 2: one matches the stored node 4, and the shared link is listed twice but
    // counts once.
    EXPECT_EQ(runTask(m_service->addSubscription(60, u"A"_s, m_origin.url("/a"))), 2);
    const Node manual = *storedById(4);
    // The user's name wins over the one in the link, yet the node still takes the IP type, risk
    // score and source that the subscription supplies.
    EXPECT_EQ(manual.name, u"Mine"_s);
    EXPECT_EQ(manual.ipType, NodeIpType::idc);
    EXPECT_EQ(manual.riskScore, 20);
    EXPECT_EQ(manual.ipInfoSource, u"ping0"_s);
    EXPECT_EQ(idsOf(stored()), (std::vector<qint64> { 4, 5 }));
    EXPECT_EQ(storedById(5)->ipType, NodeIpType::unknown);

    // The shared link is already stored as node 5, so the second subscription lists that id and no
    // node is created.
    EXPECT_EQ(runTask(m_service->addSubscription(60, u"B"_s, m_origin.url("/b"))), 1);
    const std::vector<Json> maps = m_cache->readSubscriptions();
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_NE(maps[0]["id"], maps[1]["id"]);
    EXPECT_EQ(maps[0]["node_ids"], Json::array({ 4, 5 }));
    EXPECT_EQ(maps[1]["node_ids"], Json::array({ 5 }));
    EXPECT_EQ(runTask(m_service->listSubscriptions()), maps);

    // Node 5 outlives the first delete because the second subscription still lists it. It goes
    // with the second delete, when no subscription is left that refers to it.
    runTask(m_service->deleteSubscription(maps[0]["id"].get<qint64>()));
    EXPECT_EQ(idsOf(stored()), (std::vector<qint64> { 4, 5 }));
    runTask(m_service->deleteSubscription(maps[1]["id"].get<qint64>()));
    EXPECT_EQ(idsOf(stored()), (std::vector<qint64> { 4 })); // the user's own node stays
    EXPECT_TRUE(m_cache->readSubscriptions().empty());
}

TEST_F(SubscriptionRefreshTest, RefreshKeepsWhatItKnowsOfStayingNodesAndLeavesFailedOnesOut)
{
    const QString a1 = trojanLink(u"s1.example.net"_s, 443, u"a1"_s);
    const QString b = trojanLink(u"s2.example.net"_s, 443, u"b"_s);
    const QString c = trojanLink(u"s3.example.net"_s, 443, u"c"_s);
    const QString adopted = trojanLink(u"s4.example.net"_s, 443, u"d"_s);
    m_origin.setPayload("/sub", lines({ a1, b, c }));
    // Stored before the add so that the subscription's three nodes get 5, 6 and 7, while node 4
    // belongs to the user and is not yet listed by the subscription.
    storeNodes({ storedNode(4, adopted, u"Mine"_s) });
    runTask(m_service->addSubscription(60, u"S"_s, m_origin.url("/sub")));
    const qint64 id = onlySubscriptionId();
    const Json added = subscription(id);
    EXPECT_EQ(added["node_ids"], Json::array({ 5, 6, 7 }));

    // The latest tests: a1 works, b failed, c untested.
    std::vector<Node> nodes = stored();
    // The three outcomes are told apart by stored values: node 5 has a positive latency, node 6
    // has a latency of 0, which stands for a failed test, and node 7 keeps its initial values.
    for (Node &node : nodes) {
        if (node.id == 5) {
            node.country = u"JP"_s;
            node.latencyMs = 80;
            node.status = NodeStatus::active;
        } else if (node.id == 6) {
            node.latencyMs = 0;
        }
    }
    storeNodes(nodes);
    // Read now, because the refresh below removes node 6 and its key could no longer be worked out
    // from the store.
    const QString keyOfB = nodeConnectionKey(*storedById(6));

    // Differs from a1 in the name alone. The connection is the same, so the refresh must find node
    // 5 again and keep its country, latency and status.
    const QString a2 = trojanLink(u"s1.example.net"_s, 443, u"a2"_s);
    const QString fresh = trojanLink(u"s5.example.net"_s, 443, u"e"_s);
    // Lists a2, b, the user's link, a new link and a2 once more; c is missing. This covers in one
    // refresh a renamed, a failed, an adopted, a fresh, a repeated and a dropped node.
    m_origin.setPayload(
        "/sub", toUtf8(uR"({"version":1,"nodes":[{"link":"%1","ip_type":"home","risk_score":5,"ip_source":"ippure"},
            {"link":"%2"},{"link":"%3"},{"link":"%4"},{"link":"%1"}]})"_s.arg(a2, b, adopted, fresh)));
    runTask(m_service->refreshSubscription(id));

    const Node kept = *storedById(5);
    EXPECT_EQ(kept.name, u"a2"_s);
    EXPECT_EQ(kept.link, a2);
    EXPECT_EQ(kept.country, u"JP"_s);
    EXPECT_EQ(kept.latencyMs, 80);
    EXPECT_EQ(kept.status, NodeStatus::active);
    EXPECT_EQ(kept.ipType, NodeIpType::home);
    EXPECT_EQ(kept.riskScore, 5);
    EXPECT_EQ(storedById(4)->name, u"Mine"_s); // the user's node, recognised but not renamed
    EXPECT_FALSE(storedById(6)); // failed, left out
    EXPECT_FALSE(storedById(7)); // no longer listed
    // The fresh node takes 8, one above the highest id, although nodes 6 and 7 are dropped by the
    // same refresh.
    EXPECT_EQ(storedById(8)->link, fresh);
    const Json refreshed = subscription(id);
    // The order is that of the payload: a2 gives 5, b is skipped, the user's link gives 4, the
    // fresh one gives 8, and the second a2 adds nothing.
    EXPECT_EQ(refreshed["node_ids"], Json::array({ 5, 4, 8 }));
    EXPECT_EQ(refreshed["unusable_node_keys"], Json::array({ toUtf8(keyOfB) }));
    EXPECT_NE(refreshed["updated_at"], Json());

    // Later refreshes leave the failed node out while its key is remembered.
    runTask(m_service->refreshSubscription(id));
    EXPECT_EQ(subscription(id)["node_ids"], Json::array({ 5, 4, 8 }));
    EXPECT_EQ(idsOf(stored()), (std::vector<qint64> { 4, 5, 8 })); // the user's node keeps its place
}

TEST_F(SubscriptionRefreshTest, ANodeWhoseLinkWasEditedIsMatchedByItsNewLink)
{
    const QString a = trojanLink(u"a.example.net"_s, 443, u"A"_s);
    const QString b = trojanLink(u"b.example.net"_s, 443, u"B"_s);
    // Has the same name as link a but another server, so a match by name would be noticed.
    const QString edited = trojanLink(u"e.example.net"_s, 443, u"A"_s);
    m_origin.setPayload("/sub", lines({ a, b }));
    runTask(m_service->addSubscription(60, u"S"_s, m_origin.url("/sub")));
    const qint64 id = onlySubscriptionId();
    // Fatal on purpose, since the updateNode calls and the expected ids below depend on this
    // numbering.
    ASSERT_EQ(subscription(id)["node_ids"], Json::array({ 1, 2 }));
    runTask(m_service->refreshSubscription(id)); // the links' keys are known now
    ASSERT_EQ(subscription(id)["node_ids"], Json::array({ 1, 2 }));

    runTask(m_service->updateNode(1, edited, u"A"_s));
    runTask(m_service->refreshSubscription(id));
    // The edited node is another connection now: the served link is a new node, the edited one is no longer served.
    EXPECT_EQ(subscription(id)["node_ids"], Json::array({ 3, 2 }));
    EXPECT_FALSE(storedById(1));
    EXPECT_EQ(storedById(3)->link, a);

    // Edited back, it is the served connection again and keeps its id.
    runTask(m_service->updateNode(3, edited, u"A"_s));
    // Now the origin serves the edited link itself, so node 3 matches by connection and no fourth
    // node may appear.
    m_origin.setPayload("/sub", lines({ edited, b }));
    runTask(m_service->refreshSubscription(id));
    EXPECT_EQ(subscription(id)["node_ids"], Json::array({ 3, 2 }));
    EXPECT_EQ(storedById(3)->link, edited);
}

TEST_F(SubscriptionRefreshTest, ASubscriptionNeverDeletesTheNodesTheUserAdded)
{
    const QString a = trojanLink(u"a.example.net"_s, 443, u"A"_s);
    const QString b = trojanLink(u"b.example.net"_s, 443, u"B"_s);
    const QString c = trojanLink(u"c.example.net"_s, 443, u"C"_s);
    const QString other = trojanLink(u"o.example.net"_s, 443, u"O"_s);
    const std::vector<Node> pasted = runTask(m_service->importNodes(QStringList { a, b, c }.join(u'\n'), QString()));
    ASSERT_EQ(idsOf(pasted), (std::vector<qint64> { 1, 2, 3 }));
    // Compares each pasted node with its copy from the import, by id, link and name. A fatal
    // failure in here leaves this lambda, not the test, so the steps after the call still run.
    const auto pastedStay = [&] {
        for (const Node &node : pasted) {
            const std::optional<Node> now = storedById(node.id);
            ASSERT_TRUE(now) << node.name.toStdString();
            EXPECT_EQ(now->link, node.link);
            EXPECT_EQ(now->name, node.name);
        }
    };

    // Deleting the subscription.
    m_origin.setPayload("/sub", lines({ a, c, other }));
    EXPECT_EQ(runTask(m_service->addSubscription(60, u"S"_s, m_origin.url("/sub"))), 3);
    const qint64 first = onlySubscriptionId();
    EXPECT_EQ(subscription(first)["node_ids"], Json::array({ 1, 3, 4 }));
    runTask(m_service->refreshSubscription(first)); // still the user's after a refresh that keeps them
    runTask(m_service->deleteSubscription(first));
    pastedStay();
    EXPECT_EQ(idsOf(stored()), (std::vector<qint64> { 1, 2, 3 })); // the subscription's own node went

    // A refresh that drops them from the subscription, then the delete.
    runTask(m_service->addSubscription(60, u"S"_s, m_origin.url("/sub")));
    const qint64 second = onlySubscriptionId();
    // The payload no longer names a and c. They leave the subscription's list but must stay in the
    // store, and the later delete must not catch up with them either.
    m_origin.setPayload("/sub", lines({ other }));
    runTask(m_service->refreshSubscription(second));
    pastedStay();
    EXPECT_EQ(subscription(second)["node_ids"].size(), 1u);
    runTask(m_service->deleteSubscription(second));
    pastedStay();
    // Three is the number of pasted nodes, so the subscription's own node has gone again.
    EXPECT_EQ(stored().size(), 3u);

    // A store written before the subscription kept the user's nodes apart: its listed nodes stay listed.
    putRaw(u"subscriptions"_s,
        Json::array({ Json { { "id", 9 }, { "name", "Old" }, { "url", toUtf8(m_origin.url("/sub")) },
            { "node_ids", Json::array({ 1 }) } } }));
    m_origin.setPayload("/sub", lines({ a }));
    runTask(m_service->refreshSubscription(9));
    EXPECT_EQ(subscription(9)["node_ids"], Json::array({ 1 }));
}

TEST_F(SubscriptionRefreshTest, ARefreshOfAGoneSubscriptionStoresNothing)
{
    try {
        runTask(m_service->refreshSubscription(42));
        ADD_FAILURE() << "an unknown subscription was refreshed";
    } catch (const FormatError &error) {
        EXPECT_EQ(error.message(), u"Subscription not found"_s);
    }
    // The unknown id is noticed before any download starts.
    EXPECT_EQ(m_origin.requestCount(), 0u);

    m_origin.setPayload("/sub", lines({ trojanLink(u"s1.example.net"_s, 443, u"S1"_s) }));
    runTask(m_service->addSubscription(60, u"S"_s, m_origin.url("/sub")));
    const qint64 id = onlySubscriptionId();
    // The held answer names a different node than the stored one, so anything the refresh wrongly
    // stored would show up as S9.
    m_origin.setPayload("/sub", lines({ trojanLink(u"s9.example.net"_s, 443, u"S9"_s) }));
    m_origin.hold("/sub");
    // The task is kept and not awaited, so that the delete can run while the refresh waits for its
    // answer.
    QCoro::Task<> refresh = m_service->refreshSubscription(id);
    // The add made the first request, so a count of 2 means that the refresh is now waiting at the
    // origin. Deleting earlier could let the refresh fail with "Subscription not found" instead.
    ASSERT_TRUE(spinUntil([this] { return m_origin.arrived("/sub") == 2; }));
    runTask(m_service->deleteSubscription(id));
    m_origin.release();
    // Must finish without an exception: a subscription deleted meanwhile is no error for a refresh
    // already under way.
    runTask(std::move(refresh));
    EXPECT_TRUE(m_cache->readSubscriptions().empty());
    EXPECT_TRUE(stored().empty());
}

TEST_F(SubscriptionRefreshTest, AnAddDuringASlowRefreshSurvivesIt)
{
    m_origin.setPayload("/sub",
        lines({ trojanLink(u"s1.example.net"_s, 443, u"S1"_s), trojanLink(u"s2.example.net"_s, 443, u"S2"_s) }));
    runTask(m_service->addSubscription(60, u"S"_s, m_origin.url("/sub")));
    const qint64 id = onlySubscriptionId();

    // S1 stays, S2 is replaced by S3, and the held answer keeps this change from being applied
    // until the add below is done.
    m_origin.setPayload("/sub",
        lines({ trojanLink(u"s1.example.net"_s, 443, u"S1"_s), trojanLink(u"s3.example.net"_s, 443, u"S3"_s) }));
    m_origin.hold("/sub");
    QCoro::Task<> refresh = m_service->refreshSubscription(id);
    ASSERT_TRUE(spinUntil([this] { return m_origin.arrived("/sub") == 2; }));

    // The add completes while the download still waits: the download holds no change back.
    const Node added = runTask(m_service->addNode(trojanLink(u"m.example.net"_s, 443, u"Mine"_s), QString()));
    EXPECT_EQ(added.id, 3);
    m_origin.release();
    runTask(std::move(refresh));

    // Node 2 is gone and S3 has id 4. Its id must be chosen after the download, from the store as
    // it is then; chosen beforehand it would be 3 and clash with the node just added.
    EXPECT_EQ(idsOf(stored()), (std::vector<qint64> { 3, 1, 4 }));
    EXPECT_EQ(storedById(3)->name, u"Mine"_s);
    EXPECT_EQ(storedById(4)->name, u"S3"_s);
    EXPECT_EQ(subscription(id)["node_ids"], Json::array({ 1, 4 }));
}

} // namespace
} // namespace vesk
