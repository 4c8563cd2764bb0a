#pragma once

#include "client/core/async/clock.h"
#include "client/core/async/shared_future.h"
#include "client/core/state/provider.h"
#include "client/features/connect/outlet_geo/outlet_geo_point.h"
#include "client/features/policy/config/yaml_builder.h"
#include "client/shared/json.h"

#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QLatin1String>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QNetworkAccessManager;

namespace vesk {

// The four public services the exit location uses; any services with the same paths, queries and reply
// fields serve. Each is the service's base address (scheme and host, optionally a port).
struct OutletGeoServices {
    QUrl trace; // "/cdn-cgi/trace": key=value lines, among them ip=<caller>
    QUrl ipEcho; // "/?format=json": {"ip": <caller>}
    QUrl geolocation; // "/<address>" or "/": {"success", "ip", "city", "country_code", ...}
    QUrl dnsOverHttps; // "/resolve?name=&type=": {"Status", "Answer": [{"data"}]}
};

// Settings keys that override the service addresses, and the defaults.
inline constexpr QLatin1String kOutletTraceServiceSetting { "outlet_trace_service_url" };
inline constexpr QLatin1String kOutletIpEchoServiceSetting { "outlet_ip_echo_service_url" };
inline constexpr QLatin1String kOutletGeolocationServiceSetting { "outlet_geolocation_service_url" };
inline constexpr QLatin1String kOutletDnsResolverSetting { "outlet_dns_resolver_url" };
OutletGeoServices defaultOutletGeoServices();

// Addresses that can locate a machine on the public internet: not loopback, private, link-local,
// multicast, benchmarking or shared (carrier-grade NAT) space.
bool isPublicOutletAddress(const QHostAddress &address);

// A geolocation reply as a point for `ip`: none unless it is an object whose "success" is not false with
// numeric latitude (|x| ≤ 90) and longitude (|x| ≤ 180).
std::optional<OutletGeoPoint> outletPointFromReply(const Json &reply, const QString &ip);

// The member of a load-balancing group that carried the latest connection of `report` (the core's
// connections report): the first chain entry of each connection that maps to one of `memberIds`; the
// latest "start" wins, the earlier entry among equal times. None when no connection qualifies.
std::optional<QString> latestGroupConnectionLeaf(
    const Json &report, const std::map<QString, qint64> &proxyNodeIds, const std::set<qint64> &memberIds);

// Finds where traffic enters and leaves the proxy network: the position of a server, the public address
// and position of the current exit (through the core's listener routed like the user's traffic), and this
// machine's own public position. Successful lookups are kept 600 s, misses 300 s; concurrent lookups of
// one host (and of the source) share one request. Every operation gives none rather than failing, and
// nothing is logged. Event-loop thread only.
class OutletGeoService : public QObject {
    Q_OBJECT
public:
    using HostLookup = std::function<QCoro::Task<std::optional<QList<QHostAddress>>>(
        QString host, std::chrono::milliseconds timeout)>;

    OutletGeoService(OutletGeoServices services, Clock &clock, HostLookup systemLookup);
    ~OutletGeoService() override;

    QCoro::Task<std::optional<OutletGeoPoint>> resolve(QString host);
    // `login` is the per-run user and password the core's loopback listener demands.
    QCoro::Task<std::optional<OutletGeoPoint>> resolveEgress(int port, std::optional<ListenerCredentials> login = {});
    QCoro::Task<std::optional<OutletGeoPoint>> resolveSource(
        std::optional<int> port, bool tunActive, std::optional<ListenerCredentials> login = {});

    std::vector<OutletGeoPoint> recordEgress(const QString &identity, const OutletGeoPoint &point);
    std::vector<OutletGeoPoint> observedEgresses(const std::optional<QString> &identity) const;
    std::optional<QString> latestEgressIp(const std::optional<QString> &identity) const;

    // Closes the direct client; requests in progress finish, later ones give none.
    void dispose();

private:
    struct CacheEntry {
        QDateTime expires;
        std::optional<OutletGeoPoint> point;
    };
    using Lookup = SharedFuture<std::optional<OutletGeoPoint>>;

    std::optional<CacheEntry> cached(const QString &key) const;
    void store(const QString &key, const std::optional<OutletGeoPoint> &point);
    QCoro::Task<std::optional<OutletGeoPoint>> lookUpHost(QString key);
    QCoro::Task<std::optional<OutletGeoPoint>> lookUpSource(
        std::optional<int> port, std::optional<ListenerCredentials> login, quint64 generation);
    QCoro::Task<std::optional<QHostAddress>> resolveDomain(QString host);
    QCoro::Task<std::optional<OutletGeoPoint>> locate(
        QNetworkAccessManager *client, QString address, std::chrono::milliseconds limit);

    OutletGeoServices m_services;
    Clock &m_clock;
    HostLookup m_systemLookup;
    QNetworkAccessManager *m_direct;
    bool m_disposed = false;
    QHash<QString, CacheEntry> m_cache;
    QHash<QString, Lookup> m_inFlight;
    struct Observed {
        std::vector<OutletGeoPoint> points; // in order of first observation
        QString latest;
    };
    QHash<QString, Observed> m_observed;
    std::optional<QString> m_sourceSignature;
    quint64 m_sourceGeneration = 0;
};

extern const Provider<OutletGeoService> outletGeoServiceProvider;

} // namespace vesk
