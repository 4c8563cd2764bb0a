#include "client/core/mihomo/state/mihomo_errors.h"
#include "client/features/nodes/services/node_connection_key.h"

#include "tests/client/features/nodes/store/node_store_fixture.h"

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

using test::idsOf;
using test::runTask;
using test::storedNode;
using test::trojanLink;

const QString kDuplicate = u"该节点链接已存在 / Node link already exists"_s;
const QString kVlessWithoutId = u"VLESS: missing uuid or server / VLESS 链接缺少 uuid 或服务器地址"_s;

template<typename Error, typename T> QString failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const Error &error) {
        return error.message();
    }
    return u"no failure"_s;
}

class NodesServiceTest : public test::NodeStoreFixture { };

TEST_F(NodesServiceTest, ListingDropsBadAndRepeatedEntriesAndStoresTheCleanedList)
{
    // A large list is read in parts on several threads: the entries between many good nodes land in different
    // parts, and a repeat is still found in another part than the first.
    for (const int between : { 0, 700 }) {
        SCOPED_TRACE(between);
        const QString a = trojanLink(u"a.example.net"_s, 443, u"A"_s);
        Json entries = Json::array();
        for (Node node : { storedNode(5, a), storedNode(5, trojanLink(u"b.example.net"_s, 443, u"B"_s)),
                 storedNode(0, trojanLink(u"c.example.net"_s, 443, u"C"_s)), storedNode(7, a),
                 storedNode(9, trojanLink(u"d.example.net"_s, 443, u"D"_s)) }) {
            entries.push_back(node.toJson());
        }
        entries[3]["link"] = toUtf8(u"  "_s + a + u" "_s); // the same link with blanks around it
        Json spaced = storedNode(11, a).toJson();
        spaced["link"] = toUtf8(u"\u3000"_s + a + u"\u00a0"_s); // and with wide and no-break spaces
        entries.push_back(spaced);
        Json unreadable = storedNode(8, trojanLink(u"e.example.net"_s, 443, u"E"_s)).toJson();
        unreadable["link"] = "not a link";
        entries.push_back(unreadable);
        Json maps = Json::array();
        std::vector<qint64> expected;
        qint64 filler = 1000;
        for (const Json &entry : entries) {
            maps.push_back(entry);
            if (entry["id"] == 5 && expected.empty()) {
                expected.push_back(5);
            } else if (entry["id"] == 9) {
                expected.push_back(9);
            }
            for (int i = 0; i < between; ++i, ++filler) {
                maps.push_back(storedNode(filler, trojanLink(u"f%1.example.net"_s.arg(filler), 443, u"F"_s)).toJson());
                expected.push_back(filler);
            }
        }
        if (between > 0) {
            ASSERT_GT(maps.dump().size(), std::size_t(1) << 20); // large enough to be read in parts
        }
        putRaw(u"nodes"_s, maps);

        const std::vector<Node> listed = runTask(m_service->listNodes());
        EXPECT_EQ(idsOf(listed), expected);
        ASSERT_FALSE(listed.empty());
        EXPECT_EQ(listed[0].name, u"A"_s);
        EXPECT_EQ(idsOf(stored()), expected);
        ASSERT_TRUE(raw(u"last_fetched_at"_s));

        // A clean list is not written again.
        putRaw(u"last_fetched_at"_s, "marker");
        runTask(m_service->listNodes());
        EXPECT_EQ(*raw(u"last_fetched_at"_s), Json("marker"));
    }
}

