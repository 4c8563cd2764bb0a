/*
 * Finds the two-letter country code of a node. resolve() first guesses from the node's name and
 * server text, then asks the cache, and last runs a network lookup: host name to public address,
 * address to country through one web service, with a second as fallback. Callers asking for the
 * same server at the same time share one lookup through m_inFlight. Failures end as an empty
 * string and are not cached. Coroutines that suspend hold a QPointer to the resolver where they
 * touch its members afterwards, because it may be destroyed meanwhile.
 */
#include "client/features/nodes/testing/node_country_resolver.h"

#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/features/nodes/testing/probe_http.h"
#include "client/shared/json.h"
#include "client/shared/json_text.h"

#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QUrlQuery>

#include <QCoro/QCoroSignal>

#include <algorithm>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

namespace {

// A country lookup's answer is a few hundred bytes; anything near this is not one.
constexpr qint64 kAnswerLimit = 1024 * 1024;

// Keywords must be written in lower case, because they are compared with lowered text.
struct CountryKeywords {
    const char *code;
    std::vector<QString> keywords;
};

// Rows are tried top to bottom, keywords left to right: the first match wins.
const std::vector<CountryKeywords> &keywordTable()
{
    // Row order decides when several countries match: a name with both "cn" and "hk" as separate
    // words yields CN, because that row comes first.
    static const std::vector<CountryKeywords> table {
        { "CN", { u"cn"_s, u"china"_s, u"mainland"_s, u"中国"_s, u"大陆"_s } },
        { "HK", { u"hk"_s, u"hongkong"_s, u"hong-kong"_s, u"香港"_s } },
        { "JP", { u"jp"_s, u"japan"_s, u"tokyo"_s, u"日本"_s } },
        { "SG", { u"sg"_s, u"singapore"_s, u"新加坡"_s } },
        { "US", { u"us"_s, u"usa"_s, u"america"_s, u"美国"_s } },
        { "DE", { u"de"_s, u"germany"_s, u"德国"_s } },
        { "GB", { u"gb"_s, u"uk"_s, u"london"_s, u"英国"_s } },
        { "KR", { u"kr"_s, u"korea"_s, u"韩国"_s } },
        { "TW", { u"tw"_s, u"taiwan"_s, u"台湾"_s } },
        { "CA", { u"ca"_s, u"canada"_s, u"加拿大"_s } },
        { "AU", { u"au"_s, u"australia"_s, u"澳大利亚"_s } },
        { "IN", { u"in"_s, u"india"_s, u"印度"_s } },
        { "NL", { u"nl"_s, u"netherlands"_s, u"holland"_s, u"荷兰"_s } },
        { "FR", { u"fr"_s, u"france"_s, u"法国"_s } },
        { "RU", { u"ru"_s, u"russia"_s, u"俄罗斯"_s } },
        { "TH", { u"th"_s, u"thailand"_s, u"泰国"_s } },
        { "VN", { u"vn"_s, u"vietnam"_s, u"越南"_s } },
        { "MY", { u"my"_s, u"malaysia"_s, u"马来西亚"_s } },
        { "ID", { u"id"_s, u"indonesia"_s, u"印尼"_s } },
        { "PH", { u"ph"_s, u"philippines"_s, u"菲律宾"_s } },
        { "BR", { u"br"_s, u"brazil"_s, u"巴西"_s } },
        { "TR", { u"tr"_s, u"turkey"_s, u"土耳其"_s } },
    };
    return table;
}

// Knows only a to z, so the text must be lowered beforehand. Digits are no letters here, which
// lets "us1" count as the word "us".
bool isAsciiLetter(QChar c)
{
    return c >= QLatin1Char('a') && c <= QLatin1Char('z');
}

// Tells Latin keywords, which need word boundaries, from Chinese ones, which are written without
// spaces and match anywhere in the text.
bool isWordKeyword(const QString &keyword)
{
    return std::all_of(keyword.cbegin(), keyword.cend(), [](QChar c) {
        return isAsciiLetter(c) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-');
    });
}

// A word keyword counts only with no letter a-z right before or after it.
bool containsKeyword(const QString &text, const QString &keyword)
{
    if (!isWordKeyword(keyword)) {
        return text.contains(keyword);
    }
    qsizetype from = 0;
    while (true) {
        // A hit inside a longer word does not end the search. Looking for "us" in "russia us1",
        // the hit at 1 has letters on both sides, so the search goes on from 2; the hit at 7 has a
        // space before and a digit after, and counts.
        const qsizetype at = text.indexOf(keyword, from);
        if (at < 0) {
            return false;
        }
        const qsizetype after = at + keyword.size();
        const bool openBefore = at == 0 || !isAsciiLetter(text.at(at - 1));
        const bool openAfter = after >= text.size() || !isAsciiLetter(text.at(after));
        if (openBefore && openAfter) {
            return true;
        }
        from = at + 1;
    }
}

// Without any HTTP status, as after a failed connection, this is false.
bool isSuccess(const node_testing_detail::HttpResult &result)
{
    return result.status && *result.status >= 200 && *result.status < 300;
}

Json parseJson(const QByteArray &body)
{
    // Answers come through the node under test, which may send anything.
    return tryParseJsonText(std::string_view(body.constData(), std::size_t(body.size()))).value_or(Json(Json::value_t::discarded));
}

// A text form of a JSON value for a code field: none for null.
std::optional<QString> textOf(const Json &object, const char *key)
{
    // A missing key and a null are treated alike. Other types become text too, and
    // normalizeCountryCode() later drops what is not a two-letter code.
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    return jsonText(*found);
}

// Turns the callback of QHostInfo into a signal that a coroutine can await, and remembers the
// answer so that one delivered before the wait begins is not missed.
class HostLookupReceiver : public QObject {
    Q_OBJECT
public:
    void deliver(const QHostInfo &info)
    {
        // Stored before the signal goes out, since the waiting coroutine reads both fields once it
        // resumes.
        m_info = info;
        m_received = true;
        Q_EMIT received();
    }
    bool hasReceived() const { return m_received; }
    const QHostInfo &info() const { return m_info; }

Q_SIGNALS:
    void received();

private:
    QHostInfo m_info;
    bool m_received = false;
};

QCoro::Task<std::optional<QList<QHostAddress>>> lookUpHostInSystem(QString host, std::chrono::milliseconds timeout)
{
    // Lives in the coroutine frame and is the context object of the lookup, so it must stay until
    // the answer is in or the lookup is aborted.
    HostLookupReceiver receiver;
    const int id
        = QHostInfo::lookupHost(host, &receiver, [&receiver](const QHostInfo &info) { receiver.deliver(info); });
    if (!receiver.hasReceived()) {
        const auto done = co_await qCoro(&receiver, &HostLookupReceiver::received, timeout);
        // The wait may time out although the answer has just come in; the flag decides, so such an
        // answer is still used.
        if (!done && !receiver.hasReceived()) {
            QHostInfo::abortHostLookup(id);
            co_return std::nullopt;
        }
    }
    if (receiver.info().error() != QHostInfo::NoError) {
        co_return std::nullopt;
    }
    QList<QHostAddress> addresses = receiver.info().addresses();
    co_return addresses;
}

} // namespace

