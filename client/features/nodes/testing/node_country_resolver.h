#pragma once

#include "client/core/async/shared_future.h"
#include "client/core/state/provider.h"

#include <QHash>
#include <QHostAddress>
#include <QLatin1String>
#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace vesk {

// The two public services that map an IP address to a country. Each address is appended to the
// service's address: the first answers {"country": code}; the second is asked with
// "?fields=success,country_code" and answers {"success", "country_code"}.
struct CountryLookupServices {
    QString countryServiceUrl;
    QString geolocationServiceUrl;
};

// Settings keys of the two service addresses, and their defaults.
inline constexpr QLatin1String kCountryServiceUrlSetting { "country_lookup_service_url" };
inline constexpr QLatin1String kGeolocationServiceUrlSetting { "ip_geolocation_service_url" };
CountryLookupServices defaultCountryLookupServices();

// Finds a node's country: an upper-case ISO 3166-1 two-letter code, or empty text when none is known.
// Inference reads keywords of the node's name and server and the server's top-level domain, without
// network access; resolution falls back to DNS and the two lookup services. Found codes are cached for
// the resolver's life; concurrent resolutions of one server share one lookup. Event-loop thread only.
class NodeCountryResolver : public QObject {
    Q_OBJECT
public:
    // Resolves a host name to its addresses in the system's order; none on failure or time-out.
    using HostLookup = std::function<QCoro::Task<std::optional<QList<QHostAddress>>>(
        QString host, std::chrono::milliseconds timeout)>;

    // The limit of each step (the DNS answer, each service's request).
    static constexpr std::chrono::milliseconds kStepTimeout { 4000 };

    explicit NodeCountryResolver(CountryLookupServices services, HostLookup hostLookup = systemHostLookup(),
        std::chrono::milliseconds stepTimeout = kStepTimeout);
    ~NodeCountryResolver() override;

    static QString inferCountry(const QString &name, const QString &server);

    // Never fails: no match, no DNS answer, private addresses only, service errors and time-outs all
    // give empty text.
    QCoro::Task<QString> resolve(QString name, QString server);

    // Closes the HTTP client at once; running lookups answer empty text, later ones make no request.
    void dispose();

    // Trimmed and upper-cased; kept only when it is two letters A-Z.
    static QString normalizeCountryCode(const std::optional<QString> &code);
    static bool isPrivate(const QHostAddress &address);

    // The system's DNS (all address families).
    static HostLookup systemHostLookup();

private:
    struct Lookup {
        SharedFuture<> done;
        std::shared_ptr<QString> code;
    };

    QCoro::Task<> lookUp(QString key, QString server, std::shared_ptr<QString> result);
    QCoro::Task<QString> resolveServer(QString host);
    QCoro::Task<std::optional<QString>> lookupCountryCode(QString address);

    CountryLookupServices m_services;
    HostLookup m_hostLookup;
    std::chrono::milliseconds m_stepTimeout;
    QNetworkAccessManager *m_manager;
    QHash<QString, QString> m_cache;
    QHash<QString, Lookup> m_inFlight;
    bool m_disposed = false;
};

// The one resolver of the scope, with the service addresses from the settings (defaults when unset).
extern const Provider<NodeCountryResolver> nodeCountryResolverProvider;

} // namespace vesk
