/*
 * Finds the map position of a server, of this machine and of the exit behind a local proxy port,
 * by asking HTTP services and checking their replies. Server and source lookups share one cache
 * and one table of running lookups, so callers that ask at the same time wait for the same
 * request; exit lookups use the cache but not the table. The work is done in coroutines that can
 * outlive the service, so they hold a QPointer and test it after a wait before touching members.
 * Exits seen per identity are recorded separately, without a lifetime.
 */
#include "client/features/connect/outlet_geo/outlet_geo_service.h"

#include "client/core/net/http_get.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/errors/app_exception.h"
#include "client/features/nodes/testing/node_country_resolver.h"
#include "client/shared/json_text.h"
#include "client/shared/iso_time.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QPointer>
#include <QRegularExpression>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {

namespace {

constexpr auto kHitLifetime = 600s;
// Failures are remembered for half as long as hits, so a dead service is not asked on each call
// yet gets another chance after five minutes.
constexpr auto kMissLifetime = 300s;
// Shares the cache and the running-lookup table with host keys; the "@" keeps it apart from
// ordinary host names and addresses.
const QString kSourceKey = u"@source"_s;
constexpr const char *kPointFields = "success,city,country_code,region_code,latitude,longitude";
// Asks for "ip" as well, because the source request names no address and the reply has to supply
// it.
constexpr const char *kSourceFields = "success,ip,city,country_code,region_code,latitude,longitude";
// A geolocation or IP-echo answer is well below a kilobyte; anything near this is not one.
constexpr qint64 kAnswerLimit = 1024 * 1024;

// One GET limited as a whole to `limit`; the body only when a reply with a status arrived.
QCoro::Task<std::optional<QByteArray>> fetch(
    QNetworkAccessManager *client, QNetworkRequest request, std::chrono::milliseconds limit)
{
    const HttpResult result
        = co_await httpGet(client, std::move(request), { limit, limit, limit, limit }, kAnswerLimit);
    // Error pages and redirects that end here with a 3xx status count as no answer, so their
    // bodies are not parsed.
    if (!result.status || *result.status < 200 || *result.status >= 300) {
        co_return std::nullopt;
    }
    co_return result.body;
}

Json readJson(const QByteArray &body)
{
    try {
        return parseBoundedJson(std::string_view(body.constData(), std::size_t(body.size())));
    } catch (const std::exception &) {
        // A null value is not an object, so the is_object() checks of the callers handle
        // unreadable text and unexpected JSON alike.
        return Json();
    }
}

QString textField(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return {};
    }
    return fromUtf8(found->get<std::string>());
}

// Accepts literal addresses and does no name lookup, so a host name gives nullopt. The callers use
// this to tell the two apart.
std::optional<QHostAddress> parseAddress(const QString &text)
{
    QHostAddress address;
    if (text.trimmed().isEmpty() || !address.setAddress(text.trimmed())) {
        return std::nullopt;
    }
    return address;
}

QUrl serviceUrl(const QUrl &base, const QString &path)
{
    QUrl url = base;
    QString prefix = url.path();
    while (prefix.endsWith(u'/')) {
        prefix.chop(1);
    }
    url.setPath(prefix + path);
    return url;
}

// A client that sends everything through the core's HTTP listener on loopback.
std::unique_ptr<QNetworkAccessManager> proxyClient(int port, const std::optional<ListenerCredentials> &login)
{
    auto client = std::make_unique<QNetworkAccessManager>();
    client->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, quint16(port),
        login ? login->username : QString(), login ? login->password : QString()));
    return client;
}

// Must hold before proxyClient narrows the port to 16 bits, where 70000 would silently turn into
// 4464.
bool validPort(int port)
{
    return port >= 1 && port <= 65535;
}

} // namespace

OutletGeoServices defaultOutletGeoServices()
{
    return { QUrl(u"https://www.cloudflare.com"_s), QUrl(u"https://api64.ipify.org"_s), QUrl(u"https://ipwho.is"_s),
        QUrl(u"https://dns.google"_s) };
}