// The address is appended directly to these strings, so each has to end where the address begins.
CountryLookupServices defaultCountryLookupServices()
{
    return { u"https://api.country.is/"_s, u"http://ip-api.com/json/"_s };
}

NodeCountryResolver::HostLookup NodeCountryResolver::systemHostLookup()
{
    return &lookUpHostInSystem;
}

NodeCountryResolver::NodeCountryResolver(
    CountryLookupServices services, HostLookup hostLookup, std::chrono::milliseconds stepTimeout)
    : m_services(std::move(services))
    , m_hostLookup(std::move(hostLookup))
    , m_stepTimeout(stepTimeout)
    , m_manager(new QNetworkAccessManager(this))
{ }

NodeCountryResolver::~NodeCountryResolver()
{
    // Waiting lookups resume through queued calls on their replies (children of the manager): the
    // manager goes later so that they still do, and answer empty text.
    dispose();
    // Detached first, since the QObject destructor would otherwise delete the manager at once
    // together with its replies.
    m_manager->setParent(nullptr);
    m_manager->deleteLater();
}

void NodeCountryResolver::dispose()
{
    // Set before the replies are aborted, so that a lookup resumed by the abort sees the flag and
    // does not go on to the fallback service.
    m_disposed = true;
    node_testing_detail::abortAllReplies(m_manager);
}

QString NodeCountryResolver::inferCountry(const QString &name, const QString &server)
{
    // The space keeps the name's last letter from touching the server's first: "Node" and
    // "us.example" joined directly would give "nodeus.example", where "us" no longer stands as a
    // word.
    const QString text = (name + u" "_s + server).toLower();
    for (const CountryKeywords &row : keywordTable()) {
        for (const QString &keyword : row.keywords) {
            if (containsKeyword(text, keyword)) {
                return QString::fromLatin1(row.code);
            }
        }
    }
    const QString lastLabel = server.toLower().section(QLatin1Char('.'), -1);
    for (const CountryKeywords &row : keywordTable()) {
        if (std::find(row.keywords.cbegin(), row.keywords.cend(), lastLabel) != row.keywords.cend()) {
            return QString::fromLatin1(row.code);
        }
    }
    // Takes a two-letter ending as a country code even without a table row: a server ending in
    // ".se" gives SE. Longer endings such as "com" and the digits of an IPv4 address give nothing.
    if (lastLabel.size() == 2 && isAsciiLetter(lastLabel.at(0)) && isAsciiLetter(lastLabel.at(1))) {
        return lastLabel.toUpper();
    }
    return QString();
}

