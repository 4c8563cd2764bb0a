#include "client/features/nodes/store/nodes_service.h"

#include "client/core/async/background.h"
#include "client/core/async/clock.h"
#include "client/core/async/freed_elsewhere.h"
#include "client/core/async/serial_queue.h"
#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/mihomo/node_probe_url.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/nodes/services/node_connection_key.h"
#include "client/features/nodes/services/subscription_payload.h"
#include "client/features/nodes/store/subscription_download_client.h"
#include "client/features/nodes/testing/node_connectivity_tester.h"
#include "client/features/nodes/testing/node_country_resolver.h"
#include "client/features/nodes/testing/node_ip_metadata.h"
#include "client/features/nodes/testing/node_ping_tester.h"
#include "client/packages/free_subscriptions/free_transport.h"
#include "client/shared/iso_time.h"

#include <QHash>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

using nodes_store_detail::DownloadResponse;
using nodes_store_detail::HttpClientError;
using nodes_store_detail::RequestHeaders;
using nodes_store_detail::SubscriptionDownloadClient;

namespace {

// The stored nodes as the app uses them: nodes without an id or a readable link, and repeats of an id
// or a link, are dropped; missing IP details are filled from nodes at the same address. `changed` when
// that differs from what is stored. Pure; any thread.
struct CleanedNodes {
    std::vector<Node> nodes;
    bool changed = false;
};

// A stored node as the first listing reads it, with whether its link reads (the costly part of the cleaning,
// so it is found where the node is made, on several threads at once).
struct ReadNode {
    Node node;
    bool linkReads = false;
};

ReadNode readNode(const Json &map)
{
    ReadNode read { Node::fromJson(map) };
    read.linkReads = NodeLinkParser::tryParse(read.node.link.toString().trimmed()).has_value();
    return read;
}

// `linkReads`, when given, tells for each node whether its trimmed link reads, as NodeLinkParser::tryParse()
// would tell here.
CleanedNodes cleanedNodes(std::vector<Node> nodes, const std::vector<bool> &linkReads = {})
{
    CleanedNodes cleaned;
    std::unordered_set<qint64> seenIds;
    seenIds.reserve(nodes.size());
    // Links are told apart by their UTF-8 bytes, the node's own (shared, not copied) unless trimming changed
    // the text: a converted copy of every link kept while the list is read would lie between the nodes' texts
    // and leave holes there once freed.
    QSet<QByteArray> seenLinks;
    seenLinks.reserve(qsizetype(nodes.size()));
    // The nodes kept move up in place: a second list of them would be held beside the first while it is made.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        Node &node = nodes[i];
        const QString text = node.link.toString();
        const QString trimmed = text.trimmed();
        const QByteArray link = trimmed.size() == text.size() ? node.link.utf8() : trimmed.toUtf8();
        const bool reads = linkReads.empty() ? NodeLinkParser::tryParse(trimmed).has_value() : linkReads[i];
        if (node.id <= 0 || !reads) {
            cleaned.changed = true;
            continue;
        }
        if (!seenIds.insert(node.id).second || seenLinks.contains(link)) {
            cleaned.changed = true;
            continue;
        }
        seenLinks.insert(link);
        if (kept != i) {
            nodes[kept] = std::move(node);
        }
        ++kept;
    }
    nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(kept), nodes.end());
    cleaned.nodes = std::move(nodes);
    if (auto filled = fillMissingNodeIPMetadata(cleaned.nodes)) {
        cleaned.nodes = std::move(*filled);
        cleaned.changed = true;
    }
    return cleaned;
}

constexpr std::chrono::milliseconds kRetryPause { 300 };
constexpr int kAttemptsPerRoute = 2;
constexpr int kConnectionConcurrency = 10;
constexpr std::size_t kConnectionBatchSize = 50;

const QString kDuplicateLink = u"该节点链接已存在 / Node link already exists"_s;
const QString kNodeGone = u"节点不存在 / Node no longer exists"_s;
const QString kNoSupportedNodes = u"No supported nodes found. Use a V2Ray/Base64 subscription URL."_s;
const QByteArray kSubscriptionAccept = "application/vnd.vesk.subscription+json, text/plain;q=0.9, */*;q=0.8";

// A stored value made an integer: a number by its integer part, anything else by its text read as a
// decimal integer; none when that fails.
std::optional<qint64> toInt(const Json &value)
{
    if (value.is_null()) {
        return std::nullopt;
    }
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        return std::nullopt;
    }
    if (value.is_number()) {
        return jsonIntegerPart(value);
    }
    bool ok = false;
    const qint64 number = jsonText(value).trimmed().toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(number) : std::nullopt;
}

std::optional<qint64> idOf(const Json &map)
{
    const auto it = map.find("id");
    return it == map.end() ? std::nullopt : toInt(*it);
}

// "node_ids" of a subscription map as integers (what does not read as one is left out).
std::vector<qint64> nodeIdsOf(const Json &map)
{
    std::vector<qint64> ids;
    const auto it = map.find("node_ids");
    if (it == map.end() || !it->is_array()) {
        return ids;
    }
    for (const Json &value : *it) {
        if (const auto id = toInt(value)) {
            ids.push_back(*id);
        }
    }
    return ids;
}

// The listed nodes of a subscription map that the user added themselves ("user_node_ids" among its
// "node_ids"): the subscription recognises them as its links, but they stay the user's when it drops
// them or is deleted. Maps written before this record existed have none.
std::unordered_set<qint64> userNodeIdsOf(const Json &map)
{
    std::unordered_set<qint64> users;
    const auto it = map.find("user_node_ids");
    if (it == map.end() || !it->is_array()) {
        return users;
    }
    const std::vector<qint64> listedIds = nodeIdsOf(map);
    const std::unordered_set<qint64> listed(listedIds.begin(), listedIds.end());
    for (const Json &value : *it) {
        if (const auto id = toInt(value); id && listed.count(*id)) {
            users.insert(*id);
        }
    }
    return users;
}

// Which stored nodes are the user's own: those no subscription lists, and those a subscription lists
// as the user's.
class NodeOwnership {
public:
    explicit NodeOwnership(const std::vector<Json> &subscriptions)
    {
        for (const Json &map : subscriptions) {
            for (const qint64 id : nodeIdsOf(map)) {
                m_listed.insert(id);
            }
            for (const qint64 id : userNodeIdsOf(map)) {
                m_users.insert(id);
            }
        }
    }
    bool isUsers(qint64 id) const { return !m_listed.count(id) || m_users.count(id); }
    bool listedAsUsers(qint64 id) const { return m_users.count(id) > 0; }

private:
    std::unordered_set<qint64> m_listed;
    std::unordered_set<qint64> m_users;
};

// What a download left out, kept in the subscription's map for its row: replaced by each successful download.
void putLeftOut(Json &map, const LeftOutLinks &leftOut)
{
    map["left_out_count"] = leftOut.count;
    map["left_out_reason"] = toJson(leftOut.firstReason);
}

Json idList(const std::vector<qint64> &ids)
{
    Json list = Json::array();
    for (const qint64 id : ids) {
        list.push_back(id);
    }
    return list;
}

QString urlOf(const Json &map)
{
    const auto it = map.find("url");
    return it == map.end() || it->is_null() ? QString() : jsonText(*it);
}

qint64 nextId(const std::vector<Node> &nodes)
{
    qint64 largest = 0;
    for (const Node &node : nodes) {
        largest = std::max(largest, node.id);
    }
    return largest + 1;
}

// A node made from a link summary, untested, with the summary's IP metadata (none unless it came from
// the makers' payload).
Node newNode(const ParsedNodeLink &parsed, qint64 id, QString name, QString country)
{
    Node node;
    node.id = id;
    node.name = std::move(name);
    node.country = std::move(country);
    node.protocol = parsed.protocol;
    node.ipType = parsed.ipType;
    node.riskScore = parsed.riskScore;
    node.ipInfoSource = parsed.ipSource;
    node.server = parsed.server;
    node.port = parsed.port;
    node.link = parsed.link;
    return node;
}

void takePayloadMetadata(Node &node, const ParsedNodeLink &parsed)
{
    if (parsed.fromPayloadMetadata) {
        node.ipType = parsed.ipType;
        node.riskScore = parsed.riskScore;
        node.ipInfoSource = parsed.ipSource;
    }
}

// Connection keys by the link text they were made of. A key is made of the link alone (the name the parser takes
// goes into no key), so a key remembered for a link never goes stale: a node whose link is edited is looked up by
// its new text. Immutable once shared.
using ConnectionKeys = QHash<QString, QString>;

// The connection keys of nodes: taken from `known` where it holds their links, made otherwise (a parse of the whole
// link and a digest, most of a large refresh when made for every node); keeps every key it gave. Any thread, one
// at a time.
class ConnectionKeyFinder {
public:
    explicit ConnectionKeyFinder(std::shared_ptr<const ConnectionKeys> known)
        : m_known(std::move(known))
    { }