bool isPublicOutletAddress(const QHostAddress &address)
{
    if (address.isNull() || address.isLoopback()) {
        return false;
    }
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = address.toIPv4Address();
        const quint32 first = v4 >> 24;
        if (first == 0 || first == 10 || first == 127 || first >= 224) {
            return false;
        }
        const std::pair<const char *, int> blocks[] = { { "169.254.0.0", 16 }, { "172.16.0.0", 12 },
            { "192.168.0.0", 16 }, { "198.18.0.0", 15 }, { "100.64.0.0", 10 } };
        for (const auto &[network, prefix] : blocks) {
            if (address.isInSubnet(QHostAddress(QString::fromLatin1(network)), prefix)) {
                return false;
            }
        }
        return true;
    }
    const QString text = address.toString().toLower();
    if (text == u"::"_s) {
        return false;
    }
    // The first group of fe80::/10 runs from fe80 to febf, which takes the four prefixes fe8 to
    // feb; fc and fd cover fc00::/7.
    for (const QString &prefix : { u"fc"_s, u"fd"_s, u"fe8"_s, u"fe9"_s, u"fea"_s, u"feb"_s }) {
        if (text.startsWith(prefix)) {
            return false;
        }
    }
    return true;
}

std::optional<OutletGeoPoint> outletPointFromReply(const Json &reply, const QString &ip)
{
    // A reply without "success" is accepted, and just an explicit false rejects it, so a service
    // that omits the field still works.
    if (!reply.is_object() || reply.value("success", Json(true)) == Json(false)) {
        return std::nullopt;
    }
    const auto latitude = reply.find("latitude");
    const auto longitude = reply.find("longitude");
    if (latitude == reply.end() || longitude == reply.end() || !latitude->is_number() || !longitude->is_number()) {
        return std::nullopt;
    }
    const double lat = latitude->get<double>();
    const double lon = longitude->get<double>();
    // Coordinates outside the globe reject the whole reply, since a point without a usable
    // position cannot be drawn. Missing city or codes are tolerated and stay empty.
    if (!std::isfinite(lat) || !std::isfinite(lon) || std::abs(lat) > 90 || std::abs(lon) > 180) {
        return std::nullopt;
    }
    return OutletGeoPoint { ip, textField(reply, "city"), lat, lon, textField(reply, "country_code"),
        textField(reply, "region_code") };
}

// Picks, among the connections of the report, the most recently started one that runs through a
// group member, and returns that member's proxy name. Within a connection the first name in
// "chains" that maps to a member id counts: with "a" mapped to 7 and members {7}, the chain ["a",
// "g"] gives "a". Connections without such a name are passed over.
std::optional<QString> latestGroupConnectionLeaf(
    const Json &report, const std::map<QString, qint64> &proxyNodeIds, const std::set<qint64> &memberIds)
{
    if (!report.is_object()) {
        return std::nullopt;
    }
    const auto connections = report.find("connections");
    if (connections == report.end() || !connections->is_array()) {
        return std::nullopt;
    }
    std::optional<QString> best;
    QDateTime bestStart;
    for (const Json &connection : *connections) {
        if (!connection.is_object()) {
            continue;
        }
        const auto chains = connection.find("chains");
        if (chains == connection.end() || !chains->is_array()) {
            continue;
        }
        std::optional<QString> leaf;
        for (const Json &entry : *chains) {
            if (!entry.is_string()) {
                continue;
            }
            const QString name = fromUtf8(entry.get<std::string>());
            const auto id = proxyNodeIds.find(name);
            if (id != proxyNodeIds.end() && memberIds.contains(id->second)) {
                leaf = name;
                break;
            }
        }
        if (!leaf) {
            continue;
        }
        // A missing or unreadable start time counts as the epoch, so such a connection loses to
        // one with a real time but can still win when nothing better exists.
        QDateTime start = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        const QString startText = textField(connection, "start");
        if (const std::optional<QDateTime> parsed = parseIsoTime(startText)) {
            start = *parsed;
        }
        // The strict comparison keeps the earlier entry of the report when two connections started
        // at the same moment.
        if (!best || start > bestStart) {
            best = leaf;
            bestStart = start;
        }
    }
    return best;
}

OutletGeoService::OutletGeoService(OutletGeoServices services, Clock &clock, HostLookup systemLookup)
    : m_services(std::move(services))
    , m_clock(clock)
    , m_systemLookup(std::move(systemLookup))
    , m_direct(new QNetworkAccessManager(this))
{
    // Locating servers and this machine must never go through any proxy, the system's included.
    m_direct->setProxy(QNetworkProxy::NoProxy);
}

OutletGeoService::~OutletGeoService() = default;

// Sets a flag that lookups test before they start further steps; a request already under way is
// not cancelled here.
void OutletGeoService::dispose()
{
    m_disposed = true;
}

// The two levels of optional differ: no entry means the key must be looked up, while an entry with
// an empty point is a remembered failure. An entry counts as expired from the exact moment of its
// expiry time.
std::optional<OutletGeoService::CacheEntry> OutletGeoService::cached(const QString &key) const
{
    const auto it = m_cache.constFind(key);
    if (it == m_cache.constEnd() || it->expires <= m_clock.nowUtc()) {
        return std::nullopt;
    }
    return *it;
}