// Reduces a service's answer to two upper-case letters or nothing: " us " becomes "US", while
// "USA" and a missing code become empty.
QString NodeCountryResolver::normalizeCountryCode(const std::optional<QString> &code)
{
    if (!code) {
        return QString();
    }
    const QString normalized = code->trimmed().toUpper();
    const bool twoLetters = normalized.size() == 2
        && std::all_of(normalized.cbegin(), normalized.cend(), [](QChar c) { return c >= u'A' && c <= u'Z'; });
    return twoLetters ? normalized : QString();
}

// True for addresses that have no country to look up, such as loopback, local network and
// multicast ones; these are not sent to the services.
bool NodeCountryResolver::isPrivate(const QHostAddress &address)
{
    if (address.isLoopback()) {
        return true;
    }
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 ip = address.toIPv4Address();
        // The top two octets are enough for these ranges. With 172 and 20 the address is private,
        // as 20 lies within 16 to 31; with 172 and 40 it is not. 100 with 64 to 127 is the range
        // shared behind carrier NAT, 169 with 254 is link-local, and 224 upwards is multicast and
        // reserved.
        const quint32 first = ip >> 24;
        const quint32 second = (ip >> 16) & 0xff;
        return first == 0 || first == 10 || first == 127 || (first == 100 && second >= 64 && second <= 127)
            || (first == 169 && second == 254) || (first == 172 && second >= 16 && second <= 31)
            || (first == 192 && second == 168) || first >= 224;
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        if (address == QHostAddress(QHostAddress::AnyIPv6)) {
            return true;
        }
        // Compares the text form: "fc" and "fd" stand for unique local addresses, and "fe8" to
        // "feb" together cover the link-local block fe80::/10.
        const QString text = address.toString().toLower();
        for (const char *prefix : { "fc", "fd", "fe8", "fe9", "fea", "feb" }) {
            if (text.startsWith(QLatin1String(prefix))) {
                return true;
            }
        }
    }
    return false;
}

QCoro::Task<QString> NodeCountryResolver::resolve(QString name, QString server)
{
    const QString inferred = inferCountry(name, server);
    if (!inferred.isEmpty()) {
        co_return inferred;
    }
    // Trimmed and lowered, so that spellings of one server share a cache entry and a running
    // lookup.
    const QString key = server.trimmed().toLower();
    if (key.isEmpty()) {
        co_return QString();
    }
    if (const auto cached = m_cache.constFind(key); cached != m_cache.constEnd()) {
        QString code = *cached;
        co_return code;
    }
    if (!m_inFlight.contains(key)) {
        auto code = std::make_shared<QString>();
        // QCoro tasks start running when called, so lookUp() may finish right here. It has then
        // already done its m_inFlight.remove(), and an entry inserted afterwards would stay for
        // ever; hence the isDone() check before the insert.
        Lookup lookup { SharedFuture<>(lookUp(key, server.trimmed(), code)), code };
        // A lookup that answered without waiting has nothing to share.
        if (lookup.done.isDone()) {
            QString found = *code;
            co_return found;
        }
        m_inFlight.insert(key, lookup);
    }
    // A copy, because lookUp() removes the map entry on finishing and the resolver itself may be
    // gone after the wait. Nothing below the wait touches a member.
    const Lookup lookup = m_inFlight.value(key);
    co_await lookup.done.wait();
    // N.B. copied: every caller of the shared lookup gets the code.
    QString code = *lookup.code;
    co_return code;
}

// Owns the bookkeeping of one shared lookup. The code is written to `result` before the check of
// `self`, so that waiting callers receive it even when the resolver has been destroyed.
QCoro::Task<> NodeCountryResolver::lookUp(QString key, QString server, std::shared_ptr<QString> result)
{
    QPointer<NodeCountryResolver> self(this);
    const QString code = co_await resolveServer(std::move(server));
    *result = code;
    if (!self) {
        co_return;
    }
    // Only a found code is cached; after an empty result the next resolve() for this server tries
    // again.
    if (!code.isEmpty()) {
        m_cache.insert(key, code);
    }
    m_inFlight.remove(key);
}