    QString keyOf(const Node &node)
    {
        if (const auto given = m_given.constFind(node.link); given != m_given.constEnd()) {
            return *given;
        }
        QString key;
        if (const auto found = m_known ? m_known->constFind(node.link) : ConnectionKeys::const_iterator();
            m_known && found != m_known->constEnd()) {
            key = *found;
        } else {
            // A link that differs from a known one after its "#" only (a node the provider renamed) connects as that
            // one does: the key reads nothing past the "#".
            const QString part = connectionPart(node.link);
            if (!m_byPart) {
                m_byPart.emplace();
                if (m_known) {
                    m_byPart->reserve(m_known->size());
                    for (auto it = m_known->constBegin(); it != m_known->constEnd(); ++it) {
                        m_byPart->insert(connectionPart(it.key()), it.value());
                    }
                }
            }
            if (const auto same = m_byPart->constFind(part); same != m_byPart->constEnd()) {
                key = *same;
            } else {
                key = nodeConnectionKey(node);
                m_byPart->insert(part, key);
            }
        }
        m_given.insert(node.link, key);
        return key;
    }

    // The keys remembered after a change: those known before, without the links in `gone`, with the keys given
    // for the links of `kept` (or, without `kept`, every key given but those of `gone`). A link whose node is gone
    // is forgotten once more links are remembered than `nodes` holds, so the memory never outgrows the library.
    std::shared_ptr<const ConnectionKeys> remembered(
        const std::vector<const Node *> &gone, const std::vector<const Node *> *kept, const std::vector<Node> &nodes)
    {
        ConnectionKeys keys = m_known ? *m_known : ConnectionKeys();
        for (const Node *node : gone) {
            keys.remove(node->link);
        }
        if (kept) {
            for (const Node *node : *kept) {
                keys.insert(node->link, keyOf(*node));
            }
        } else {
            for (const Node *node : gone) {
                m_given.remove(node->link);
            }
            keys.insert(m_given);
        }
        if (std::size_t(keys.size()) > nodes.size()) {
            ConnectionKeys pruned;
            for (const Node &node : nodes) {
                if (const auto found = keys.constFind(node.link); found != keys.constEnd()) {
                    pruned.insert(node.link, *found);
                }
            }
            keys = std::move(pruned);
        }
        return std::make_shared<const ConnectionKeys>(std::move(keys));
    }

private:
    // What of a link its key is made of: the link as the parser reads it (trimmed) up to its first "#".
    static QString connectionPart(const QString &link)
    {
        const QString trimmed = link.trimmed();
        const qsizetype hash = trimmed.indexOf(u'#');
        return hash < 0 ? trimmed : trimmed.left(hash);
    }

    std::shared_ptr<const ConnectionKeys> m_known;
    ConnectionKeys m_given;
    // The keys given and known by connectionPart() of their links, made at the first link that is in neither.
    std::optional<QHash<QString, QString>> m_byPart;
};

// The unusable-node memory of subscription map `map` after the latest connection tests of `nodes`:
// a failed node's key joins it, a successful node's key leaves it, an untested node changes nothing.
// Changes `map` in place and returns the memory.
QSet<QString> rememberUnusableNodes(Json &map, const std::vector<Node> &nodes, ConnectionKeyFinder &keys)
{
    // In order of joining; a key that leaves and joins again goes to the end. `alive` finds a key's present place
    // without reading the list (a subscription of thousands of failed nodes).
    std::vector<std::optional<QString>> joined;
    QHash<QString, std::size_t> alive;
    const auto join = [&joined, &alive](const QString &key) {
        if (!alive.contains(key)) {
            alive.insert(key, joined.size());
            joined.emplace_back(key);
        }
    };
    const auto leave = [&joined, &alive](const QString &key) {
        if (const auto found = alive.constFind(key); found != alive.constEnd()) {
            joined[*found].reset();
            alive.erase(found);
        }
    };
    const auto stored = map.find("unusable_node_keys");
    if (stored != map.end() && stored->is_array()) {
        for (const Json &entry : *stored) {
            if (entry.is_string()) {
                join(fromUtf8(entry.get<std::string>()));
            }
        }
    }
    for (const Node &node : nodes) {
        if (node.latencyMs == kLatencyFailed) {
            join(keys.keyOf(node));
        } else if (node.latencyMs > 0) {
            leave(keys.keyOf(node));
        }
    }
    Json list = Json::array();
    QSet<QString> result;
    result.reserve(alive.size());
    for (const std::optional<QString> &key : joined) {
        if (key) {
            list.push_back(toJson(*key));
            result.insert(*key);
        }
    }
    map["unusable_node_keys"] = std::move(list);
    return result;
}

qint64 nowMicroseconds()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One request of the free-subscription transport through `client`: redirects are not followed, and
// every HTTP answer is handed back for the transport to judge.
QCoro::Task<FreeSecureResponse> sendThrough(std::shared_ptr<NodesService::Impl> keepAlive,
    SubscriptionDownloadClient *client, QString method, QString url, FreeSecureHeaders headers, QString body)
{
    Q_UNUSED(keepAlive);
    RequestHeaders raw;
    for (const auto &[name, value] : headers) {
        raw.emplace_back(name.toUtf8(), value.toUtf8());
    }
    QByteArray verb = method.toUtf8();
    QUrl address(url);
    QByteArray payload = body.toUtf8();
    const DownloadResponse response
        = co_await client->send(std::move(verb), std::move(address), std::move(raw), std::move(payload), false);
    co_return FreeSecureResponse { response.status, QString::fromUtf8(response.body) };
}

} // namespace

QString nodeTestPhaseText(NodeTestPhase phase)
{
    return phase == NodeTestPhase::ping ? u"NodeTestPhase.ping"_s : u"NodeTestPhase.connection"_s;
}

SubscriptionDownloadException::SubscriptionDownloadException(bool viaProxy, QString causeKind, QString causeMessage)
    : AppException(causeMessage.isEmpty() ? causeKind : causeMessage)
    , m_viaProxy(viaProxy)
    , m_causeKind(std::move(causeKind))
    , m_causeMessage(std::move(causeMessage))
{ }

// Every operation keeps the Impl alive (`self`) until it ends, so a service released while a download
// or a store write is pending does not pull the ground from under it.
class NodesService::Impl : public std::enable_shared_from_this<NodesService::Impl> {
public:
    Impl(std::shared_ptr<NodesCache> cache, std::shared_ptr<MihomoBridge> bridge,
        std::shared_ptr<NodeCountryResolver> resolver, qint64 mixedPort,
        std::shared_ptr<NodeIPBrowserService> ipBrowser)
        : m_cache(std::move(cache))
        , m_bridge(std::move(bridge))
        , m_resolver(std::move(resolver))
        , m_ipBrowser(std::move(ipBrowser))
        , m_direct(std::nullopt)
        , m_proxied(mixedPort > 0 && mixedPort <= 65535 ? std::optional<quint16>(static_cast<quint16>(mixedPort))
                                                        : std::nullopt)
    { }

    void dispose()
    {
        m_direct.close();
        m_proxied.close();
    }

    // ---- store access

    // The stored node maps as nodes, in display order, without cleaning; each map is made a node as it is read
    // and let go then, so the maps of a large list are never all held beside the nodes.
    std::vector<Node> storedNodes() const { return nodesOf(m_cache->storedNodes()); }
    static std::vector<Node> nodesOf(const NodesCache::StoredNodes &stored)
    {
        return NodesCache::orderedNodesAs<Node>(stored, &Node::fromJson);
    }

    // Where each item of a list lies in its text (start, length), as Box::listItems() would find them.
    using ItemSpans = std::vector<std::pair<std::size_t, std::size_t>>;
    // Where a list's slices begin in its text and their digests, as its writing made them.
    struct Slices {
        std::shared_ptr<const std::vector<std::size_t>> cuts;
        std::shared_ptr<const std::vector<SharedText::Digest>> digests;
    };

    // A list made ready for the store, and the nodes it holds (those that a listing of it reads back).
    struct PreparedList {
        NodesCache::PreparedNodes prepared;
        std::shared_ptr<const std::vector<Node>> nodes;
        // Instead of a prepared text: the stored text that holds these very nodes one for one, which is the list's
        // text as it is (a refresh that serves what the store holds); see store().
        std::optional<SharedText> unchangedFrom;
        std::shared_ptr<const ItemSpans> spans; // where the nodes' items lie in the list's text, when known
        Slices slices; // the list's text's, when known
    };

    // Nodes and the stored text that holds them, item for item: a node equal to one of them is stored with its
    // item's text as it is, instead of being made a map and serialised again.
    struct Base {
        std::shared_ptr<const std::vector<Node>> nodes;
        SharedText text;
        SharedText stored; // the list the store held when the base was taken
        std::shared_ptr<const ItemSpans> spans; // where the nodes' items lie in `text`, when known
        Slices slices; // `text`'s, when known
    };