TEST_F(NodesServiceTest, AddingANodeTakesTheNextIdTrimsTheNameAndRefusesAStoredLink)
{
    const QString taken = trojanLink(u"a.example.net"_s, 443, u"A"_s);
    storeNodes({ storedNode(3, taken) });
    const Json before = *raw(u"nodes"_s);

    EXPECT_EQ(failureOf<NodeLinkParseException>(m_service->addNode(taken, u"x"_s)), kDuplicate);
    EXPECT_EQ(*raw(u"nodes"_s), before);

    const Node named = runTask(m_service->addNode(trojanLink(u"b.example.net"_s, 443, u"B"_s), u"  Tokyo 1 "_s));
    EXPECT_EQ(named.id, 4);
    EXPECT_EQ(named.name, u"Tokyo 1"_s);
    EXPECT_EQ(named.country, u"JP"_s);
    EXPECT_EQ(named.latencyMs, kLatencyUntested);
    EXPECT_EQ(named.status, NodeStatus::unknown);

    const Node unnamed = runTask(m_service->addNode(u"  "_s + trojanLink(u"c.example.net"_s, 443, u"C"_s), u"  "_s));
    EXPECT_EQ(unnamed.id, 5);
    EXPECT_EQ(unnamed.name, u"C"_s);
    EXPECT_EQ(unnamed.link, trojanLink(u"c.example.net"_s, 443, u"C"_s));
    EXPECT_EQ(idsOf(stored()), (std::vector<qint64> { 3, 4, 5 }));
    EXPECT_EQ(stored()[1], named);
}

// A link whose summary reads but from which no proxy entry can be made would be stored and then left out of
// every configuration: adding or editing refuses it with the translator's reason, as an import does.
TEST_F(NodesServiceTest, ALinkWithoutAProxyEntryIsRefusedByAddAndUpdate)
{
    const Node base = storedNode(1, trojanLink(u"a.example.net"_s, 443, u"A"_s));
    storeNodes({ base });
    const Json before = *raw(u"nodes"_s);
    const QString noId = u"vless://host:443"_s;
    ASSERT_TRUE(NodeLinkParser::tryParse(noId)) << "the summary reader accepts it";
    EXPECT_EQ(failureOf<NodeLinkParseException>(m_service->addNode(noId, u"x"_s)), kVlessWithoutId);
    EXPECT_EQ(failureOf<NodeLinkParseException>(m_service->updateNode(1, noId, QString())), kVlessWithoutId);
    // An entry whose cipher no core configuration of the app may hold.
    const QString unknownCipher = u"ss://YmYtY2ZiOnRlc3Q@192.168.100.1:8888#x"_s;
    const QString cipherMessage = u"cipher: Select a supported value / 请选择支持的值"_s;
    EXPECT_EQ(failureOf<NodeLinkParseException>(m_service->addNode(unknownCipher, QString())), cipherMessage);
    EXPECT_EQ(failureOf<NodeLinkParseException>(m_service->updateNode(1, unknownCipher, QString())), cipherMessage);
    EXPECT_EQ(*raw(u"nodes"_s), before);
}

TEST_F(NodesServiceTest, AnImportDuringASlowCountryLookupOfAnAddSurvivesIt)
{
    storeNodes({ storedNode(1, trojanLink(u"a.example.net"_s, 443, u"A"_s)) });
    m_holdHostLookups = true;
    QCoro::Task<Node> adding = m_service->addNode(trojanLink(u"x.example.net"_s, 443, u"X"_s), QString());
    ASSERT_TRUE(test::spinUntil([this] { return m_hostLookups == 1; }));

    const std::vector<Node> imported = runTask(m_service->importNodes(trojanLink(u"y.example.net"_s, 443, u"Y"_s), {}));
    EXPECT_EQ(idsOf(imported), std::vector<qint64> { 2 });
    m_holdHostLookups = false;
    const Node added = runTask(std::move(adding));

    EXPECT_EQ(added.id, 3);
    EXPECT_EQ(idsOf(stored()), (std::vector<qint64> { 1, 2, 3 }));
}