void OutletGeoService::store(const QString &key, const std::optional<OutletGeoPoint> &point)
{
    const auto lifetime = point ? kHitLifetime : kMissLifetime;
    m_cache.insert(key, { m_clock.nowUtc().addSecs(lifetime.count()), point });
}

// Order matters here: the cache first, then a running lookup for the same key, and a new one last.
// Trimming and lower-casing let " Example.COM" and "example.com" share the answer.
QCoro::Task<std::optional<OutletGeoPoint>> OutletGeoService::resolve(QString host)
{
    const QString key = host.trimmed().toLower();
    if (key.isEmpty()) {
        co_return std::nullopt;
    }
    if (const auto entry = cached(key)) {
        co_return entry->point;
    }
    Lookup lookup = m_inFlight.value(key);
    if (!lookup.isValid()) {
        lookup = Lookup(lookUpHost(key));
        // A QCoro task starts running at once and may finish before it is returned, as for a
        // private literal address. lookUpHost has then already removed its key, and inserting the
        // finished lookup afterwards would leave it in the table, to be served long after the
        // cache entry expired.
        if (!lookup.isDone()) {
            m_inFlight.insert(key, lookup);
        }
    }
    co_return co_await lookup.wait();
}

QCoro::Task<std::optional<OutletGeoPoint>> OutletGeoService::lookUpHost(QString key)
{
    QPointer<OutletGeoService> self(this);
    std::optional<OutletGeoPoint> point;
    std::optional<QHostAddress> address = parseAddress(key);
    // A literal address skips DNS and goes straight to the public-range check.
    if (!address && !m_disposed) {
        address = co_await resolveDomain(key);
    }
    if (self && !m_disposed && address && isPublicOutletAddress(*address)) {
        point = co_await locate(m_direct, address->toString(), 5s);
    }
    // Failures are stored too, including a private address, so asking again within five minutes
    // costs no request. If the service is gone, the point is still returned to the waiting caller.
    if (self) {
        m_inFlight.remove(key);
        store(key, point);
    }
    co_return point;
}

// Tries DNS over HTTPS for A and then AAAA records, and the system lookup last. The first public
// address ends the search, so IPv4 is preferred. Each of the three steps has a limit of 4 s, which
// makes about 12 s in the worst case.
QCoro::Task<std::optional<QHostAddress>> OutletGeoService::resolveDomain(QString host)
{
    QPointer<OutletGeoService> self(this);
    for (const char *type : { "A", "AAAA" }) {
        if (!self || m_disposed) {
            co_return std::nullopt;
        }
        QUrl url = serviceUrl(m_services.dnsOverHttps, u"/resolve"_s);
        QUrlQuery query;
        query.addQueryItem(u"name"_s, host);
        query.addQueryItem(u"type"_s, QString::fromLatin1(type));
        url.setQuery(query);
        QNetworkRequest request(url);
        request.setRawHeader("accept", "application/dns-json");
        const std::optional<QByteArray> body = co_await fetch(m_direct, request, 4s);
        if (!self || !body) {
            // Also taken when the service was destroyed during the wait: the check at the top of
            // the next pass, or the one after the loop, then ends the coroutine before a member is
            // read.
            continue;
        }
        const Json reply = readJson(*body);
        // DNS status 0 means no error; a reply without the field reads as -1 and is skipped.
        if (!reply.is_object() || reply.value("Status", Json(-1)) != Json(0)) {
            continue;
        }
        const auto answers = reply.find("Answer");
        if (answers == reply.end() || !answers->is_array()) {
            continue;
        }
        for (const Json &answer : *answers) {
            if (!answer.is_object()) {
                continue;
            }
            // Answers may include CNAME records, whose data is a host name; that does not parse as
            // an address, and the loop moves on.
            const std::optional<QHostAddress> address = parseAddress(textField(answer, "data"));
            if (address && isPublicOutletAddress(*address)) {
                co_return address;
            }
        }
    }
    if (!self || m_disposed) {
        co_return std::nullopt;
    }
    const std::optional<QList<QHostAddress>> addresses = co_await m_systemLookup(host, 4s);
    if (!addresses) {
        co_return std::nullopt;
    }
    for (const QHostAddress &address : *addresses) {
        if (isPublicOutletAddress(address)) {
            co_return address;
        }
    }
    co_return std::nullopt;
}