    // The list as the store keeps it: the IP metadata filled in, every node made a map and the whole serialised
    // (the nodes that `base` holds unchanged keep their texts). Any thread.
    static PreparedList preparedList(std::vector<Node> nodes, const Base &base = {}, bool fillMetadata = true)
    {
        if (auto filled = fillMetadata ? fillMissingNodeIPMetadata(nodes) : std::nullopt) {
            nodes = std::move(*filled);
        }
        PreparedList result;
        // How many nodes from the start are the base's, place for place: compared once here, for both the test
        // below and the reuse of their texts.
        std::size_t same = 0;
        if (base.nodes && base.text) {
            const std::size_t common = std::min(nodes.size(), base.nodes->size());
            same = std::size_t(
                std::mismatch(nodes.begin(), nodes.begin() + std::ptrdiff_t(common), base.nodes->begin()).first
                - nodes.begin());
        }
        if (base.nodes && base.text && base.spans && base.spans->size() == nodes.size()
            && base.nodes->size() == nodes.size() && same == nodes.size() && base.text.sameText(base.stored)) {
            // Not one node changed, and the text was written item for item from them (a text read may hold items
            // that are no nodes): it is this list's text, and nothing needs decompressing or writing.
            result.prepared.numericIds.reserve(nodes.size());
            for (const Node &node : nodes) {
                result.prepared.numericIds.push_back(node.id);
            }
            result.unchangedFrom = base.text;
            result.spans = base.spans;
            result.slices = base.slices;
            const std::size_t count = nodes.size();
            result.nodes = sharedFreedElsewhere(std::move(nodes), count);
            return result;
        }
        std::optional<NodesCache::PreparedNodes> reused;
        if (base.nodes && base.text) {
            reused = preparedFrom(nodes, base, same);
        }
        result.prepared = reused ? std::move(*reused) : NodesCache::prepareNodes(nodeMaps(nodes));
        result.spans = result.prepared.list.items;
        result.slices = Slices { result.prepared.list.cuts, result.prepared.list.sliceDigests };
        const std::size_t count = nodes.size();
        result.nodes = sharedFreedElsewhere(std::move(nodes), count);
        return result;
    }

    // `nodes` prepared from the texts of `base` where they are unchanged; none when the text does not hold the
    // base's nodes one for one. The first `same` nodes are known to equal the base's at the same places.
    static std::optional<NodesCache::PreparedNodes> preparedFrom(
        const std::vector<Node> &nodes, const Base &base, std::size_t same)
    {
        const std::shared_ptr<const std::string> text = base.text.text();
        std::optional<std::vector<std::string_view>> spans;
        if (text && base.spans
            && (base.spans->empty() || base.spans->back().first + base.spans->back().second < text->size())) {
            // Where the items lie is known from the list's writing: its text needs no reading through.
            const std::string_view whole = *text;
            spans.emplace();
            spans->reserve(base.spans->size());
            for (const auto &[start, length] : *base.spans) {
                spans->push_back(whole.substr(start, length));
            }
        } else if (text) {
            spans = Box::listItems(*text);
        }
        if (!spans || spans->size() != base.nodes->size()) {
            return std::nullopt;
        }
        std::unordered_map<qint64, std::size_t> placeOf;
        placeOf.reserve(base.nodes->size());
        bool unique = true;
        for (std::size_t place = 0; place < base.nodes->size(); ++place) {
            unique = placeOf.emplace((*base.nodes)[place].id, place).second && unique;
        }
        // With every id once, a node equal to the base's at its place is the one its id finds there.
        const std::size_t known = unique ? std::min(same, nodes.size()) : 0;
        std::deque<std::string> made; // the texts of new and changed nodes (a deque keeps them in place)
        std::vector<std::string_view> items;
        std::vector<qint64> ids;
        items.reserve(nodes.size());
        ids.reserve(nodes.size());
        for (std::size_t place = 0; place < known; ++place) {
            items.push_back((*spans)[place]);
            ids.push_back(nodes[place].id);
        }
        for (auto it = nodes.begin() + std::ptrdiff_t(known); it != nodes.end(); ++it) {
            const Node &node = *it;
            const auto found = placeOf.find(node.id);
            if (found != placeOf.end() && (*base.nodes)[found->second] == node) {
                items.push_back((*spans)[found->second]);
            } else {
                made.push_back(Box::itemText(node.toJson(), u"nodes"_s));
                items.push_back(made.back());
            }
            ids.push_back(node.id);
        }
        // A slice of unchanged nodes in their order is the base's slice, whose digest is known.
        return NodesCache::prepareNodeTexts(
            items, ids, Box::SlicedText { *text, base.slices.cuts, base.slices.digests });
    }

    // The nodes the store holds as this service last listed or wrote them, when nothing has changed the list since
    // (the cache's revision tells): a listing then copies them instead of reading every stored node again, which
    // for a large library is most of the work of a one-node change.
    std::shared_ptr<const std::vector<Node>> knownNodes() const
    {
        return m_known && m_known->revision == m_cache->nodesRevision() ? m_known->nodes : nullptr;
    }
    // `inStoredOrder`: the nodes are the stored list's items one for one (written so, or read without a node order
    // and without cleaning), so the stored text can serve as the next write's base.
    // `spans`: where the nodes' items lie in the stored text, when the list was written so.
    void rememberNodes(std::shared_ptr<const std::vector<Node>> nodes, bool inStoredOrder,
        std::shared_ptr<const ItemSpans> spans = nullptr, Slices slices = {})
    {
        m_known = Known { m_cache->nodesRevision(), std::move(nodes),
            inStoredOrder ? m_cache->storedNodes().nodes : SharedText(), inStoredOrder ? std::move(spans) : nullptr,
            inStoredOrder ? std::move(slices) : Slices {} };
    }
    // The store holds the list it read at the start compressed now: while it is still the known nodes' text, that
    // is taken too, and the text as it was read (tens of megabytes for a large list) goes.
    void takeStoredText()
    {
        if (m_known && m_known->revision == m_cache->nodesRevision() && m_known->text) {
            m_known->text = m_cache->storedNodes().nodes;
        }
    }
    // Whatever changed the store since, the last known nodes and their text still tell which nodes kept their text.
    Base base() const
    {
        return m_known && m_known->text
            ? Base { m_known->nodes, m_known->text, m_cache->storedNodes().nodes, m_known->spans, m_known->slices }
            : Base {};
    }

    // Stores a prepared list (with the subscriptions, for a snapshot). The store's memory changes before the first
    // wait, so the list is known at the revision that follows; a write that fails moves the revision on again.
    QCoro::Task<> store(PreparedList list, std::optional<std::vector<Json>> subscriptions = std::nullopt)
    {
        auto self = shared_from_this();
        if (list.unchangedFrom) {
            if (m_cache->storedNodes().nodes.sameText(*list.unchangedFrom)) {
                list.prepared.keepsStored = true;
            } else {
                // Another writer came in since the list was prepared: it is written whole after all.
                list.prepared = NodesCache::prepareNodes(nodeMaps(*list.nodes));
                list.spans = list.prepared.list.items;
                list.slices = Slices { list.prepared.list.cuts, list.prepared.list.sliceDigests };
            }
        }
        auto writing = subscriptions
            ? m_cache->writePreparedSnapshot(std::move(list.prepared), std::move(*subscriptions))
            : m_cache->writePreparedNodes(std::move(list.prepared));
        rememberNodes(std::move(list.nodes), true, std::move(list.spans), std::move(list.slices));
        const quint64 written = m_cache->nodesRevision();
        co_await std::move(writing);
        // On disk, the store holds the text compressed and lets go of the plain one (tens of megabytes for a large
        // list): the base takes the compressed one too, and the plain one goes on a pool thread.
        if (m_known && m_known->revision == written && m_known->text) {
            SharedText plain = std::exchange(m_known->text, m_cache->storedNodes().nodes);
            startOnAppPool([plain = std::move(plain)]() mutable { plain = SharedText(); });
        }
    }

    // For a large library, making the maps and the text, and freeing the nodes and the maps after, take the
    // better part of a second: all of it runs on a pool thread, and the event loop only hands the prepared text
    // to the store. A change keeps its place in the queue of changes, whose next one starts only when this write
    // is done, so no later change lands first.
    QCoro::Task<PreparedList> prepareElsewhere(std::vector<Node> nodes) const
    {
        std::function<PreparedList()> preparing = [nodes = std::move(nodes), base = base()]() mutable {
            PreparedList prepared = preparedList(std::move(nodes), base);
            std::vector<Node>().swap(nodes);
            return prepared;
        };
        return runOnThreadPool<PreparedList>(std::move(preparing));
    }