TEST_F(NodesServiceTest, ImportingSkipsStoredLinksAndNamesOnlyASingleLink)
{
    const QString known = trojanLink(u"a.example.net"_s, 443, u"A"_s);
    storeNodes({ storedNode(7, known) });

    const QString text = trojanLink(u"b.example.net"_s, 443, u"B"_s) + u"\n"_s + known + u"\n"_s
        + trojanLink(u"c.example.net"_s, 443, u"C"_s);
    const std::vector<Node> added = runTask(m_service->importNodes(text, u"Ignored"_s));
    EXPECT_EQ(idsOf(added), (std::vector<qint64> { 8, 9 }));
    EXPECT_EQ(added[0].name, u"B"_s);
    EXPECT_EQ(added[1].name, u"C"_s);
    EXPECT_EQ(idsOf(stored()), (std::vector<qint64> { 7, 8, 9 }));

    putRaw(u"last_fetched_at"_s, "marker");
    EXPECT_TRUE(runTask(m_service->importNodes(known, u"x"_s)).empty());
    EXPECT_EQ(*raw(u"last_fetched_at"_s), Json("marker"));

    const std::vector<Node> single
        = runTask(m_service->importNodes(trojanLink(u"d.example.net"_s, 443, u"D"_s), u" Solo "_s));
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].name, u"Solo"_s);
    EXPECT_EQ(single[0].id, 10);
}

// The service lists what it last listed or wrote without reading the store again, but a write by anyone else in
// between (an outside writer, or a failed write falling back) is what the next listing and change start from.
TEST_F(NodesServiceTest, AChangeStartsFromWhatAnotherWriterStoredSinceTheLastListing)
{
    std::vector<Node> nodes;
    for (int i = 1; i <= 300; ++i) {
        nodes.push_back(
            storedNode(i, trojanLink(QStringLiteral("n%1.example.net").arg(i), 443, QStringLiteral("N%1").arg(i))));
    }
    storeNodes(nodes);
    ASSERT_EQ(runTask(m_service->listNodes()).size(), 300u);

    std::vector<Json> outside;
    for (const Node &node : stored()) {
        Json map = node.toJson();
        if (node.id == 2) {
            map["name"] = "Renamed outside";
        }
        if (node.id != 3) {
            outside.push_back(std::move(map));
        }
    }
    runTask(m_cache->writeNodes(std::move(outside)));
    const std::vector<Node> listed = runTask(m_service->listNodes());
    ASSERT_EQ(listed.size(), 299u);
    EXPECT_EQ(listed[1].name, u"Renamed outside"_s);

    runTask(m_service->updateNode(1, trojanLink(u"n1.example.net"_s, 443, u"N1"_s), u"Edited"_s));
    EXPECT_EQ(storedById(1)->name, u"Edited"_s);
    EXPECT_EQ(storedById(2)->name, u"Renamed outside"_s);
    EXPECT_FALSE(storedById(3));
    EXPECT_EQ(stored().size(), 299u);
    // The stored text is the list as the store writes it, the nodes kept as they were byte for byte.
    const std::vector<Json> maps = m_cache->readNodes();
    Json list = Json::array();
    for (const Json &map : maps) {
        list.push_back(map);
    }
    EXPECT_EQ(*m_cache->storedNodes().nodes.text(), list.dump());

    // A user's order loses the ids of deleted nodes also when a change keeps the stored texts of the others.
    runTask(m_cache->writeNodeOrder({ 4, 2, 1 }));
    runTask(m_service->updateNode(5, trojanLink(u"n5.example.net"_s, 443, u"N5"_s), u"Edited"_s));
    runTask(m_service->deleteNodes({ 2 }));
    EXPECT_EQ(*raw(u"node_order"_s), Json::array({ 4, 1 }));
    EXPECT_EQ(idsOf(runTask(m_service->listNodes())).front(), 4);
    EXPECT_EQ(storedById(5)->name, u"Edited"_s);
}