// Reads members before its wait and none after it, so it needs no QPointer of its own. The caller
// must keep `client` alive until the result arrives.
QCoro::Task<std::optional<OutletGeoPoint>> OutletGeoService::locate(
    QNetworkAccessManager *client, QString address, std::chrono::milliseconds limit)
{
    QUrl url = serviceUrl(m_services.geolocation, u"/"_s + address);
    url.setQuery(u"fields="_s + QString::fromLatin1(kPointFields));
    QNetworkRequest request(url);
    request.setRawHeader("accept", "application/json");
    const std::optional<QByteArray> body = co_await fetch(client, request, limit);
    if (!body) {
        co_return std::nullopt;
    }
    co_return outletPointFromReply(readJson(*body), address);
}

// Learns the exit address by asking through the proxy what address the request came from, then
// locates that address through the same proxy. The three requests have 8 s each, so a call can
// take about 24 s.
QCoro::Task<std::optional<OutletGeoPoint>> OutletGeoService::resolveEgress(
    int port, std::optional<ListenerCredentials> login)
{
    if (!validPort(port) || m_disposed) {
        co_return std::nullopt;
    }
    QPointer<OutletGeoService> self(this);
    // N.B. the proxy client is closed when this operation ends, whatever the outcome.
    const std::unique_ptr<QNetworkAccessManager> client = proxyClient(port, login);

    std::optional<QHostAddress> exit;
    {
        QUrl url = serviceUrl(m_services.trace, u"/cdn-cgi/trace"_s);
        // The changing number makes the URL differ from call to call, which together with no-store
        // keeps a cached answer from reporting an earlier exit.
        url.setQuery(u"vesk_map="_s + QString::number(m_clock.nowUtc().toMSecsSinceEpoch() * 1000));
        QNetworkRequest request(url);
        request.setRawHeader("cache-control", "no-store");
        const std::optional<QByteArray> body = co_await fetch(client.get(), request, 8s);
        if (!self) {
            co_return std::nullopt;
        }
        if (body) {
            static const QRegularExpression line(u"^ip=(.+)$"_s, QRegularExpression::MultilineOption);
            const QRegularExpressionMatch match = line.match(QString::fromUtf8(*body));
            if (match.hasMatch()) {
                exit = parseAddress(match.captured(1).trimmed());
            }
        }
    }
    // The echo service is asked when the trace gave no address or one outside the public ranges;
    // if it does no better, the exit stays unknown.
    if (!exit || !isPublicOutletAddress(*exit)) {
        QUrl url = serviceUrl(m_services.ipEcho, u"/"_s);
        url.setQuery(u"format=json"_s);
        const std::optional<QByteArray> body = co_await fetch(client.get(), QNetworkRequest(url), 8s);
        if (!self || !body) {
            co_return std::nullopt;
        }
        const Json reply = readJson(*body);
        if (!reply.is_object()) {
            co_return std::nullopt;
        }
        exit = parseAddress(textField(reply, "ip"));
        if (!exit || !isPublicOutletAddress(*exit)) {
            co_return std::nullopt;
        }
    }
    const QString address = exit->toString();
    // A remembered failure is ignored on purpose of the second test: it may come from resolve()
    // over the direct client, while this request takes another route.
    if (const auto entry = cached(address); entry && entry->point) {
        co_return entry->point;
    }
    const std::optional<OutletGeoPoint> point = co_await locate(client.get(), address, 8s);
    // Stores hits alone. A failure through the proxy would otherwise be handed to resolve() as the
    // answer for the same address.
    if (self && point) {
        m_cache.insert(address, { m_clock.nowUtc().addSecs(kHitLifetime.count()), point });
    }
    co_return point;
}

QCoro::Task<std::optional<OutletGeoPoint>> OutletGeoService::resolveSource(
    std::optional<int> port, bool tunActive, std::optional<ListenerCredentials> login)
{
    const QString signature
        = (tunActive ? u"true"_s : u"false"_s) + u':' + (port ? QString::number(*port) : u"null"_s);
    // Runs before the checks below, so even a switch to an unusable state drops the old answer:
    // going from "false:null" to "true:null" and back forces a new lookup. The raised generation
    // disowns a lookup that is still running.
    if (m_sourceSignature != signature) {
        m_sourceSignature = signature;
        ++m_sourceGeneration;
        m_cache.remove(kSourceKey);
        m_inFlight.remove(kSourceKey);
    }
    // With TUN active a port is required, so the direct client is used for the source just while
    // TUN is off.
    if ((tunActive && !port) || (port && !validPort(*port)) || m_disposed) {
        co_return std::nullopt;
    }
    if (const auto entry = cached(kSourceKey)) {
        co_return entry->point;
    }
    Lookup lookup = m_inFlight.value(kSourceKey);
    if (!lookup.isValid()) {
        lookup = Lookup(lookUpSource(port, std::move(login), m_sourceGeneration));
        // As in resolve(), a lookup that has already finished must not enter the table.
        if (!lookup.isDone()) {
            m_inFlight.insert(kSourceKey, lookup);
        }
    }
    co_return co_await lookup.wait();
}