    // A node list prepared for the store with the subscriptions written beside it.
    struct Snapshot {
        PreparedList list;
        std::vector<Json> subscriptions;
        std::shared_ptr<const ConnectionKeys> keys; // the keys to remember after it, when it read any
    };

    QCoro::Task<> write(std::vector<Node> nodes)
    {
        auto self = shared_from_this();
        PreparedList prepared = co_await prepareElsewhere(std::move(nodes));
        co_await store(std::move(prepared));
    }

    QCoro::Task<> writeSnapshot(std::vector<Node> nodes, std::vector<Json> subscriptions)
    {
        auto self = shared_from_this();
        PreparedList prepared = co_await prepareElsewhere(std::move(nodes));
        co_await store(std::move(prepared), std::move(subscriptions));
    }

    template<typename T> QCoro::Task<T> queued(std::function<QCoro::Task<T>()> change)
    {
        SharedFuture<T> done = m_changes.enqueue<T>(std::move(change));
        co_return co_await done.wait();
    }

    // ---- node list

    // N.B. the read and the write-back happen without a wait between them, so a listing outside the
    // change queue never interleaves with another writer.
    QCoro::Task<std::vector<Node>> listNodes()
    {
        ListedNodes listed = co_await listNodesAt();
        co_return std::move(listed.nodes);
    }

    QCoro::Task<ListedNodes> listNodesAt()
    {
        auto self = shared_from_this();
        // The box may still be reading the stored list from disk (right after the start).
        auto stored = m_cache->whenStored();
        co_await std::move(stored);
        if (const std::shared_ptr<const std::vector<Node>> known = knownNodes()) {
            // Copied off the event loop (the nodes' texts are shared, not copied).
            const quint64 revision = m_cache->nodesRevision();
            std::function<std::vector<Node>()> copy = [known] { return *known; };
            auto copying = runOnThreadPool<std::vector<Node>>(std::move(copy));
            std::vector<Node> nodes = co_await std::move(copying);
            if (m_cache->nodesRevision() == revision) {
                co_return ListedNodes { std::move(nodes), revision };
            }
            const std::size_t count = nodes.size();
            freeElsewhere(std::move(nodes), count);
        }
        // The stored list is taken here as it is (shared, neither copied nor decompressed); decompressing it and
        // reading thousands of maps into nodes (every link parsed) runs off the event loop, which keeps drawing
        // meanwhile.
        const quint64 revision = m_cache->nodesRevision();
        struct Read {
            CleanedNodes cleaned;
            std::shared_ptr<const std::vector<Node>> kept; // the same nodes, kept for the next listing
        };
        std::function<Read()> clean = [stored = m_cache->storedNodes()]() {
            // Each map is made a node as soon as it is read and let go then: the maps of a large list held all at
            // once took three times the memory of the nodes made of them.
            // A large list is read in parts on several threads at once (a node is made of its map alone).
            std::vector<ReadNode> made = NodesCache::orderedNodesAsSpread<ReadNode>(stored, &readNode);
            std::vector<Node> nodes;
            std::vector<bool> linkReads;
            nodes.reserve(made.size());
            linkReads.reserve(made.size());
            for (ReadNode &one : made) {
                nodes.push_back(std::move(one.node));
                linkReads.push_back(one.linkReads);
            }
            made = {};
            Read read { cleanedNodes(std::move(nodes), linkReads), nullptr };
            read.kept = sharedFreedElsewhere(read.cleaned.nodes, read.cleaned.nodes.size());
            // The parsed maps were only needed while loading: their memory goes back, not just to this thread, once
            // the nodes are on their way to the page that waits for them.
            releaseFreedMemory();
            return read;
        };
        // At the app pool's full priority: the page that asked waits for these nodes, and a read below the loop's
        // priority gets little of busy cores.
        auto cleaning = runOnThreadPool(std::move(clean));
        Read read = co_await std::move(cleaning);
        CleanedNodes cleaned = std::move(read.cleaned);
        if (m_cache->nodesRevision() != revision) {
            // The list changed while it was read: read it again here, where nothing can change it before the
            // cleaned list is stored, so no newer list is written over.
            cleaned = cleanedNodes(storedNodes());
            read.kept = sharedFreedElsewhere(cleaned.nodes, cleaned.nodes.size());
        }
        std::optional<quint64> storedAt = m_cache->nodesRevision();
        if (!cleaned.changed) {
            rememberNodes(std::move(read.kept), !m_cache->storedNodes().order);
        } else {
            // Prepared off the event loop; it is stored only if no other writer came in meanwhile, else prepared
            // again from what that one left, here where nothing can come in between.
            const quint64 readAt = m_cache->nodesRevision();
            PreparedList prepared = co_await prepareElsewhere(cleaned.nodes);
            if (m_cache->nodesRevision() != readAt) {
                cleaned = cleanedNodes(storedNodes());
                prepared = preparedList(cleaned.nodes);
            }
            // The write changes the store's memory before its first wait: the revision after it is this list's.
            const quint64 before = m_cache->nodesRevision();
            auto writing = store(std::move(prepared));
            storedAt
                = m_cache->nodesRevision() != before ? std::optional<quint64>(m_cache->nodesRevision()) : std::nullopt;
            co_await std::move(writing);
        }
        co_return ListedNodes { std::move(cleaned.nodes), storedAt };
    }

    QCoro::Task<Node> addNode(QString link, QString name)
    {
        auto self = shared_from_this();
        const ParsedNodeLink parsed = NodeLinkParser::parseUsable(link);
        {
            const std::vector<Node> current = co_await listNodes();
            throwIfLinkTaken(current, parsed.link, std::nullopt);
        }
        const QString trimmed = withoutControlCharacters(name).trimmed();
        const QString nodeName = trimmed.isEmpty() ? parsed.name : trimmed;
        // The look-up may take seconds: it runs before the change is queued, so it holds up no other change.
        QString country = NodeCountryResolver::inferCountry(nodeName, parsed.server);
        if (m_resolver) {
            QCoro::Task<QString> resolving = m_resolver->resolve(nodeName, parsed.server);
            QString resolved = co_await std::move(resolving);
            country = std::move(resolved);
        }
        std::function<QCoro::Task<Node>()> change
            = [self, parsed, nodeName, country] { return self->commitAddedNode(parsed, nodeName, country); };
        co_return co_await queued<Node>(std::move(change));
    }

    QCoro::Task<Node> commitAddedNode(ParsedNodeLink parsed, QString name, QString country)
    {
        auto self = shared_from_this();
        std::vector<Node> nodes = co_await listNodes();
        throwIfLinkTaken(nodes, parsed.link, std::nullopt);
        Node node = newNode(parsed, nextId(nodes), std::move(name), std::move(country));
        node.ipType = NodeIpType::unknown;
        node.riskScore.reset();
        node.ipInfoSource.clear();
        nodes.push_back(node);
        co_await write(std::move(nodes));
        co_return node;
    }

    QCoro::Task<std::vector<Node>> importNodes(QString text, QString name)
    {
        auto self = shared_from_this();
        std::function<QCoro::Task<std::vector<Node>>()> change
            = [self, text = std::move(text), name] { return self->commitImport(text, name); };
        co_return co_await queued<std::vector<Node>>(std::move(change));
    }

    // An import of thousands of links: reading them, making the new nodes and preparing the stored maps run off
    // the event loop (each step grows with the pasted text or the library), which keeps drawing meanwhile; the
    // change keeps its place in the queue of changes.
    QCoro::Task<std::vector<Node>> commitImport(QString text, QString name)
    {
        auto self = shared_from_this();
        std::function<std::vector<ParsedNodeLink>()> reading = [text] { return NodeLinkParser::parseImport(text); };
        auto parsing = runOnThreadPool<std::vector<ParsedNodeLink>>(std::move(reading));
        std::vector<ParsedNodeLink> parsed = co_await std::move(parsing);
        std::vector<Node> nodes = co_await listNodes();

        struct Merged {
            std::vector<Node> added;
            std::optional<PreparedList> list; // the whole list to store; none when nothing was added
        };
        std::function<Merged()> merging = [nodes = std::move(nodes), parsed = std::move(parsed), name,
                                              base = base()]() mutable {
            QSet<QString> known;
            known.reserve(qsizetype(nodes.size() + parsed.size()));
            for (const Node &node : nodes) {
                known.insert(node.link);
            }
            const QString trimmed = withoutControlCharacters(name).trimmed();
            const bool useGivenName = parsed.size() == 1 && !trimmed.isEmpty();
            qint64 id = nextId(nodes);
            Merged merged;
            for (const ParsedNodeLink &link : parsed) {
                if (known.contains(link.link)) {
                    continue;
                }
                known.insert(link.link);
                const QString nodeName = useGivenName ? trimmed : link.name;
                Node node = newNode(link, id++, nodeName, NodeCountryResolver::inferCountry(nodeName, link.server));
                node.ipType = NodeIpType::unknown;
                node.riskScore.reset();
                node.ipInfoSource.clear();
                merged.added.push_back(std::move(node));
            }
            if (!merged.added.empty()) {
                nodes.insert(nodes.end(), merged.added.begin(), merged.added.end());
                merged.list = preparedList(std::move(nodes), base);
            }
            std::vector<Node>().swap(nodes);
            return merged;
        };
        auto making = runOnThreadPool<Merged>(std::move(merging));
        Merged merged = co_await std::move(making);
        if (merged.list) {
            co_await store(std::move(*merged.list));
        }
        co_return std::move(merged.added);
    }

