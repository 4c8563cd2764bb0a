#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/features/nodes/state/nodes_providers.h"

#include "tests/client/features/nodes/store/node_store_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <chrono>
#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

using test::idsOf;
using test::runTask;
using test::spinUntil;
using test::storedNode;
using test::trojanLink;

// A node on a public address whose country the loopback lookup service knows.
Node addressed(qint64 id, int port, const QString &country = QString())
{
    Node node = storedNode(id, trojanLink(u"198.18.%1.%2"_s.arg(id / 250).arg(id % 250 + 1), port, u"x%1"_s.arg(id)));
    node.country = country;
    return node;
}

std::string lookupPath(const Node &node)
{
    return "/country/" + toUtf8(node.server);
}

// As spinUntil, for work whose length is the machine's (many requests on a loaded machine): gives up only once
// `progress` (a count of what the work has done) has stood still for `idle`; true when `condition` held.
bool spinWhileProgressing(const std::function<bool()> &condition, const std::function<qint64()> &progress,
    std::chrono::milliseconds idle = std::chrono::seconds(20))
{
    qint64 last = progress();
    QElapsedTimer still;
    still.start();
    while (!condition()) {
        if (const qint64 now = progress(); now != last) {
            last = now;
            still.restart();
        } else if (still.elapsed() > idle.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The node state over the test store; countries come from the loopback lookup service. Its requests get a
// minute each instead of the resolver's few seconds: many at once on a loaded machine (under wine, hundreds took
// 130 ms each) wait long in the client's queue of connections to one host, and one that ran out of time would
// leave its node without a country. The waits below still end a test whose lookups stop.
class NodesStateTest : public test::NodeStoreFixture {
protected:
    NodesStateTest()
        : m_lookup(std::make_shared<NodeCountryResolver>(
            CountryLookupServices { m_origin.url("/country/"), m_origin.url("/geo/") },
            [](QString, std::chrono::milliseconds) -> QCoro::Task<std::optional<QList<QHostAddress>>> {
                co_return std::nullopt;
            },
            std::chrono::minutes(1)))
    {
        m_service->dispose();
        m_service = std::make_shared<NodesService>(m_cache, m_bridge, m_lookup, 0);
    }
    ~NodesStateTest() override
    {
        if (m_notifier) {
            m_notifier->dispose();
        }
        m_lookup->dispose();
    }

    NodesNotifier &notifier()
    {
        m_notifier = std::make_unique<NodesNotifier>(m_service, m_cache);
        return *m_notifier;
    }
    void knowCountry(const Node &node, const char *code)
    {
        m_origin.setPayload(lookupPath(node), std::string(R"({"country":")") + code + "\"}");
    }
    // The form of every state the notifier publishes from now on.
    std::shared_ptr<QStringList> recordForms(NodesNotifier &nodes)
    {
        auto forms = std::make_shared<QStringList>();
        QObject::connect(&nodes, &Notifier::changed, &nodes, [forms, &nodes] {
            const auto &state = nodes.state();
            *forms << (state.hasData() ? u"data"_s : state.isLoading() ? u"loading"_s : u"error"_s);
        });
        return forms;
    }

    std::shared_ptr<NodeCountryResolver> m_lookup;
    std::unique_ptr<NodesNotifier> m_notifier;
};

TEST_F(NodesStateTest, KeepsShowingItsListWhileItReloads)
{
    storeNodes({ addressed(1, 443, u"JP"_s), addressed(2, 443, u"JP"_s) });
    NodesNotifier &nodes = notifier();
    EXPECT_EQ(idsOf(runTask(nodes.loaded())), (std::vector<qint64> { 1, 2 }));
    const auto forms = recordForms(nodes);

    // A list that needs cleaning makes the reload wait for its write.
    Json maps = Json::array({ addressed(1, 443, u"JP"_s).toJson(), addressed(2, 443, u"JP"_s).toJson(),
        addressed(3, 443, u"JP"_s).toJson() });
    maps[2]["id"] = 2;
    putRaw(u"nodes"_s, maps);
    QCoro::Task<> reload = nodes.refresh();
    EXPECT_TRUE(nodes.state().hasData());
    EXPECT_EQ(idsOf(nodes.nodes()), (std::vector<qint64> { 1, 2 }));
    runTask(std::move(reload));
    EXPECT_EQ(*forms, QStringList { u"data"_s });
    EXPECT_EQ(idsOf(nodes.nodes()), (std::vector<qint64> { 1, 2 }));
}

// The notifier keeps the stored list it read or wrote instead of parsing it again; what it hands out must be
// what the store holds, whoever changed it last.
TEST_F(NodesStateTest, TheKeptListIsWhatTheStoreHolds)
{
    storeNodes({ addressed(1, 443, u"JP"_s), addressed(2, 443, u"JP"_s), addressed(3, 443, u"JP"_s) });
    NodesNotifier &nodes = notifier();
    runTask(nodes.loaded());
    EXPECT_EQ(nodes.latestNodes(), stored());

    // Its own write-back of test results.
    runTask(nodes.recordConnectionTestResults({ { 1, 120 }, { 3, 0 } }));
    EXPECT_EQ(stored()[0].latencyMs, 120);
    EXPECT_EQ(nodes.latestNodes(), stored());
    EXPECT_EQ(runTask(nodes.readLatestNodes()), stored());
    EXPECT_EQ(nodes.nodes(), stored());

    // A write of another part, straight to the store.
    Node renamed = stored()[1];
    renamed.name = u"renamed"_s;
    storeNodes({ stored()[0], renamed });
    EXPECT_EQ(runTask(nodes.readLatestNodes()), stored());
    EXPECT_EQ(nodes.latestNodes(), stored());

    // A reload that cleans the list (a repeated id) stores and shows the cleaned one.
    Json maps = Json::array({ stored()[0].toJson(), stored()[1].toJson(), addressed(4, 443, u"JP"_s).toJson() });
    maps[2]["id"] = 1;
    putRaw(u"nodes"_s, maps);
    runTask(nodes.refresh());
    EXPECT_EQ(idsOf(stored()), (std::vector<qint64> { 1, 2 }));
    EXPECT_EQ(nodes.nodes(), stored());
    EXPECT_EQ(nodes.latestNodes(), stored());

    // A patched list that is shown but not stored leaves the kept one as stored.
    std::vector<Node> shown = stored();
    shown[0].country = u"DE"_s;
    nodes.setNodes(shown);
    EXPECT_EQ(nodes.latestNodes(), stored());
    EXPECT_EQ(nodes.nodes(), shown);
}

// Every reader holds the one list the notifier published, never a copy; a later change publishes a new list
// and leaves the one a reader holds as it was.
TEST_F(NodesStateTest, ReadersShareOneListThatNeverChanges)
{
    storeNodes({ addressed(1, 443, u"JP"_s), addressed(2, 443, u"JP"_s) });
    NodesNotifier &nodes = notifier();
    runTask(nodes.loaded());
    const NodeList held = nodes.nodes();
    EXPECT_TRUE(held.isSameList(nodes.nodes()));
    EXPECT_TRUE(held.isSameList(nodes.latestNodes())); // the kept stored list is the shown one
    EXPECT_TRUE(held.isSameList(runTask(nodes.readLatestNodes())));
    const qint64 before = held[0].latencyMs;
    ASSERT_NE(before, 120);

    runTask(nodes.recordConnectionTestResults({ { 1, 120 } }));
    EXPECT_EQ(nodes.nodes()[0].latencyMs, 120);
    EXPECT_FALSE(held.isSameList(nodes.nodes()));
    EXPECT_EQ(held[0].latencyMs, before);
    EXPECT_EQ(nodes.latestNodes(), stored());
}

TEST_F(NodesStateTest, AFailedFirstLoadShowsItsErrorAndARefreshLoadsAgain)
{
    Json broken = addressed(1, 443, u"JP"_s).toJson();
    broken["name"] = 5;
    putRaw(u"nodes"_s, Json::array({ broken }));
    NodesNotifier &nodes = notifier();
    EXPECT_THROW(runTask(nodes.loaded()), TypeError);
    EXPECT_TRUE(nodes.state().hasError());
    const auto forms = recordForms(nodes);

    storeNodes({ addressed(1, 443, u"JP"_s) });
    runTask(nodes.refresh());
    EXPECT_EQ(*forms, (QStringList { u"loading"_s, u"data"_s }));
    EXPECT_EQ(idsOf(runTask(nodes.loaded())), std::vector<qint64> { 1 });
}

TEST_F(NodesStateTest, ALateResultOfASupersededLoadIsDropped)
{
    // The first load cleans the list and waits for its write...
    Json maps = Json::array({ addressed(1, 443, u"JP"_s).toJson(), addressed(2, 443, u"JP"_s).toJson(),
        addressed(3, 443, u"JP"_s).toJson() });
    maps[2]["id"] = 2;
    putRaw(u"nodes"_s, maps);
    NodesNotifier &nodes = notifier();
    ASSERT_TRUE(nodes.state().isLoading());

    // ...while the list changes and a reload shows the new one.
    QCoro::Task<> edit = m_box->put(u"nodes"_s,
        Json::array({ addressed(1, 443, u"JP"_s).toJson(), addressed(2, 443, u"JP"_s).toJson(),
            addressed(4, 443, u"JP"_s).toJson() }));
    QCoro::Task<> reload = nodes.refresh();

    EXPECT_EQ(idsOf(runTask(nodes.loaded())), (std::vector<qint64> { 1, 2, 4 }));
    runTask(std::move(reload));
    EXPECT_EQ(idsOf(nodes.nodes()), (std::vector<qint64> { 1, 2, 4 }));
    runTask(std::move(edit));
    // The first load's cleaning never writes its older list over the newer one.
    EXPECT_EQ(idsOf(stored()), (std::vector<qint64> { 1, 2, 4 }));
}

TEST_F(NodesStateTest, FoundCountriesAreShownEvery128AnswersAndStoredOnceAtTheEnd)
{
    std::vector<Node> list;
    for (qint64 id = 1; id <= 300; ++id) {
        list.push_back(addressed(id, 443));
        knowCountry(list.back(), "jp");
    }
    storeNodes(list);
    NodesNotifier &nodes = notifier();
    runTask(nodes.loaded());
    ASSERT_EQ(nodes.nodes().size(), 300u);
    int shown = 0;
    QObject::connect(&nodes, &Notifier::changed, &nodes, [&shown] { ++shown; });

    const auto allStored = [this] {
        const std::vector<Node> now = stored();
        return std::all_of(now.begin(), now.end(), [](const Node &node) { return node.country == u"JP"_s; });
    };
    // 300 lookups take what the machine gives them: the wait fails only once no answer and no change has come
    // for a while.
    const auto answered = [this, &shown] { return static_cast<qint64>(m_origin.requestCount()) + shown; };
    ASSERT_TRUE(spinWhileProgressing(allStored, answered));
    EXPECT_EQ(shown, 4); // after 128 and 256 answers, after the last batch, and with the store write
    const std::vector<Node> shownList = nodes.nodes();
    EXPECT_TRUE(
        std::all_of(shownList.begin(), shownList.end(), [](const Node &node) { return node.country == u"JP"_s; }));
}

TEST_F(NodesStateTest, AnAnswerSkipsANodeThatChangedMeanwhileOrHasABlankCountry)
{
    const Node edited = addressed(1, 443);
    const Node blank = addressed(2, 443, u"  "_s);
    const Node plain = addressed(3, 443);
    for (const Node &node : { edited, blank, plain }) {
        knowCountry(node, "DE");
    }
    storeNodes({ edited, blank, plain });
    m_origin.hold(lookupPath(edited));
    NodesNotifier &nodes = notifier();
    ASSERT_TRUE(spinUntil([this, &edited] { return m_origin.arrived(lookupPath(edited)) == 1; }));

    Node moved = edited;
    moved.port = 8443;
    moved.link = trojanLink(edited.server, 8443, edited.name);
    storeNodes({ moved, blank, plain });
    m_origin.release();
    ASSERT_TRUE(spinUntil([this] { return storedById(3)->country == u"DE"_s; }));

    EXPECT_EQ(storedById(1)->country, QString());
    EXPECT_EQ(storedById(2)->country, u"  "_s);
    EXPECT_EQ(nodes.nodes()[0].country, QString());
    EXPECT_EQ(nodes.nodes()[2].country, u"DE"_s);
}

TEST_F(NodesStateTest, DisposingStopsARunningEnrichment)
{
    const Node node = addressed(1, 443);
    knowCountry(node, "DE");
    storeNodes({ node });
    m_origin.hold(lookupPath(node));
    NodesNotifier &nodes = notifier();
    ASSERT_TRUE(spinUntil([this, &node] { return m_origin.arrived(lookupPath(node)) == 1; }));
    int published = 0;
    QObject::connect(&nodes, &Notifier::changed, &nodes, [&published] { ++published; });

    nodes.dispose();
    m_origin.release();
    ASSERT_TRUE(spinUntil([this] { return m_origin.requestCount() == 1; }));
    spinUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(published, 0);
    EXPECT_EQ(storedById(1)->country, QString());
}

TEST_F(NodesStateTest, DeletingTheSelectedNodeClearsTheSelectionAndTheStoredId)
{
    storeNodes({ addressed(1, 443, u"JP"_s), addressed(2, 443, u"JP"_s), addressed(3, 443, u"JP"_s) });
    Box *settingsBox = runTask(m_store->openBox(u"settings"_s));
    auto storage = std::make_shared<AppStorage>(*settingsBox);
    runTask(storage->setLastNodeId(2));
    auto selected = std::make_shared<NodeIdNotifier>(2);
    NodesNotifier &nodes = notifier();
    nodes.setSelection(selected, storage);
    const auto forms = recordForms(nodes);

    runTask(nodes.deleteNodes({}));
    EXPECT_TRUE(forms->isEmpty());

    runTask(nodes.deleteNodes({ 1 }));
    EXPECT_EQ(selected->value(), 2);
    EXPECT_EQ(storage->lastNodeId(), 2);
    EXPECT_EQ(idsOf(nodes.nodes()), (std::vector<qint64> { 2, 3 }));

    runTask(nodes.deleteNode(2));
    EXPECT_EQ(selected->value(), std::nullopt);
    EXPECT_FALSE(settingsBox->contains(u"last_node_id"_s));
    EXPECT_EQ(idsOf(nodes.nodes()), std::vector<qint64> { 3 });
}

TEST_F(NodesStateTest, ReorderingPermutesTheNamedNodesInTheirPlacesAndStoresTheOrder)
{
    storeNodes({ addressed(1, 443, u"JP"_s), addressed(2, 443, u"JP"_s), addressed(3, 443, u"JP"_s) });
    NodesNotifier &nodes = notifier();
    runTask(nodes.reorderNodes({ 3, 1, 3, 99 }));
    EXPECT_EQ(idsOf(nodes.nodes()), (std::vector<qint64> { 3, 2, 1 }));
    EXPECT_EQ(*raw(u"node_order"_s), Json::array({ 3, 2, 1 }));
    EXPECT_EQ(idsOf(stored()), (std::vector<qint64> { 3, 2, 1 }));
}

TEST(NodeListFilters, QueryIpTypeAndProtocol)
{
    const auto node = [](qint64 id, const char *link, NodeIpType ipType) {
        Node made = storedNode(id, QString::fromUtf8(link));
        made.ipType = ipType;
        return made;
    };
    std::vector<Node> nodes {
        node(1, "hy2://p@fast.example.net:8443#Tokyo", NodeIpType::home),
        node(2, "vless://u@h.example.net:443?security=reality#Osaka", NodeIpType::idc),
        node(3, "vless://u@v.example.net:443?security=tls&flow=xtls-rprx-vision#Seoul", NodeIpType::home),
        node(4, "trojan://p@Tokyo-2.example.net:443#Backup", NodeIpType::idc),
        // Names beyond ASCII are lower-cased as a whole: the Kelvin sign lower-cases to an ASCII "k", a
        // capital sigma to one that a final sigma does not match.
        node(5, "trojan://p@k.example.net:443#Kyoto", NodeIpType::unknown),
        node(6, "trojan://p@s.example.net:443#Sins", NodeIpType::unknown),
    };
    nodes[4].name = u"\u212Ayoto"_s;
    nodes[5].name = u"\u03A3\u03B9\u03BD\u03C2"_s;
    ASSERT_EQ(nodes[1].protocol, NodeProtocol::vlessReality);
    ASSERT_EQ(nodes[2].protocol, NodeProtocol::vlessVision);
    struct Case {
        NodesFilter filter;
        std::vector<qint64> expected;
    };
    const std::vector<Case> cases {
        { NodesFilter {}, { 1, 2, 3, 4, 5, 6 } },
        { NodesFilter { u"kyoto"_s, std::nullopt, std::nullopt }, { 5 } },
        { NodesFilter { u"\u03C3\u03B9\u03BD"_s, std::nullopt, std::nullopt }, { 6 } },
        { NodesFilter { u"\u03B9\u03BD\u03C3"_s, std::nullopt, std::nullopt }, {} },
        { NodesFilter { u"EXAMPLE.NET"_s, NodeIpType::home, std::nullopt }, { 1, 3 } },
        { NodesFilter { u"hy2"_s, std::nullopt, std::nullopt }, { 1 } }, // the protocol label
        { NodesFilter { u"TOKYO"_s, std::nullopt, std::nullopt }, { 1, 4 } }, // name or server, any case
        { NodesFilter { u" tokyo"_s, std::nullopt, std::nullopt }, {} }, // not trimmed
        { NodesFilter { QString(), std::nullopt, NodeProtocol::vlessVision }, { 2, 3 } },
        { NodesFilter { QString(), std::nullopt, NodeProtocol::vlessReality }, { 2 } },
        { NodesFilter { u"tokyo"_s, NodeIpType::idc, std::nullopt }, { 4 } },
    };
    const NodeList shared(nodes);
    for (const Case &c : cases) {
        EXPECT_EQ(idsOf(filterNodes(nodes, c.filter)), c.expected) << c.filter.query.toStdString();
        // The page's form of the same filter: a view of the shared list, the same nodes in the same order.
        const NodeListView view = filterNodeList(shared, c.filter);
        EXPECT_TRUE(view.list().isSameList(shared));
        EXPECT_EQ(idsOf(view.toVector()), c.expected) << c.filter.query.toStdString();
    }
    EXPECT_TRUE(filterNodeList(shared, NodesFilter {}).isWhole());

    const NodesFilter full { u"q"_s, NodeIpType::home, NodeProtocol::ssh };
    EXPECT_EQ(full.copyWith({ .query = u"r"_s }), (NodesFilter { u"r"_s, NodeIpType::home, NodeProtocol::ssh }));
    EXPECT_EQ(full.copyWith({ .ipType = NodeIpType::idc, .clearIpType = true, .clearProtocol = true }),
        (NodesFilter { u"q"_s, std::nullopt, std::nullopt }));
}

TEST(NodeListFilters, SwitchCandidatesAndUsableNodes)
{
    const auto node = [](qint64 id, qint64 latency, NodeStatus status) {
        Node made = storedNode(id, trojanLink(u"n%1.example.net"_s.arg(id), 443, u"N"_s));
        made.latencyMs = latency;
        made.status = status;
        return made;
    };
    const std::vector<Node> nodes {
        node(1, 300, NodeStatus::active),
        node(2, 90, NodeStatus::expired),
        node(3, 120, NodeStatus::unreachable), // a positive latency makes it active
        node(4, 0, NodeStatus::active),
        node(5, -1, NodeStatus::unknown),
        node(6, 50, NodeStatus::disabled),
        node(7, 120, NodeStatus::unknown),
    };
    EXPECT_EQ(idsOf(availableNodesForSwitch(nodes)), (std::vector<qint64> { 3, 7, 1 }));
    EXPECT_EQ(availablePositionsForSwitch(nodes), (std::vector<int> { 2, 6, 0 }));
    std::vector<qint64> usable;
    for (const Node &candidate : nodes) {
        if (canUseNode(candidate)) {
            usable.push_back(candidate.id);
        }
    }
    EXPECT_EQ(usable, (std::vector<qint64> { 1, 3, 5, 7 }));
}

TEST_F(NodesStateTest, ProvidersFollowTheListTheSelectionAndTheFilter)
{
    Node fast = addressed(1, 443, u"JP"_s);
    fast.latencyMs = 40;
    Node slow = addressed(2, 443, u"JP"_s);
    slow.latencyMs = 200;
    storeNodes({ fast, slow, addressed(3, 443, u"DE"_s) });
    Box *settingsBox = runTask(m_store->openBox(u"settings"_s));
    auto storage = std::make_shared<AppStorage>(*settingsBox);
    runTask(storage->setLastNodeId(2));

    ProviderContainer container;
    container.overrideWith(appStorageProvider, storage);
    container.overrideWith(nodesCacheProvider, m_cache);
    container.overrideWith(mihomoBridgeProvider, m_bridge);
    container.overrideWith(nodeCountryResolverProvider, m_lookup);

    std::shared_ptr<OptionalNodeNotifier> current = container.read(currentNodeProvider);
    // The list loads off the event loop; the current node follows once it is there.
    runTask(container.read(nodesProvider)->loaded());
    ASSERT_TRUE(current->value());
    EXPECT_EQ(current->value()->id, 2);
    container.read(currentNodeIdProvider)->setValue(3);
    EXPECT_EQ(current->value()->id, 3);
    container.read(currentNodeIdProvider)->setValue(9);
    EXPECT_EQ(current->value(), std::nullopt);

    std::shared_ptr<NodeListNotifier> filtered = container.read(filteredNodesProvider);
    EXPECT_EQ(idsOf(filtered->value().toVector()), (std::vector<qint64> { 1, 2, 3 }));
    // Unfiltered, the page's list is the notifier's own, not a copy.
    EXPECT_TRUE(filtered->value().isWhole());
    EXPECT_TRUE(filtered->value().list().isSameList(container.read(nodesProvider)->nodes()));
    container.read(nodesFilterProvider)->setValue(NodesFilter { u"x3"_s, std::nullopt, std::nullopt });
    EXPECT_EQ(idsOf(filtered->value().toVector()), std::vector<qint64> { 3 });
    EXPECT_EQ(idsOf(container.read(availableSwitchNodesProvider)->value().toVector()), (std::vector<qint64> { 1, 2 }));

    container.read(currentNodeIdProvider)->setValue(3);
    std::shared_ptr<NodesNotifier> nodes = container.read(nodesProvider);
    runTask(nodes->deleteNode(3));
    EXPECT_EQ(container.read(currentNodeIdProvider)->value(), std::nullopt);
    EXPECT_TRUE(filtered->value().empty());
    container.dispose();
}

// A page that hears of a new list both from the list and from its filtered view draws it once only when every
// view is made of the new list before anyone hears of it, whichever view was created first.
TEST_F(NodesStateTest, TheListsViewsAreMadeOfANewListBeforeItsListenersHearOfIt)
{
    storeNodes({ addressed(1, 443, u"JP"_s) });
    Box *settingsBox = runTask(m_store->openBox(u"settings"_s));
    ProviderContainer container;
    container.overrideWith(appStorageProvider, std::make_shared<AppStorage>(*settingsBox));
    container.overrideWith(nodesCacheProvider, m_cache);
    container.overrideWith(mihomoBridgeProvider, m_bridge);
    container.overrideWith(nodeCountryResolverProvider, m_lookup);
    std::shared_ptr<NodesNotifier> nodes = container.read(nodesProvider);
    runTask(nodes->loaded());
    container.read(currentNodeIdProvider)->setValue(2);

    std::vector<std::string> heard;
    QObject::connect(nodes.get(), &Notifier::changed, nodes.get(), [&] {
        const NodeList list = nodes->nodes();
        heard.push_back(std::string(container.read(filteredNodesProvider)->value().list().isSameList(list) ? "filtered " : "")
            + (container.read(availableSwitchNodesProvider)->value().list().isSameList(list) ? "switch " : "")
            + (container.read(currentNodeProvider)->value() ? "current" : ""));
    });
    // Created after the listener connected.
    container.read(filteredNodesProvider);
    container.read(availableSwitchNodesProvider);
    container.read(currentNodeProvider);
    nodes->setNodes({ addressed(1, 443, u"JP"_s), addressed(2, 443, u"DE"_s) });
    EXPECT_EQ(heard, std::vector<std::string> { "filtered switch current" });
    container.dispose();
}

} // namespace
} // namespace vesk