QCoro::Task<std::optional<OutletGeoPoint>> OutletGeoService::lookUpSource(
    std::optional<int> port, std::optional<ListenerCredentials> login, quint64 generation)
{
    QPointer<OutletGeoService> self(this);
    // The proxy client lives in the coroutine's frame and so outlasts the request; without a port,
    // the shared direct client is borrowed.
    std::unique_ptr<QNetworkAccessManager> proxied = port ? proxyClient(*port, login) : nullptr;
    QNetworkAccessManager *client = proxied ? proxied.get() : m_direct;

    QUrl url = serviceUrl(m_services.geolocation, u"/"_s);
    url.setQuery(u"fields="_s + QString::fromLatin1(kSourceFields));
    QNetworkRequest request(url);
    request.setRawHeader("accept", "application/json");
    const std::optional<QByteArray> body = co_await fetch(client, request, 5s);
    std::optional<OutletGeoPoint> point;
    if (body) {
        const Json reply = readJson(*body);
        if (reply.is_object()) {
            // One reply carries both the address and its position. The address is parsed and
            // written back, which gives the point a uniform text form.
            const std::optional<QHostAddress> address = parseAddress(textField(reply, "ip"));
            if (address && isPublicOutletAddress(*address)) {
                point = outletPointFromReply(reply, address->toString());
            }
        }
    }
    // After a change of signature the table entry may belong to a newer lookup, so an outdated one
    // must neither remove it nor store its own point. Its waiting callers get no result.
    if (!self || generation != m_sourceGeneration) {
        co_return std::nullopt;
    }
    m_inFlight.remove(kSourceKey);
    store(kSourceKey, point);
    co_return point;
}

// Keeps one point per address in order of first sight and refreshes a known one in place.
// Recording A, B and A again leaves the points A, B with A as the latest, so the latest is not
// necessarily the last in the list.
std::vector<OutletGeoPoint> OutletGeoService::recordEgress(const QString &identity, const OutletGeoPoint &point)
{
    Observed &observed = m_observed[identity];
    const auto known = std::find_if(observed.points.begin(), observed.points.end(),
        [&point](const OutletGeoPoint &p) { return p.ip == point.ip; });
    if (known == observed.points.end()) {
        observed.points.push_back(point);
    } else {
        *known = point;
    }
    observed.latest = point.ip;
    return observed.points;
}

std::vector<OutletGeoPoint> OutletGeoService::observedEgresses(const std::optional<QString> &identity) const
{
    if (!identity) {
        return {};
    }
    // An unknown identity yields a default entry, hence an empty list.
    return m_observed.value(*identity).points;
}

std::optional<QString> OutletGeoService::latestEgressIp(const std::optional<QString> &identity) const
{
    // The contains() test reports an unknown identity as nullopt instead of passing on the
    // `latest` of a default entry.
    if (!identity || !m_observed.contains(*identity)) {
        return std::nullopt;
    }
    return m_observed.value(*identity).latest;
}

const Provider<OutletGeoService> outletGeoServiceProvider { "outletGeoService", [](ProviderContainer &container) {
    std::shared_ptr<AppStorage> settings = container.read(appStorageProvider);
    OutletGeoServices services = defaultOutletGeoServices();
    // Falls back to the default when the setting is absent or blank. The four addresses are read
    // while the service is being built and handed to its constructor.
    const auto setting = [&settings](QLatin1String key, const QUrl &fallback) {
        try {
            const std::optional<QString> value = settings->get<QString>(QString(key));
            return value && !value->trimmed().isEmpty() ? QUrl(value->trimmed()) : fallback;
        } catch (const AppException &) {
            return fallback; // a value of another type counts as unset
        }
    };
    services.trace = setting(kOutletTraceServiceSetting, services.trace);
    services.ipEcho = setting(kOutletIpEchoServiceSetting, services.ipEcho);
    services.geolocation = setting(kOutletGeolocationServiceSetting, services.geolocation);
    services.dnsOverHttps = setting(kOutletDnsResolverSetting, services.dnsOverHttps);
    return std::make_shared<OutletGeoService>(
        std::move(services), systemClock(), NodeCountryResolver::systemHostLookup());
} };

} // namespace vesk