    QCoro::Task<Node> updateNode(qint64 id, QString link, QString name)
    {
        auto self = shared_from_this();
        ParsedNodeLink parsed = NodeLinkParser::parseUsable(link);
        std::function<QCoro::Task<Node>()> change
            = [self, id, parsed = std::move(parsed), name] { return self->commitUpdate(id, parsed, name); };
        co_return co_await queued<Node>(std::move(change));
    }

    QCoro::Task<Node> commitUpdate(qint64 id, ParsedNodeLink parsed, QString name)
    {
        auto self = shared_from_this();
        std::vector<Node> nodes = co_await listNodes();
        const auto found = std::find_if(nodes.begin(), nodes.end(), [id](const Node &node) { return node.id == id; });
        if (found == nodes.end()) {
            throw NodeLinkParseException(kNodeGone);
        }
        throwIfLinkTaken(nodes, parsed.link, id);
        const Node old = *found;
        const QString trimmed = withoutControlCharacters(name).trimmed();

        Node replacement;
        replacement.id = old.id;
        replacement.name = trimmed.isEmpty() ? parsed.name : trimmed;
        replacement.server = parsed.server;
        replacement.port = parsed.port;
        replacement.protocol = parsed.protocol;
        replacement.link = parsed.link;
        if (parsed.server == old.server) {
            replacement.country = old.country;
            replacement.ipType = old.ipType;
            replacement.riskScore = old.riskScore;
            replacement.ipInfoSource = old.ipInfoSource;
        } else {
            replacement.country = NodeCountryResolver::inferCountry(replacement.name, replacement.server);
        }
        replacement.monthlyLimit = old.monthlyLimit;
        replacement.monthlyUsed = old.monthlyUsed;
        replacement.expiresAt = old.expiresAt;
        // The same way of connecting keeps what the tests learnt about it; a rename never changes it.
        if (nodeConnectionKey(old) == nodeConnectionKey(replacement)) {
            replacement.pingLatencyMs = old.pingLatencyMs;
            replacement.latencyMs = old.latencyMs;
            replacement.connectionTestedAt = old.connectionTestedAt;
            replacement.connectionTestUrl = old.connectionTestUrl;
            replacement.status = old.status;
        }
        *found = replacement;
        co_await write(std::move(nodes));
        co_return replacement;
    }

    QCoro::Task<> deleteNodes(std::set<qint64> ids)
    {
        auto self = shared_from_this();
        std::set<qint64> deleted;
        for (const qint64 id : ids) {
            if (id > 0) {
                deleted.insert(id);
            }
        }
        if (deleted.empty()) {
            co_return;
        }
        std::function<QCoro::Task<>()> change = [self, deleted] { return self->commitDelete(deleted); };
        co_await queued<void>(std::move(change));
    }

    QCoro::Task<> commitDelete(std::set<qint64> deleted)
    {
        auto self = shared_from_this();
        std::vector<Node> listed = co_await listNodes();
        // Every subscription's members are read for what it remembers of them: on a pool thread, with the list's
        // preparation for the store.
        std::function<Snapshot()> deleting
            = [deleted = std::move(deleted), nodes = std::move(listed), subscriptions = m_cache->readSubscriptions(),
                  base = base(), keys = m_keys]() mutable {
                  return withoutNodes(deleted, std::move(nodes), std::move(subscriptions), base, keys);
              };
        auto removing = runOnThreadPool<Snapshot>(std::move(deleting));
        Snapshot remaining = co_await std::move(removing);
        m_keys = std::move(remaining.keys);
        co_await store(std::move(remaining.list), std::move(remaining.subscriptions));
    }

    // The list without the deleted nodes, and the subscriptions without their ids. Any thread.
    static Snapshot withoutNodes(const std::set<qint64> &deleted, std::vector<Node> nodes,
        std::vector<Json> subscriptions, const Base &base = {},
        std::shared_ptr<const ConnectionKeys> knownKeys = nullptr)
    {
        ConnectionKeyFinder keys(std::move(knownKeys));
        for (Json &map : subscriptions) {
            const std::vector<qint64> listedIds = nodeIdsOf(map);
            const std::unordered_set<qint64> listed(listedIds.begin(), listedIds.end());
            std::vector<Node> members;
            for (const Node &node : nodes) {
                if (listed.count(node.id)) {
                    members.push_back(node);
                }
            }
            rememberUnusableNodes(map, members, keys);
            Json remaining = Json::array();
            const auto stored = map.find("node_ids");
            if (stored != map.end() && stored->is_array()) {
                for (const Json &value : *stored) {
                    const auto id = toInt(value);
                    if (!id || !deleted.count(*id)) {
                        remaining.push_back(value);
                    }
                }
            }
            map["node_ids"] = std::move(remaining);
        }
        std::vector<Node> removed;
        std::erase_if(nodes, [&deleted, &removed](Node &node) {
            if (!deleted.count(node.id)) {
                return false;
            }
            removed.push_back(std::move(node));
            return true;
        });
        std::vector<const Node *> gone;
        for (const Node &node : removed) {
            gone.push_back(&node);
        }
        std::shared_ptr<const ConnectionKeys> remembered = keys.remembered(gone, nullptr, nodes);
        return Snapshot { preparedList(std::move(nodes), base), std::move(subscriptions), std::move(remembered) };
    }

    // ---- tests

    QCoro::Task<std::vector<Node>> nodesForIds(std::vector<qint64> ids)
    {
        auto self = shared_from_this();
        const std::unordered_set<qint64> wanted(ids.begin(), ids.end());
        // The listed nodes are this call's own: the others leave, none is copied (a library may hold many
        // thousand).
        std::vector<Node> nodes = co_await listNodes();
        std::erase_if(nodes, [&wanted](const Node &node) { return !wanted.count(node.id); });
        co_return nodes;
    }

    std::optional<QString> executablePath() const { return m_bridge ? m_bridge->executablePath() : std::nullopt; }

    QCoro::Task<std::map<qint64, qint64>> testPing(std::vector<Node> nodes, Progress onProgress)
    {
        if (nodes.empty()) {
            co_return std::map<qint64, qint64> {};
        }
        auto done = std::make_shared<int>(0);
        const int total = static_cast<int>(nodes.size());
        NodePingTester::Callback callback = [done, total, onProgress](qint64, qint64) {
            ++*done;
            if (onProgress) {
                onProgress(*done, total);
            }
        };
        co_return co_await NodePingTester::test(std::move(nodes), std::move(callback));
    }

    QCoro::Task<std::map<qint64, qint64>> testConnection(std::vector<Node> nodes, Progress onProgress, QString url)
    {
        auto self = shared_from_this();
        if (nodes.empty()) {
            co_return std::map<qint64, qint64> {};
        }
        auto tester = std::make_shared<NodeConnectivityTester>(executablePath(), url, NodeConnectivityTester::kTimeout,
            kConnectionConcurrency, kConnectionBatchSize, m_ipBrowser);
        auto done = std::make_shared<int>(0);
        const int total = static_cast<int>(nodes.size());
        NodeConnectivityTester::Callback callback = [done, total, onProgress](qint64, qint64) {
            ++*done;
            if (onProgress) {
                onProgress(*done, total);
            }
        };
        co_return co_await tester->test(std::move(nodes), std::move(callback));
    }