QCoro::Task<QString> NodeCountryResolver::resolveServer(QString host)
{
    QPointer<NodeCountryResolver> self(this);
    try {
        QHostAddress address;
        // A literal IP address skips the host lookup. Anything else is taken as a host name.
        if (!address.setAddress(host)) {
            QString name = host;
            const std::optional<QList<QHostAddress>> addresses = co_await m_hostLookup(std::move(name), m_stepTimeout);
            if (!self || !addresses) {
                co_return QString();
            }
            // Takes the first public address in the order delivered; a host with private addresses
            // only has no country.
            const auto isPublic = std::find_if(addresses->cbegin(), addresses->cend(),
                [](const QHostAddress &candidate) { return !isPrivate(candidate); });
            if (isPublic == addresses->cend()) {
                co_return QString();
            }
            address = *isPublic;
        }
        // Matters for literal addresses, since those from the host lookup have been filtered
        // above.
        if (isPrivate(address)) {
            co_return QString();
        }
        QString text = address.toString();
        const std::optional<QString> code = co_await lookupCountryCode(std::move(text));
        co_return normalizeCountryCode(code);
    } catch (...) {
        // Turns every failure into an empty code, including the StateError of a disposed resolver,
        // so that callers waiting on the shared lookup see no exception.
        co_return QString();
    }
}

QCoro::Task<std::optional<QString>> NodeCountryResolver::lookupCountryCode(QString address)
{
    using node_testing_detail::HttpTimeouts;
    QPointer<NodeCountryResolver> self(this);
    if (m_disposed) {
        throw StateError(u"The country resolver is disposed"_s);
    }
    const HttpTimeouts timeouts { m_stepTimeout, m_stepTimeout, m_stepTimeout, m_stepTimeout };
    QNetworkRequest first(QUrl(m_services.countryServiceUrl + address));
    const node_testing_detail::HttpResult answer
        = co_await node_testing_detail::httpGet(m_manager, std::move(first), timeouts, kAnswerLimit);
    // `self` is tested first, because reading m_disposed of a destroyed resolver would be invalid.
    if (!self || m_disposed) {
        throw StateError(u"The country resolver is disposed"_s);
    }
    if (isSuccess(answer)) {
        const Json object = parseJson(answer.body);
        // Any JSON object settles the matter, even one without a country, which gives none. The
        // second service is asked only after a failed request or an answer that is not an object.
        if (object.is_object()) {
            co_return textOf(object, "country");
        }
    }

    QUrl secondUrl(m_services.geolocationServiceUrl + address);
    QUrlQuery query;
    query.addQueryItem(u"fields"_s, u"success,country_code"_s);
    secondUrl.setQuery(query);
    QNetworkRequest second(secondUrl);
    const node_testing_detail::HttpResult fallback
        = co_await node_testing_detail::httpGet(m_manager, std::move(second), timeouts, kAnswerLimit);
    // No check of `self` is needed after this second wait, as the rest uses only local values and
    // free functions.
    if (!isSuccess(fallback)) {
        throw AppException(fallback.error.isEmpty() ? u"HTTP %1"_s.arg(fallback.status.value_or(0)) : fallback.error);
    }
    const Json object = parseJson(fallback.body);
    // A missing "success" counts as true, so only an explicit false rejects the answer.
    if (!object.is_object() || object.value("success", Json(true)) == Json(false)) {
        co_return std::nullopt;
    }
    co_return textOf(object, "country_code");
}

// Reads both service URLs once, when the resolver is created; a setting changed later has no
// effect on an existing resolver.
const Provider<NodeCountryResolver> nodeCountryResolverProvider { "nodeCountryResolver",
    [](ProviderContainer &container) {
        std::shared_ptr<AppStorage> settings = container.read(appStorageProvider);
        CountryLookupServices services = defaultCountryLookupServices();
        const auto setting = [&settings](QLatin1String key, const QString &fallback) {
            try {
                const std::optional<QString> value = settings->get<QString>(QString(key));
                // A blank setting counts as unset and leaves the default in place; otherwise the
                // trimmed text replaces it.
                return value && !value->trimmed().isEmpty() ? value->trimmed() : fallback;
            } catch (const AppException &) {
                return fallback; // a value of another type counts as unset
            }
        };
        services.countryServiceUrl = setting(kCountryServiceUrlSetting, services.countryServiceUrl);
        services.geolocationServiceUrl = setting(kGeolocationServiceUrlSetting, services.geolocationServiceUrl);
        return std::make_shared<NodeCountryResolver>(std::move(services));
    } };

} // namespace vesk

#include "node_country_resolver.moc"