// A list written as the service knows it is left as it is in the store only while the store still holds it; the
// changes after a write find the unchanged nodes' texts in it.
TEST_F(NodesServiceTest, AnUnchangedListIsKeptOnlyWhileStoredAndLaterChangesReuseTheWrittenTexts)
{
    std::vector<Node> nodes;
    for (int i = 1; i <= 300; ++i) {
        nodes.push_back(
            storedNode(i, trojanLink(QStringLiteral("n%1.example.net").arg(i), 443, QStringLiteral("N%1").arg(i))));
    }
    storeNodes(nodes);
    const std::vector<Node> listed = runTask(m_service->listNodes());
    ASSERT_EQ(listed.size(), 300u);
    const auto prepare = m_service->writePreparer();

    // Unchanged, and nobody wrote since: the store keeps its list.
    const quint64 before = m_cache->nodesRevision();
    runTask(m_service->storePrepared(prepare(listed)));
    EXPECT_EQ(m_cache->nodesRevision(), before);
    EXPECT_EQ(stored(), listed);

    // Prepared unchanged, then another writer's list came first: the prepared one is written over it.
    std::shared_ptr<NodesService::PreparedWrite> same = prepare(listed);
    runTask(m_cache->writeNodes({ listed[0].toJson() }));
    ASSERT_EQ(stored().size(), 1u);
    runTask(m_service->storePrepared(same));
    EXPECT_EQ(stored(), listed);

    // The changes after it take the unchanged nodes' texts from where the written lists put them.
    runTask(m_service->updateNode(1, trojanLink(u"n1.example.net"_s, 443, u"N1"_s), u"First"_s));
    runTask(m_service->updateNode(300, trojanLink(u"n300.example.net"_s, 443, u"N300"_s), u"Last"_s));
    Json list = Json::array();
    for (const Json &map : m_cache->readNodes()) {
        list.push_back(map);
    }
    ASSERT_EQ(list.size(), 300u);
    EXPECT_EQ(*m_cache->storedNodes().nodes.text(), list.dump());
    EXPECT_EQ(storedById(1)->name, u"First"_s);
    EXPECT_EQ(storedById(300)->name, u"Last"_s);
    EXPECT_EQ(storedById(150)->link, listed[149].link);

    // Nodes listed from a text that also holds an item which is no node are written as they are, without it.
    list.insert(list.begin(), Json(7));
    putRaw(u"nodes"_s, list);
    const std::vector<Node> relisted = runTask(m_service->listNodes());
    ASSERT_EQ(relisted.size(), 300u);
    runTask(m_service->storePrepared(m_service->writePreparer()(relisted)));
    EXPECT_EQ(raw(u"nodes"_s)->size(), 300u);
}

// A name is shown on one line of the table, a menu and a tray label: line breaks, tabs and escape sequences in it
// are blanks, whether the name comes with a link, is typed, or was stored before names were cleaned.
TEST_F(NodesServiceTest, NamesAreStoredAndShownWithoutControlCharacters)
{
    Json older = storedNode(3, trojanLink(u"old.example.net"_s, 443, u"Old"_s)).toJson();
    older["name"] = "Old\r\nline\ttab\x1b[0m";
    runTask(m_cache->writeNodes({ older }));

    const std::vector<Node> imported = runTask(m_service->importNodes(
        u"trojan://pw@a.example.net:443#HK%0A01%09fast%1B%5B31m\ntrojan://pw@b.example.net:443#B%C2%85%7F"_s, {}));
    ASSERT_EQ(imported.size(), 2u);
    const Node added = runTask(m_service->addNode(trojanLink(u"c.example.net"_s, 443, u"C"_s), u"Typed\nname\t\x1b"_s));
    const Node updated
        = runTask(m_service->updateNode(imported[1].id, trojanLink(u"b.example.net"_s, 443, u"B"_s), u"\tEdited\u0085x"_s));

    const std::map<qint64, QString> expected {
        { 3, u"Old  line tab [0m"_s },
        { imported[0].id, u"HK 01 fast [31m"_s },
        { imported[1].id, u"Edited x"_s },
        { added.id, u"Typed name"_s },
    };
    EXPECT_EQ(added.name, u"Typed name"_s);
    EXPECT_EQ(updated.name, u"Edited x"_s);
    // What the store holds, and what every screen reads from it.
    std::map<qint64, QString> storedNames;
    for (const Json &map : m_cache->readNodes()) {
        storedNames.emplace(map["id"].get<qint64>(), QString::fromStdString(map["name"].get<std::string>()));
    }
    for (const auto &[id, name] : storedNames) {
        if (id == 3) {
            continue; // written back clean at the next change only; read clean below
        }
        EXPECT_EQ(name, expected.at(id)) << id;
    }
    std::map<qint64, QString> shown;
    for (const Node &node : runTask(m_service->listNodes())) {
        shown.emplace(node.id, node.name);
    }
    EXPECT_EQ(shown, expected);
}