    QCoro::Task<std::map<qint64, NodeTestResult>> testNodes(std::vector<qint64> ids, PhaseProgress onProgress)
    {
        auto self = shared_from_this();
        std::vector<Node> nodes = co_await nodesForIds(std::move(ids));
        if (nodes.empty()) {
            co_return std::map<qint64, NodeTestResult> {};
        }
        Progress pingProgress;
        Progress connectionProgress;
        if (onProgress) {
            pingProgress = [onProgress](int done, int total) { onProgress(NodeTestPhase::ping, done, total); };
            connectionProgress
                = [onProgress](int done, int total) { onProgress(NodeTestPhase::connection, done, total); };
        }
        std::vector<qint64> tested;
        tested.reserve(nodes.size());
        for (const Node &node : nodes) {
            tested.push_back(node.id);
        }
        // Each phase takes its own nodes, made on a pool thread: a tester lets them go on the event loop, where
        // freeing many thousand nodes read on another thread took tens of milliseconds. A ping reads a node's id
        // and server alone, so its nodes hold nothing else; the connection phase's share their texts with these,
        // which are freed on a pool thread once no phase needs them.
        const std::size_t count = nodes.size();
        const std::shared_ptr<const std::vector<Node>> shared = sharedFreedElsewhere(std::move(nodes), count);
        std::function<std::vector<Node>()> copy = [shared] {
            std::vector<Node> pinged(shared->size());
            for (std::size_t i = 0; i < pinged.size(); ++i) {
                pinged[i].id = (*shared)[i].id;
                pinged[i].server = (*shared)[i].server;
            }
            return pinged;
        };
        auto copying = runOnThreadPool(std::move(copy));
        std::vector<Node> pinged = co_await std::move(copying);
        std::map<qint64, qint64> ping = co_await testPing(std::move(pinged), std::move(pingProgress));
        std::function<std::vector<Node>()> copyAll = [shared] { return *shared; };
        auto copyingAll = runOnThreadPool(std::move(copyAll));
        std::vector<Node> connected = co_await std::move(copyingAll);
        QString url = defaultNodeProbeUrl();
        std::map<qint64, qint64> connection
            = co_await testConnection(std::move(connected), std::move(connectionProgress), std::move(url));
        // The results of many thousand nodes are gathered off the event loop too, and what they are gathered
        // from is freed there with the work.
        std::function<std::map<qint64, NodeTestResult>()> gather
            = [tested = std::move(tested), ping = std::move(ping), connection = std::move(connection)] {
                  std::map<qint64, NodeTestResult> results;
                  for (const qint64 id : tested) {
                      NodeTestResult result;
                      const auto pingIt = ping.find(id);
                      result.pingMs = pingIt == ping.end() ? 0 : pingIt->second;
                      const auto connectionIt = connection.find(id);
                      result.connectionMs = connectionIt == connection.end() ? 0 : connectionIt->second;
                      result.ok = result.connectionMs > 0;
                      results[id] = result;
                  }
                  return results;
              };
        auto gathering = runOnThreadPool(std::move(gather));
        co_return co_await std::move(gathering);
    }

    QCoro::Task<std::optional<NodeIPBrowserResult>> lookupIPInfo(Node node)
    {
        auto self = shared_from_this();
        auto tester = std::make_shared<NodeConnectivityTester>(executablePath(), defaultNodeProbeUrl(),
            NodeConnectivityTester::kTimeout, kConnectionConcurrency, kConnectionBatchSize, m_ipBrowser);
        co_return co_await tester->lookupIPInfo(std::move(node));
    }

    QCoro::Task<QString> resolveCountry(Node node)
    {
        auto self = shared_from_this();
        if (!m_resolver) {
            co_return NodeCountryResolver::inferCountry(node.name, node.server);
        }
        co_return co_await m_resolver->resolve(std::move(node.name), std::move(node.server));
    }

    // ---- subscriptions

    // `leftOut`, when given, learns which links of the download were left out; it must outlive the call.
    QCoro::Task<std::vector<ParsedNodeLink>> downloadSubscription(QString url, LeftOutLinks *leftOut = nullptr)
    {
        auto self = shared_from_this();
        const bool connected = m_bridge && m_bridge->state().value().status() == MihomoStatus::connected;
        std::vector<SubscriptionDownloadClient *> routes;
        if (connected) {
            routes.push_back(&m_proxied);
        }
        routes.push_back(&m_direct);
        VeskFreeTransport &transport = VeskFreeTransport::instance();
        const bool managed = transport.isManagedUrl(url);

        std::optional<QString> text;
        std::optional<HttpClientError> lastError;
        for (SubscriptionDownloadClient *client : routes) {
            for (int attempt = 1; attempt <= kAttemptsPerRoute && !text; ++attempt) {
                try {
                    if (managed) {
                        FreeSecureSend send
                            = [self, client](QString method, QString address, FreeSecureHeaders headers, QString body) {
                                  return sendThrough(self, client, std::move(method), std::move(address),
                                      std::move(headers), std::move(body));
                              };
                        QString name = u"verified"_s;
                        QString fetched = co_await transport.fetch(std::move(name), std::move(send));
                        text = std::move(fetched);
                    } else {
                        QString address = url;
                        QString fetched = co_await plainDownload(client, std::move(address));
                        text = std::move(fetched);
                    }
                } catch (const HttpClientError &error) {
                    lastError = error;
                }
                if (!text && attempt < kAttemptsPerRoute) {
                    co_await systemClock().sleep(kRetryPause);
                }
            }
            if (text) {
                break;
            }
        }
        if (!text) {
            throw SubscriptionDownloadException(
                connected, lastError ? lastError->kind() : u"unknown"_s, lastError ? lastError->cause() : QString());
        }
        // Tens of thousands of links take a good part of a second to check: off the event loop. The worker
        // counts what it leaves out in its own record, handed over once it is done.
        auto counted = std::make_shared<LeftOutLinks>();
        std::function<std::vector<ParsedNodeLink>()> read = [body = std::move(*text), counted] {
            return parseSubscriptionPayload(body, counted.get());
        };
        auto reading = runOnThreadPool(std::move(read));
        std::vector<ParsedNodeLink> links = co_await std::move(reading);
        if (leftOut) {
            *leftOut = *counted;
        }
        if (links.empty() && counted->count > 0) {
            // Links were there, and each was refused: the reason says more than the hint at the payload's form.
            throw FormatError(
                u"No usable node in the subscription (links left out: %1). First reason: %2 / "
                  u"订阅中没有可用的节点（未导入的链接：%1 条）。首个原因：%2"_s
                    .arg(counted->count)
                    .arg(counted->firstReason));
        }
        if (links.empty()) {
            throw FormatError(kNoSupportedNodes);
        }
        co_return links;
    }

    QCoro::Task<QString> plainDownload(SubscriptionDownloadClient *client, QString url)
    {
        QByteArray method = "GET";
        QUrl address(url);
        RequestHeaders headers { { "Accept", kSubscriptionAccept } };
        QByteArray body;
        const DownloadResponse response
            = co_await client->send(std::move(method), std::move(address), std::move(headers), std::move(body), true);
        if (response.status < 200 || response.status > 299) {
            throw HttpClientError(u"badResponse"_s, u"The server answered with HTTP status %1"_s.arg(response.status));
        }
        co_return QString::fromUtf8(response.body);
    }

    QCoro::Task<SubscriptionUpdate> addSubscription(qint64 interval, QString name, QString url)
    {
        auto self = shared_from_this();
        QString address = url;
        SubscriptionUpdate update;
        std::vector<ParsedNodeLink> parsed = co_await downloadSubscription(std::move(address), &update.leftOut);
        std::function<QCoro::Task<int>()> change
            = [self, interval, name, url, parsed = std::move(parsed), leftOut = update.leftOut] {
                  return self->commitAddedSubscription(interval, name, url, parsed, leftOut);
              };
        update.nodeCount = co_await queued<int>(std::move(change));
        co_return update;
    }

    QCoro::Task<int> commitAddedSubscription(
        qint64 interval, QString name, QString url, std::vector<ParsedNodeLink> parsed, LeftOutLinks leftOut)
    {
        auto self = shared_from_this();
        std::vector<Node> nodes = co_await listNodes();
        QHash<QString, std::size_t> byLink;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            byLink.insert(nodes[i].link, i);
        }
        std::vector<Json> subscriptions = m_cache->readSubscriptions();
        const NodeOwnership ownership(subscriptions);
        QSet<QString> seen;
        Json listed = Json::array();
        std::vector<qint64> users;
        std::vector<Node> created;
        qint64 id = nextId(nodes);
        for (const ParsedNodeLink &link : parsed) {
            if (seen.contains(link.link)) {
                continue;
            }
            seen.insert(link.link);
            if (const auto existing = byLink.constFind(link.link); existing != byLink.constEnd()) {
                Node &node = nodes[*existing];
                takePayloadMetadata(node, link);
                listed.push_back(node.id);
                if (ownership.isUsers(node.id)) {
                    users.push_back(node.id);
                }
                continue;
            }
            Node node = newNode(link, id++, link.name, NodeCountryResolver::inferCountry(link.name, link.server));
            listed.push_back(node.id);
            created.push_back(std::move(node));
        }
        const int count = static_cast<int>(listed.size());

        Json map = Json::object();
        map["id"] = uniqueSubscriptionId(subscriptions);
        map["name"] = toJson(name.trimmed());
        map["url"] = toJson(url.trimmed());
        map["auto_update_interval"] = interval;
        map["node_ids"] = std::move(listed);
        map["updated_at"] = toJson(formatIsoUtc(systemClock().nowUtc()));
        map["user_node_ids"] = idList(users);
        putLeftOut(map, leftOut);
        subscriptions.push_back(std::move(map));

        nodes.insert(nodes.end(), created.begin(), created.end());
        co_await writeSnapshot(std::move(nodes), std::move(subscriptions));
        co_return count;
    }

    // The creation time in microseconds, moved on past any stored id it would repeat (two additions in
    // the same microsecond would otherwise share an id, and a refresh or delete of one would hit both).
    static qint64 uniqueSubscriptionId(const std::vector<Json> &subscriptions)
    {
        std::unordered_set<qint64> taken;
        for (const Json &map : subscriptions) {
            if (const auto id = idOf(map)) {
                taken.insert(*id);
            }
        }
        qint64 id = nowMicroseconds();
        while (taken.count(id)) {
            ++id;
        }
        return id;
    }

    QCoro::Task<SubscriptionUpdate> refreshSubscription(qint64 id)
    {
        auto self = shared_from_this();
        QString url;
        {
            const std::vector<Json> subscriptions = m_cache->readSubscriptions();
            const auto found = std::find_if(
                subscriptions.begin(), subscriptions.end(), [id](const Json &map) { return idOf(map) == id; });
            if (found == subscriptions.end()) {
                throw FormatError(u"Subscription not found"_s);
            }
            url = urlOf(*found);
        }
        // The download runs before the merge is queued: a slow server holds up no other change.
        QString address = url;
        SubscriptionUpdate update;
        std::vector<ParsedNodeLink> parsed = co_await downloadSubscription(std::move(address), &update.leftOut);
        std::function<QCoro::Task<>()> change = [self, id, url, parsed = std::move(parsed), leftOut = update.leftOut] {
            return self->mergeRefresh(id, url, parsed, leftOut);
        };
        co_await queued<void>(std::move(change));
        co_return update;
    }

    QCoro::Task<> mergeRefresh(qint64 id, QString url, std::vector<ParsedNodeLink> parsed, LeftOutLinks leftOut)
    {
        auto self = shared_from_this();
        // The subscription may have gone, or changed its address, while the download ran.
        std::vector<Json> subscriptions = m_cache->readSubscriptions();
        const auto found = std::find_if(
            subscriptions.begin(), subscriptions.end(), [id](const Json &map) { return idOf(map) == id; });
        if (found == subscriptions.end() || urlOf(*found) != url) {
            co_return;
        }
        const std::size_t index = static_cast<std::size_t>(found - subscriptions.begin());
        const std::vector<qint64> ownIds = nodeIdsOf(subscriptions[index]);
        const std::unordered_set<qint64> own(ownIds.begin(), ownIds.end());

        ListedNodes current = co_await listNodesAt();
        // The listed nodes are what the store holds unless it changed since: no second parse of a large list.
        std::vector<Node> listed
            = current.storedAt == m_cache->nodesRevision() ? std::move(current.nodes) : storedNodes();
        // The merge reads every link of the download and of the subscription's nodes: for a large library it
        // runs on a pool thread, with the list's preparation for the store.
        const QString updatedAt = formatIsoUtc(systemClock().nowUtc());
        std::function<Snapshot()> merging
            = [id, index, own, updatedAt, parsed = std::move(parsed), leftOut = std::move(leftOut),
                  stored = std::move(listed), subscriptions = std::move(subscriptions), base = base(),
                  keys = m_keys]() mutable {
                  return mergedRefresh(id, index, own, updatedAt, parsed, leftOut, std::move(stored),
                      std::move(subscriptions), base, keys);
              };
        auto refreshing = runOnThreadPool<Snapshot>(std::move(merging));
        Snapshot refreshed = co_await std::move(refreshing);
        m_keys = std::move(refreshed.keys);
        co_await store(std::move(refreshed.list), std::move(refreshed.subscriptions));
    }

    // A refreshed subscription's nodes merged into the stored list. Any thread.
    static Snapshot mergedRefresh(qint64 id, std::size_t index, const std::unordered_set<qint64> &own,
        const QString &updatedAt, const std::vector<ParsedNodeLink> &parsed, const LeftOutLinks &leftOut,
        std::vector<Node> stored, std::vector<Json> subscriptions, const Base &base = {},
        std::shared_ptr<const ConnectionKeys> knownKeys = nullptr)
    {
        Json &map = subscriptions[index];
        // A downloaded link that is a stored node's, as it is, takes that node's key: a refresh that serves the
        // links it served before parses none of them.
        ConnectionKeyFinder keys(std::move(knownKeys));
        QHash<QString, const Node *> byKey;
        std::vector<Node> members;
        for (const Node &node : stored) {
            if (own.count(node.id)) {
                byKey.insert(keys.keyOf(node), &node);
                members.push_back(node);
            }
        }
        const QSet<QString> unusable = rememberUnusableNodes(map, members, keys);

        std::unordered_set<qint64> others;
        for (std::size_t i = 0; i < subscriptions.size(); ++i) {
            if (i != index && idOf(subscriptions[i]) != id) {
                for (const qint64 other : nodeIdsOf(subscriptions[i])) {
                    others.insert(other);
                }
            }
        }

        // The user's own nodes stay whatever the download says; one the subscription listed as the user's
        // is dropped from its list only. The nodes of other subscriptions and the user's, most of a large
        // library, move over as they are; the subscription's own are copied, as `byKey` points at them.
        qint64 newId = nextId(stored);
        const NodeOwnership ownership(subscriptions);
        std::vector<Node> kept;
        kept.reserve(stored.size());
        for (Node &node : stored) {
            if (!own.count(node.id)) {
                kept.push_back(std::move(node));
            } else if (others.count(node.id) || ownership.isUsers(node.id)) {
                kept.push_back(node);
            }
        }
        // Only a downloaded link whose connection is none of the subscription's looks for a kept node with its
        // link: a refresh that serves the links it served before never needs the library indexed by link.
        std::optional<QHash<QString, std::size_t>> keptByLink;
        const auto keptWithLink = [&kept, &keptByLink](const QString &link) -> const Node * {
            if (!keptByLink) {
                keptByLink.emplace();
                keptByLink->reserve(qsizetype(kept.size()));
                for (std::size_t i = 0; i < kept.size(); ++i) {
                    keptByLink->insert(kept[i].link, i);
                }
            }
            const auto found = keptByLink->constFind(link);
            return found == keptByLink->constEnd() ? nullptr : &kept[*found];
        };

        QSet<QString> seenKeys;
        std::vector<Node> refreshed;
        std::vector<qint64> users;
        for (const ParsedNodeLink &link : parsed) {
            // The country is inferred only for a node that is new: a stored one keeps its own.
            Node candidate = newNode(link, newId, link.name, QString());
            const QString key = keys.keyOf(candidate);
            if (seenKeys.contains(key)) {
                continue;
            }
            seenKeys.insert(key);
            if (unusable.contains(key)) {
                continue;
            }
            const Node *existing = nullptr;
            if (const auto it = byKey.constFind(key); it != byKey.constEnd()) {
                existing = *it;
            } else {
                existing = keptWithLink(candidate.link);
            }
            if (!existing) {
                candidate.country = NodeCountryResolver::inferCountry(link.name, link.server);
                refreshed.push_back(std::move(candidate));
                ++newId;
                continue;
            }
            Node updated = *existing;
            if (ownership.isUsers(updated.id)) {
                // Recognised as one of the subscription's links, but named and written as the user left it.
                users.push_back(updated.id);
            } else {
                updated.name = link.name;
                updated.link = link.link;
            }
            takePayloadMetadata(updated, link);
            refreshed.push_back(std::move(updated));
        }

        // Only the refreshed nodes' places in the kept list are looked for.
        std::unordered_set<qint64> refreshedIds;
        refreshedIds.reserve(refreshed.size());
        for (const Node &node : refreshed) {
            refreshedIds.insert(node.id);
        }
        std::vector<Node> result = std::move(kept);
        std::unordered_map<qint64, std::size_t> position;
        position.reserve(refreshed.size());
        for (std::size_t i = 0; i < result.size(); ++i) {
            if (refreshedIds.count(result[i].id)) {
                position.emplace(result[i].id, i);
            }
        }
        Json listed = Json::array();
        for (const Node &node : refreshed) {
            listed.push_back(node.id);
            if (const auto at = position.find(node.id); at != position.end()) {
                result[at->second] = node;
            } else {
                position.emplace(node.id, result.size());
                result.push_back(node);
            }
        }
        map["node_ids"] = std::move(listed);
        map["updated_at"] = toJson(updatedAt);
        map["user_node_ids"] = idList(users);
        putLeftOut(map, leftOut);
        std::vector<const Node *> gone;
        gone.reserve(members.size());
        for (const Node &node : members) {
            gone.push_back(&node);
        }
        std::vector<const Node *> listedNodes;
        listedNodes.reserve(refreshed.size());
        for (const Node &node : refreshed) {
            listedNodes.push_back(&node);
        }
        std::shared_ptr<const ConnectionKeys> remembered = keys.remembered(gone, &listedNodes, result);
        Snapshot snapshot { preparedList(std::move(result), base), std::move(subscriptions), std::move(remembered) };
        std::vector<Node>().swap(stored);
        return snapshot;
    }

    QCoro::Task<> deleteSubscription(qint64 id)
    {
        auto self = shared_from_this();
        std::function<QCoro::Task<>()> change = [self, id] { return self->commitDeleteSubscription(id); };
        co_await queued<void>(std::move(change));
    }

    QCoro::Task<> commitDeleteSubscription(qint64 id)
    {
        auto self = shared_from_this();
        const std::vector<Json> subscriptions = m_cache->readSubscriptions();
        const NodeOwnership ownership(subscriptions);
        std::unordered_set<qint64> deletedIds;
        std::unordered_set<qint64> keptIds;
        std::vector<Json> remaining;
        for (const Json &map : subscriptions) {
            const bool removed = idOf(map) == id;
            for (const qint64 nodeId : nodeIdsOf(map)) {
                (removed ? deletedIds : keptIds).insert(nodeId);
            }
            if (!removed) {
                remaining.push_back(map);
            }
        }
        const std::vector<Node> nodes = co_await listNodes();
        std::vector<Node> kept;
        for (const Node &node : nodes) {
            if (!deletedIds.count(node.id) || keptIds.count(node.id) || ownership.listedAsUsers(node.id)) {
                kept.push_back(node);
            }
        }
        co_await writeSnapshot(std::move(kept), std::move(remaining));
    }

    QCoro::Task<> runChange(std::function<QCoro::Task<>()> change)
    {
        auto self = shared_from_this();
        co_await queued<void>(std::move(change));
    }

    std::shared_ptr<NodesCache> m_cache;
    struct Known {
        quint64 revision = 0;
        std::shared_ptr<const std::vector<Node>> nodes;
        SharedText text; // the stored text holding them one for one, when it does
        std::shared_ptr<const ItemSpans> spans; // where their items lie in `text`, when known
        Slices slices; // `text`'s, when known
    };
    std::optional<Known> m_known; // see knownNodes() and base()
    // The connection keys the last refresh or delete read (set on the event loop, read by the next one's merge).
    std::shared_ptr<const ConnectionKeys> m_keys;