TEST_F(NodesServiceTest, UpdatingKeepsWhatStillHoldsForTheNewLink)
{
    Node base = storedNode(1, trojanLink(u"a.example.net"_s, 443, u"Old"_s));
    base.country = u"JP"_s;
    base.ipType = NodeIpType::home;
    base.riskScore = 10;
    base.ipInfoSource = u"ping0"_s;
    base.monthlyLimit = 5;
    base.pingLatencyMs = 30;
    base.latencyMs = 120;
    base.connectionTestedAt = QDateTime::fromMSecsSinceEpoch(1'767'225'600'000, Qt::UTC);
    base.connectionTestUrl = u"https://probe.example/204"_s;
    base.status = NodeStatus::active;

    struct Case {
        const char *what;
        QString link;
        QString name;
        QString expectedName;
        bool keepsTests;
        bool keepsPlace;
        QString expectedCountry;
    };
    const std::vector<Case> cases {
        { "rename", trojanLink(u"a.example.net"_s, 443, u"New"_s), u""_s, u"New"_s, true, true, u"JP"_s },
        { "given name", base.link, u" Mine "_s, u"Mine"_s, true, true, u"JP"_s },
        { "port", trojanLink(u"a.example.net"_s, 8443, u"Old"_s), u""_s, u"Old"_s, false, true, u"JP"_s },
        { "server", trojanLink(u"b.example.de"_s, 443, u"Old"_s), u""_s, u"Old"_s, false, false, u"DE"_s },
    };
    for (const Case &c : cases) {
        storeNodes({ base, storedNode(2, trojanLink(u"z.example.net"_s, 443, u"Z"_s)) });
        const Node updated = runTask(m_service->updateNode(1, c.link, c.name));
        EXPECT_EQ(updated, *storedById(1)) << c.what;
        EXPECT_EQ(updated.name, c.expectedName) << c.what;
        EXPECT_EQ(updated.country, c.expectedCountry) << c.what;
        EXPECT_EQ(updated.monthlyLimit, 5) << c.what;
        EXPECT_EQ(updated.ipType, c.keepsPlace ? NodeIpType::home : NodeIpType::unknown) << c.what;
        EXPECT_EQ(updated.riskScore, c.keepsPlace ? std::optional<int>(10) : std::nullopt) << c.what;
        EXPECT_EQ(updated.latencyMs, c.keepsTests ? 120 : kLatencyUntested) << c.what;
        EXPECT_EQ(updated.pingLatencyMs, c.keepsTests ? 30 : kLatencyUntested) << c.what;
        EXPECT_EQ(updated.connectionTestUrl, c.keepsTests ? base.connectionTestUrl : QString()) << c.what;
        EXPECT_EQ(updated.status, c.keepsTests ? NodeStatus::active : NodeStatus::unknown) << c.what;
        EXPECT_EQ(idsOf(stored()), (std::vector<qint64> { 1, 2 })) << c.what;
    }

    storeNodes({ base, storedNode(2, trojanLink(u"z.example.net"_s, 443, u"Z"_s)) });
    EXPECT_EQ(failureOf<NodeLinkParseException>(
                  m_service->updateNode(1, trojanLink(u"z.example.net"_s, 443, u"Z"_s), QString())),
        kDuplicate);
    EXPECT_EQ(failureOf<NodeLinkParseException>(m_service->updateNode(3, base.link, QString())),
        u"节点不存在 / Node no longer exists"_s);
    EXPECT_EQ(*storedById(1), base);
}