private:
    static void throwIfLinkTaken(const std::vector<Node> &nodes, const QString &link, std::optional<qint64> except)
    {
        for (const Node &node : nodes) {
            if (node.link == link && node.id != except) {
                throw NodeLinkParseException(kDuplicateLink);
            }
        }
    }

    std::shared_ptr<MihomoBridge> m_bridge;
    std::shared_ptr<NodeCountryResolver> m_resolver;
    std::shared_ptr<NodeIPBrowserService> m_ipBrowser;
    SubscriptionDownloadClient m_direct;
    SubscriptionDownloadClient m_proxied;
    // N.B. one queue for the node list and the subscription list: both live in one store and several
    // changes write both.
    SerialQueue m_changes;
};

NodesService::NodesService(std::shared_ptr<NodesCache> cache, std::shared_ptr<MihomoBridge> bridge,
    std::shared_ptr<NodeCountryResolver> countryResolver, qint64 mixedPort,
    std::shared_ptr<NodeIPBrowserService> ipBrowser)
    : m_impl(std::make_shared<Impl>(
        std::move(cache), std::move(bridge), std::move(countryResolver), mixedPort, std::move(ipBrowser)))
{
    Box &box = m_impl->m_cache->box();
    QObject::connect(&box, &Box::compacted, &box, [impl = std::weak_ptr<Impl>(m_impl)](const QString &key) {
        if (const auto self = impl.lock(); self && key == QLatin1String("nodes")) {
            self->takeStoredText();
        }
    });
}

NodesService::~NodesService() = default;

void NodesService::dispose()
{
    m_impl->dispose();
}

QCoro::Task<std::vector<Node>> NodesService::listNodes()
{
    return m_impl->listNodes();
}

QCoro::Task<NodesService::ListedNodes> NodesService::listNodesAt()
{
    return m_impl->listNodesAt();
}

QCoro::Task<Node> NodesService::addNode(QString link, QString name)
{
    return m_impl->addNode(std::move(link), std::move(name));
}

QCoro::Task<std::vector<Node>> NodesService::importNodes(QString text, QString name)
{
    return m_impl->importNodes(std::move(text), std::move(name));
}

QCoro::Task<Node> NodesService::updateNode(qint64 id, QString link, QString name)
{
    return m_impl->updateNode(id, std::move(link), std::move(name));
}

QCoro::Task<> NodesService::deleteNodes(std::set<qint64> ids)
{
    return m_impl->deleteNodes(std::move(ids));
}

QCoro::Task<std::map<qint64, NodeTestResult>> NodesService::testNodes(std::vector<qint64> ids, PhaseProgress onProgress)
{
    return m_impl->testNodes(std::move(ids), std::move(onProgress));
}

QCoro::Task<NodeTestResult> NodesService::testNode(qint64 id)
{
    std::shared_ptr<Impl> impl = m_impl;
    std::vector<qint64> ids { id };
    PhaseProgress silent;
    const std::map<qint64, NodeTestResult> results = co_await impl->testNodes(std::move(ids), std::move(silent));
    const auto found = results.find(id);
    if (found == results.end()) {
        throw FormatError(u"Node not found"_s);
    }
    co_return found->second;
}

QCoro::Task<std::map<qint64, qint64>> NodesService::testPingNodes(std::vector<qint64> ids, Progress onProgress)
{
    std::shared_ptr<Impl> impl = m_impl;
    std::vector<Node> nodes = co_await impl->nodesForIds(std::move(ids));
    co_return co_await impl->testPing(std::move(nodes), std::move(onProgress));
}

QCoro::Task<std::map<qint64, qint64>> NodesService::testConnectionNodes(std::vector<qint64> ids, Progress onProgress)
{
    std::shared_ptr<Impl> impl = m_impl;
    std::vector<Node> nodes = co_await impl->nodesForIds(std::move(ids));
    QString url = defaultNodeProbeUrl();
    co_return co_await impl->testConnection(std::move(nodes), std::move(onProgress), std::move(url));
}

QCoro::Task<std::map<qint64, qint64>> NodesService::testGroupConnectionNodes(std::vector<qint64> ids, QString url)
{
    std::shared_ptr<Impl> impl = m_impl;
    std::vector<Node> nodes = co_await impl->nodesForIds(std::move(ids));
    Progress silent;
    co_return co_await impl->testConnection(std::move(nodes), std::move(silent), std::move(url));
}

QCoro::Task<std::optional<NodeIPBrowserResult>> NodesService::lookupIPInfo(Node node)
{
    return m_impl->lookupIPInfo(std::move(node));
}

QCoro::Task<QString> NodesService::resolveCountry(Node node)
{
    return m_impl->resolveCountry(std::move(node));
}

QCoro::Task<int> NodesService::addSubscription(qint64 autoUpdateIntervalSeconds, QString name, QString url)
{
    auto impl = m_impl;
    const SubscriptionUpdate update
        = co_await impl->addSubscription(autoUpdateIntervalSeconds, std::move(name), std::move(url));
    co_return update.nodeCount;
}

QCoro::Task<> NodesService::refreshSubscription(qint64 id)
{
    auto impl = m_impl;
    co_await impl->refreshSubscription(id);
}

QCoro::Task<SubscriptionUpdate> NodesService::addSubscriptionWithReport(
    qint64 autoUpdateIntervalSeconds, QString name, QString url)
{
    return m_impl->addSubscription(autoUpdateIntervalSeconds, std::move(name), std::move(url));
}

QCoro::Task<SubscriptionUpdate> NodesService::refreshSubscriptionWithReport(qint64 id)
{
    return m_impl->refreshSubscription(id);
}

QCoro::Task<> NodesService::deleteSubscription(qint64 id)
{
    return m_impl->deleteSubscription(id);
}

QCoro::Task<std::vector<Json>> NodesService::listSubscriptions()
{
    co_return m_impl->m_cache->readSubscriptions();
}

QCoro::Task<> NodesService::runChange(std::function<QCoro::Task<>()> change)
{
    return m_impl->runChange(std::move(change));
}

struct NodesService::PreparedWrite {
    Impl::PreparedList list;
};

std::function<std::shared_ptr<NodesService::PreparedWrite>(std::vector<Node> nodes)> NodesService::writePreparer()
    const
{
    return [base = m_impl->base()](std::vector<Node> nodes) {
        // Written as they are: the IP metadata is what the caller's list says.
        return std::make_shared<PreparedWrite>(PreparedWrite { Impl::preparedList(std::move(nodes), base, false) });
    };
}

QCoro::Task<> NodesService::storePrepared(std::shared_ptr<PreparedWrite> list)
{
    return m_impl->store(std::move(list->list));
}

} // namespace vesk