TEST_F(NodesServiceTest, DeletingRemembersFailedSubscriptionNodesAndUnlistsThem)
{
    putRaw(u"last_fetched_at"_s, "marker");
    runTask(m_service->deleteNodes({ 0, -3 }));
    EXPECT_EQ(*raw(u"last_fetched_at"_s), Json("marker"));

    Node failed = storedNode(1, trojanLink(u"a.example.net"_s, 443, u"A"_s));
    failed.latencyMs = 0;
    Node working = storedNode(2, trojanLink(u"b.example.net"_s, 443, u"B"_s));
    working.latencyMs = 50;
    const Node untested = storedNode(3, trojanLink(u"c.example.net"_s, 443, u"C"_s));
    const Node manual = storedNode(4, trojanLink(u"d.example.net"_s, 443, u"D"_s));
    storeNodes({ failed, working, untested, manual });
    Json subscription = {
        { "id", 100 },
        { "name", "S" },
        { "node_ids", Json::array({ 1, 2, 3, "x" }) },
        { "unusable_node_keys", Json::array({ toUtf8(nodeConnectionKey(working)), 7 }) },
        { "extra", true },
    };
    Json other = { { "id", 200 }, { "node_ids", Json::array({ 4 }) } };
    putRaw(u"subscriptions"_s, Json::array({ subscription, other }));

    runTask(m_service->deleteNodes({ 1 }));

    EXPECT_EQ(idsOf(stored()), (std::vector<qint64> { 2, 3, 4 }));
    const std::vector<Json> subscriptions = m_cache->readSubscriptions();
    ASSERT_EQ(subscriptions.size(), 2u);
    EXPECT_EQ(subscriptions[0]["node_ids"], Json::array({ 2, 3, "x" }));
    EXPECT_EQ(subscriptions[0]["unusable_node_keys"], Json::array({ toUtf8(nodeConnectionKey(failed)) }));
    EXPECT_EQ(subscriptions[0]["extra"], Json(true));
    EXPECT_EQ(subscriptions[1]["node_ids"], Json::array({ 4 }));
    EXPECT_EQ(subscriptions[1]["unusable_node_keys"], Json::array());
}

TEST_F(NodesServiceTest, CombinedTestsPingFirstAndFailWithoutACore)
{
    storeNodes({ storedNode(1, trojanLink(u"127.0.0.1"_s, 1001, u"A"_s)),
        storedNode(2, trojanLink(u"127.0.0.1"_s, 1002, u"B"_s)),
        storedNode(3, trojanLink(u"127.0.0.1"_s, 1003, u"C"_s)) });
    std::vector<std::tuple<NodeTestPhase, int, int>> reports;
    const NodesService::PhaseProgress record
        = [&reports](NodeTestPhase phase, int done, int total) { reports.emplace_back(phase, done, total); };

    EXPECT_TRUE(runTask(m_service->testNodes({ 9 }, record)).empty());
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(failureOf<FormatError>(m_service->testNode(9)), u"Node not found"_s);

    EXPECT_THROW(runTask(m_service->testNodes({ 3, 1, 2 }, record)), MihomoUnavailableException);
    const std::vector<std::tuple<NodeTestPhase, int, int>> pingOnly { { NodeTestPhase::ping, 1, 3 },
        { NodeTestPhase::ping, 2, 3 }, { NodeTestPhase::ping, 3, 3 } };
    EXPECT_EQ(reports, pingOnly);
    EXPECT_EQ(nodeTestPhaseText(NodeTestPhase::connection), u"NodeTestPhase.connection"_s);

    std::vector<int> pings;
    const std::map<qint64, qint64> ping
        = runTask(m_service->testPingNodes({ 2, 7 }, [&pings](int done, int) { pings.push_back(done); }));
    EXPECT_EQ(ping.size(), 1u);
    EXPECT_TRUE(ping.count(2));
    EXPECT_EQ(pings, std::vector<int> { 1 });
    // Without a core there is no IP information, and no failure either.
    EXPECT_EQ(runTask(m_service->lookupIPInfo(*storedById(1))), std::nullopt);
}

} // namespace
} // namespace vesk
